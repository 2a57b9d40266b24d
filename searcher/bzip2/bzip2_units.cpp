// bzip2's units decoded one by one, each by libbz2 as a one-block stream made in memory: "BZh" and
// the level, the block's bits re-aligned to a byte, the end-of-stream magic and the block's CRC as
// the stream's. A block's bytes are held until its CRC has checked. A walked unit decodes its
// streams in order, each block ending at the first magic after it where it decodes.
#include "searcher/bzip2/bzip2_units.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "searcher/bzip2/bzip2_bits.h"
#include "searcher/bzip2/bzip2_block.h"

namespace wispmark {

namespace {

using namespace bzip2_bits;

// libbz2's allocations through a per-thread cache, so that decoding unit after unit does not map and
// unmap its few megabytes each time. Each block carries its size in front.
struct AllocationCache {
  static constexpr int kSlots = 4;
  void* Blocks[kSlots] = {};
  size_t Sizes[kSlots] = {};
  ~AllocationCache() {
    for (void* block : Blocks) std::free(block);
  }
};
thread_local AllocationCache ThreadAllocations;
constexpr size_t kSizeField = 16;  // keeps the blocks 16-byte aligned

void* CachedAllocate(void*, int count, int each) {
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(each);
  AllocationCache& cache = ThreadAllocations;
  for (int i = 0; i < AllocationCache::kSlots; ++i) {
    if (cache.Blocks[i] != nullptr && cache.Sizes[i] == bytes) {
      void* block = cache.Blocks[i];
      cache.Blocks[i] = nullptr;
      return static_cast<uint8_t*>(block) + kSizeField;
    }
  }
  void* block = std::malloc(bytes + kSizeField);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, sizeof bytes);
  return static_cast<uint8_t*>(block) + kSizeField;
}

void CachedFree(void*, void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<uint8_t*>(pointer) - kSizeField;
  size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof bytes);
  AllocationCache& cache = ThreadAllocations;
  for (int i = 0; i < AllocationCache::kSlots; ++i) {
    if (cache.Blocks[i] == nullptr) {
      cache.Blocks[i] = block;
      cache.Sizes[i] = bytes;
      return;
    }
  }
  std::free(block);
}

// Appends bits, the first in each byte's highest place.
struct BitWriter {
  std::vector<uint8_t>& Out;
  uint64_t Pending = 0;
  int PendingBits = 0;

  void Put(uint64_t value, int count) {  // count <= 32
    Pending = (Pending << count) | (value & ((uint64_t{1} << count) - 1));
    PendingBits += count;
    while (PendingBits >= 8) {
      PendingBits -= 8;
      Out.push_back(static_cast<uint8_t>(Pending >> PendingBits));
    }
  }
  void Flush() {
    if (PendingBits > 0) Out.push_back(static_cast<uint8_t>(Pending << (8 - PendingBits)));
    PendingBits = 0;
  }
};

// The one-block stream of `unit`, into `out`.
void MakeOneBlockStream(std::span<const uint8_t> data, const Bzip2Unit& unit, std::vector<uint8_t>& out) {
  const uint64_t bits = unit.EndBit - unit.FirstBit;
  const uint64_t wholeBytes = bits / 8;
  out.clear();
  out.reserve(wholeBytes + 16);
  const size_t start = 4;  // "BZh" and the level
  out.resize(start + wholeBytes);
  std::memcpy(out.data(), "BZh", 3);
  out[3] = static_cast<uint8_t>(unit.Level);
  const uint64_t first = unit.FirstBit / 8;
  const int shift = static_cast<int>(unit.FirstBit % 8);
  uint8_t* to = out.data() + start;
  const uint8_t* from = data.data() + first;
  if (shift == 0) {
    std::memcpy(to, from, wholeBytes);
  } else {
    // Byte k takes bits of from[k + 1], which lies before EndBit and so inside the data.
    for (uint64_t k = 0; k < wholeBytes; ++k) {
      to[k] = static_cast<uint8_t>((from[k] << shift) | (from[k + 1] >> (8 - shift)));
    }
  }
  BitWriter writer{out};
  const int rest = static_cast<int>(bits % 8);
  if (rest > 0) writer.Put(PeekBits(data, unit.FirstBit + wholeBytes * 8, rest), rest);
  writer.Put(kEndMagic >> 32, 16);
  writer.Put(kEndMagic & 0xFFFFFFFF, 32);
  writer.Put(unit.BlockCrc, 32);
  writer.Flush();
}

struct PassResult {
  int Code;        // libbz2's last return code
  bool InputLeft;  // the stream ended before its last byte: the unit held an end of stream
  bool Stalled;    // no progress: the input ended inside the block
  bool Abandoned;
  uint64_t DecodedBytes;
};

// One pass of libbz2 over a made stream, the output to `sink`.
PassResult DecodeStream(std::vector<uint8_t>& stream, UnitSink sink) {
  PassResult result{BZ_OK, false, false, false, 0};
  bz_stream state{};
  state.bzalloc = CachedAllocate;
  state.bzfree = CachedFree;
  result.Code = BZ2_bzDecompressInit(&state, 0, 0);
  if (result.Code != BZ_OK) return result;
  state.next_in = reinterpret_cast<char*>(stream.data());
  state.avail_in = static_cast<unsigned>(stream.size());
  std::array<uint8_t, 1 << 16> output;
  while (true) {
    state.next_out = reinterpret_cast<char*>(output.data());
    state.avail_out = static_cast<unsigned>(output.size());
    result.Code = BZ2_bzDecompress(&state);
    const size_t got = output.size() - state.avail_out;
    if (got > 0) {
      result.DecodedBytes += got;
      if (!sink.Take(sink.Context, output.data(), got)) {
        result.Abandoned = true;
        break;
      }
    }
    if (result.Code == BZ_STREAM_END) {
      result.InputLeft = state.avail_in != 0;
      break;
    }
    if (result.Code != BZ_OK) break;
    if (got == 0 && state.avail_in == 0) {
      result.Stalled = true;
      break;
    }
  }
  BZ2_bzDecompressEnd(&state);
  return result;
}

bool TakeIntoCrc(void* context, const uint8_t* bytes, size_t length) {
  auto* crc = static_cast<uint32_t*>(context);
  *crc = Bzip2Crc(*crc, bytes, length);
  return true;
}

thread_local std::vector<uint8_t> ThreadOneBlockStream;

// A block's bytes are held until its CRC has checked, so that no byte of a damaged block is handed
// on: up to kMostHeldBytes; a block that decodes to more (long runs of one byte) is decoded once for
// its check and again into the sink.
constexpr size_t kMostHeldBytes = 8 << 20;

struct HeldBytes {
  std::vector<uint8_t> Bytes;  // reserved once per thread, so that a Take never reallocates
  bool Overflowed = false;
};
thread_local HeldBytes ThreadHeld;

bool TakeIntoHeld(void* context, const uint8_t* bytes, size_t length) {
  HeldBytes& held = *static_cast<HeldBytes*>(context);
  if (held.Overflowed || held.Bytes.size() + length > kMostHeldBytes) {
    held.Overflowed = true;
    return true;
  }
  held.Bytes.insert(held.Bytes.end(), bytes, bytes + length);
  return true;
}

enum class BlockEnd { Good, GoodThenJunk, Failed, Abandoned };

struct BlockOutcome {
  BlockEnd End;
  bool Stalled;     // Failed: the block's data ran past the unit
  uint64_t Handed;  // bytes handed to the sink, all of them checked
  const char* Reason;
};

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Decodes the block [unit.FirstBit, unit.EndBit) and hands its bytes to the sink once its CRC has
// checked; a block that fails hands over nothing.
BlockOutcome DecodeHeldBlock(std::span<const uint8_t> compressed, const Bzip2Unit& unit, UnitSink sink) {
  // Our own block decoder first: it hands over only a block that ends at the unit's end and whose
  // CRC holds. libbz2 takes every block it refuses, before a byte of it is handed over.
  const Bzip2BlockDecoded own = DecodeBzip2Block(compressed, unit, sink);
  if (own.Verdict == Bzip2BlockVerdict::Decoded) return {BlockEnd::Good, false, own.DecodedBytes, nullptr};
  if (own.Verdict == Bzip2BlockVerdict::Abandoned)
    return {BlockEnd::Abandoned, false, own.DecodedBytes, "bzip2: decoding abandoned"};
  std::vector<uint8_t>& stream = ThreadOneBlockStream;
  HeldBytes& held = ThreadHeld;
  try {
    MakeOneBlockStream(compressed, unit, stream);
    held.Bytes.reserve(kMostHeldBytes);
  } catch (const std::bad_alloc&) {
    return {BlockEnd::Failed, false, 0, "bzip2: out of memory"};
  }
  held.Bytes.clear();
  held.Overflowed = false;
  const PassResult pass = DecodeStream(stream, UnitSink{&held, TakeIntoHeld});
  BlockOutcome outcome{BlockEnd::Good, false, 0, nullptr};
  if (pass.Code == BZ_STREAM_END && pass.InputLeft) {
    outcome = {BlockEnd::GoodThenJunk, false, 0, "bzip2: corrupt data after the block (a stream ends inside the unit)"};
  } else if (pass.Code == BZ_MEM_ERROR) {
    return {BlockEnd::Failed, false, 0, "bzip2: out of memory"};
  } else if ((pass.Stalled || pass.Code == BZ_DATA_ERROR) && pass.DecodedBytes > 0) {
    // libbz2 checks the CRC once the whole block is out, and says only "data error": the CRC of the
    // bytes out tells a mismatch from a block that ends before the unit does (then it read on into
    // what follows, and failed there or ran out of bytes).
    uint32_t crc = 0;
    if (held.Overflowed) {
      (void)DecodeStream(stream, UnitSink{&crc, TakeIntoCrc});
    } else {
      crc = Bzip2Crc(0, held.Bytes.data(), held.Bytes.size());
    }
    if (crc != unit.BlockCrc) return {BlockEnd::Failed, pass.Stalled, 0, "bzip2: block CRC mismatch"};
    const bool cut = pass.Stalled && unit.EndBit == compressed.size() * 8;
    outcome = {BlockEnd::GoodThenJunk, false, 0, cut ? kCutReason : "bzip2: corrupt data after the block"};
  } else if (pass.Stalled) {
    return {BlockEnd::Failed, true, 0, "bzip2: corrupt block (its data runs past the unit)"};
  } else if (pass.Code != BZ_STREAM_END) {
    return {BlockEnd::Failed, false, 0, "bzip2: corrupt block"};
  }
  if (!held.Overflowed) {
    outcome.Handed = held.Bytes.size();
    if (!held.Bytes.empty() && !sink.Take(sink.Context, held.Bytes.data(), held.Bytes.size()))
      return {BlockEnd::Abandoned, false, held.Bytes.size(), "bzip2: decoding abandoned"};
    return outcome;
  }
  const PassResult again = DecodeStream(stream, sink);
  outcome.Handed = again.DecodedBytes;
  if (again.Abandoned) outcome = {BlockEnd::Abandoned, false, again.DecodedBytes, "bzip2: decoding abandoned"};
  return outcome;
}

// The next magic from `fromBit` on that could end a block of the level: a block magic with a sound
// header, or an end magic; UINT64_MAX when none is left. Found as the walk needs it, so that a file
// of many magics costs no memory.
uint64_t NextMagic(std::span<const uint8_t> data, uint64_t fromBit, char level, bool& isEnd) {
  const uint32_t blockLimit = static_cast<uint32_t>(level - '0') * 100000;
  uint64_t found = UINT64_MAX;
  ForEachMagic(data, fromBit / 8, data.size(), [&](uint64_t bit, bool end) {
    if (bit < fromBit) return true;
    if (!end) {
      const BlockHeader header = ReadBlockHeader(data, bit);
      if (!header.Sound || header.OrigPtr >= blockLimit) return true;
    }
    found = bit;
    isEnd = end;
    return false;
  });
  return found;
}

constexpr const char* kCrcReason = "bzip2: stream CRC mismatch";

// The streams from `streamByte` to the file's end, in order, as bzip2 reads them: each block ends at
// the first magic after it where it decodes (a magic inside its data makes it fail, and the next is
// tried, up to the longest the block could be), and is handed on once its CRC has checked; each
// stream's CRC is checked against its blocks'. Bytes after a stream that start no stream are
// ignored, as bzip2 ignores them.
UnitDecoded WalkStreams(std::span<const uint8_t> data, uint64_t streamByte, UnitSink sink) {
  UnitDecoded walked{};
  auto fail = [&walked](const char* reason) {
    SetReason(walked.Reason, reason);
    return walked;
  };
  const uint64_t fileBits = data.size() * 8;
  for (bool firstStream = true;; firstStream = false) {
    switch (CheckStreamStart(data, streamByte)) {
      case StreamStart::Header:
        break;
      case StreamStart::NotAStream:
        if (firstStream) return fail(kNoHeaderReason);
        walked.Good = true;
        return walked;
      case StreamStart::Cut:
        return fail(firstStream ? kNoHeaderReason : kCutReason);
    }
    const auto level = static_cast<char>(data[streamByte + 3]);
    const uint64_t firstBit = streamByte * 8 + 32;
    uint64_t bit = firstBit;
    uint32_t combined = 0;
    for (;;) {
      if (bit + kMagicBits > fileBits) return fail(kCutReason);
      const uint64_t magic = PeekBits(data, bit, kMagicBits);
      if (magic == kEndMagic) break;
      if (magic != kBlockMagic) return fail("bzip2: no block magic after the stream header");
      const BlockHeader header = ReadBlockHeader(data, bit);
      if (!header.Sound) return fail(header.Cut ? kCutReason : "bzip2: corrupt block header");
      const uint64_t longest = LongestBlockBits(header, bit, level);
      const char* firstReason = "bzip2: corrupt block (no magic follows it)";
      bool tried = false;
      uint64_t end = UINT64_MAX;
      for (uint64_t from = bit + kMagicBits; end == UINT64_MAX;) {
        bool isEnd = false;
        uint64_t next = NextMagic(data, from, level, isEnd);
        const bool toFileEnd = next == UINT64_MAX;
        if (toFileEnd) next = fileBits;
        if (next - bit > longest) break;
        const BlockOutcome outcome =
            DecodeHeldBlock(data, Bzip2Unit{bit, next, header.Crc, level, false, 0, false}, sink);
        walked.DecodedBytes += outcome.Handed;
        if (outcome.End == BlockEnd::Abandoned) {
          walked.Abandoned = true;
          return fail(outcome.Reason);
        }
        if (outcome.End == BlockEnd::GoodThenJunk) return fail(outcome.Reason);
        if (outcome.End == BlockEnd::Good) {
          end = next;
          break;
        }
        if (!tried) firstReason = toFileEnd && outcome.Stalled ? kCutReason : outcome.Reason;
        tried = true;
        if (toFileEnd) break;
        from = next + 1;
      }
      if (end == UINT64_MAX) return fail(firstReason);
      combined = CombineBzip2Crc(combined, header.Crc);
      bit = end;
    }
    if (bit + kMagicBits + kCrcBits > fileBits) return fail(kCutReason);
    if (PeekBits(data, bit + kMagicBits, kCrcBits) != combined) return fail(kCrcReason);
    uint64_t nextByte = 0;
    switch (CheckAfterEnd(data, bit, &nextByte)) {
      case AfterEnd::FileEnd:
      case AfterEnd::Garbage:
        walked.Good = true;
        return walked;
      case AfterEnd::BadStream:
        return fail(kGarbageReason);
      case AfterEnd::Cut:
        return fail(kCutReason);
      case AfterEnd::NextStream:
        streamByte = nextByte;
        break;
    }
  }
}

}  // namespace

uint32_t Bzip2Crc(uint32_t crc, const uint8_t* bytes, size_t length) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < length; ++i) c = (c << 8) ^ kCrcTable[(c >> 24) ^ bytes[i]];
  return ~c;
}

UnitDecoded DecodeBzip2Unit(std::span<const uint8_t> compressed, const Bzip2Unit& unit, UnitSink sink) {
  UnitDecoded decoded{};
  const uint64_t fileBits = compressed.size() * 8;
  if (unit.Walk) {
    if (unit.FirstBit % 8 != 0 || unit.FirstBit >= fileBits) {
      SetReason(decoded.Reason, "bzip2: the unit lies outside the compressed bytes");
      return decoded;
    }
    return WalkStreams(compressed, unit.FirstBit / 8, sink);
  }
  if (unit.Level < '1' || unit.Level > '9' || unit.FirstBit >= unit.EndBit || unit.EndBit > fileBits ||
      unit.EndBit - unit.FirstBit < kMagicBits + kCrcBits) {
    SetReason(decoded.Reason, "bzip2: the unit lies outside the compressed bytes");
    return decoded;
  }
  // No block starts here: libbz2 would refuse it, and the unit, of any length, is not copied.
  const BlockHeader header = ReadBlockHeader(compressed, unit.FirstBit);
  if (PeekBits(compressed, unit.FirstBit, kMagicBits) != kBlockMagic || !header.Sound) {
    SetReason(decoded.Reason, "bzip2: corrupt block");
    return decoded;
  }
  if (unit.EndBit - unit.FirstBit > LongestBlockBits(header, unit.FirstBit, unit.Level)) {
    SetReason(decoded.Reason, "bzip2: the unit is longer than any block of its level");
    return decoded;
  }
  const BlockOutcome outcome = DecodeHeldBlock(compressed, unit, sink);
  decoded.DecodedBytes = outcome.Handed;
  decoded.Good = outcome.End == BlockEnd::Good;
  decoded.Abandoned = outcome.End == BlockEnd::Abandoned;
  if (!decoded.Good) SetReason(decoded.Reason, outcome.Reason);
  return decoded;
}

}  // namespace wispmark
