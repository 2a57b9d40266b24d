// Units are found by their bit-aligned magics, scanned in parallel slices of the file; each candidate
// block magic is checked by the header that must follow it. A unit is decoded by libbz2 as a
// one-block stream made in memory: "BZh" and the level, the block's bits re-aligned to a byte, the
// end-of-stream magic and the block's CRC as the stream's.
#include "searcher/decode/bzip2_units.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "searcher/decode/bzip2_block.h"

namespace wispmark {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
constexpr int kMagicBits = 48;
constexpr int kCrcBits = 32;
constexpr uint32_t kLargestBlock = 900000;  // level 9's block, in bytes before the transform

void SetReason(char (&reason)[96], const char* text) { std::snprintf(reason, sizeof reason, "%s", text); }

// Bits [bit, bit + count) of data, count <= 57, the first in the result's highest place; bits past
// the end read as 0.
uint64_t PeekBits(std::span<const uint8_t> data, uint64_t bit, int count) {
  const uint64_t byte = bit >> 3;
  uint64_t word = 0;
  if (byte + 8 <= data.size()) {
    std::memcpy(&word, data.data() + byte, 8);
    word = __builtin_bswap64(word);
  } else {
    for (uint64_t i = 0; i < 8; ++i) word = (word << 8) | (byte + i < data.size() ? data[byte + i] : 0);
  }
  return (word << (bit & 7)) >> (64 - count);
}

// A reader of a block header's fields that notes, instead of reading, any bit past the end.
struct BitCursor {
  std::span<const uint8_t> Data;
  uint64_t Bit;
  bool Overrun = false;

  uint32_t Read(int count) {
    if (Bit + count > Data.size() * 8) {
      Overrun = true;
      return 0;
    }
    const auto value = static_cast<uint32_t>(PeekBits(Data, Bit, count));
    Bit += count;
    return value;
  }

  // The count of 1 bits before the next 0, which is read too; `limit` or more ones give -1.
  int ReadOnes(int limit) {  // limit <= 31
    const auto word = static_cast<uint32_t>(PeekBits(Data, Bit, 32));
    const int ones = std::countl_one(word);
    if (Bit + std::min(ones, limit) + 1 > Data.size() * 8) {
      Overrun = true;
      return -1;
    }
    if (ones >= limit) return -1;
    Bit += ones + 1;
    return ones;
  }
};

struct Candidate {
  uint64_t Bit;      // of the magic
  bool End;          // the end-of-stream magic, else the block magic
  bool HeaderSound;  // block magic: the header that follows is one that libbz2 could decode
  bool HeaderCut;    // block magic: the file ends inside that header
  uint32_t Crc;      // block magic: the stored block CRC
  uint32_t OrigPtr;  // block magic: checked against the stream's level later
};

// Whether the fields after a block magic could begin a block: every check here is one that libbz2
// applies before it decodes a symbol, so a real block always passes and a magic that occurs by
// chance in compressed data almost never does (the selectors and code lengths alone are thousands
// of constrained bits).
bool HeaderFieldsHold(BitCursor& cursor, Candidate& candidate) {
  candidate.Crc = cursor.Read(kCrcBits);
  cursor.Read(1);  // randomised: no longer written, still decoded
  candidate.OrigPtr = cursor.Read(24);
  if (candidate.OrigPtr >= kLargestBlock) return false;
  const uint32_t ranges = cursor.Read(16);
  int inUse = 0;
  for (int range = 0; range < 16; ++range) {
    if (ranges & (0x8000u >> range)) inUse += std::popcount(cursor.Read(16));
  }
  if (inUse == 0) return false;
  const int alphabet = inUse + 2;
  const int groups = static_cast<int>(cursor.Read(3));
  if (groups < 2 || groups > 6) return false;
  const int selectors = static_cast<int>(cursor.Read(15));
  if (selectors == 0) return false;
  for (int s = 0; s < selectors; ++s) {
    if (cursor.ReadOnes(groups) < 0) return false;  // each selector's index, in unary, below the groups
  }
  for (int t = 0; t < groups && !cursor.Overrun; ++t) {
    int length = static_cast<int>(cursor.Read(5));
    for (int symbol = 0; symbol < alphabet && !cursor.Overrun; ++symbol) {
      while (true) {
        if (length < 1 || length > 20) return false;
        if (cursor.Read(1) == 0) break;
        length += cursor.Read(1) == 0 ? 1 : -1;
      }
    }
  }
  return true;
}

void CheckBlockHeader(std::span<const uint8_t> data, Candidate& candidate) {
  BitCursor cursor{data, candidate.Bit + kMagicBits};
  const bool hold = HeaderFieldsHold(cursor, candidate);
  candidate.HeaderCut = cursor.Overrun;
  candidate.HeaderSound = hold && !cursor.Overrun;
}

// For each pair of aligned bytes, the bit shifts s (0..7) at which a magic starting at bit s of the
// byte before holds them as its second and third bytes: bits 0..7 for the block magic, 8..15 for
// the end magic. One look-up per byte then leaves about one position in 4,000 to compare whole.
const std::array<uint16_t, 65536>& SecondBytesFilter() {
  static const std::array<uint16_t, 65536> filter = [] {
    std::array<uint16_t, 65536> pairs{};
    for (int s = 0; s < 8; ++s) {
      pairs[(kBlockMagic >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << s);
      pairs[(kEndMagic >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << (8 + s));
    }
    return pairs;
  }();
  return filter;
}

bool IsStreamHeader(std::span<const uint8_t> data, uint64_t byte) {
  return byte + 4 <= data.size() && data[byte] == 'B' && data[byte + 1] == 'Z' && data[byte + 2] == 'h' &&
         data[byte + 3] >= '1' && data[byte + 3] <= '9';
}

enum class AfterEnd { FileEnd, NextStream, Cut, Garbage };

// What follows an end-of-stream magic at `bit`: its CRC, padding to a byte, then the file's end or a
// stream header whose first magic follows it. *nextByte is that byte.
AfterEnd CheckAfterEnd(std::span<const uint8_t> data, uint64_t bit, uint64_t* nextByte) {
  const uint64_t crcEnd = bit + kMagicBits + kCrcBits;
  if (crcEnd > data.size() * 8) return AfterEnd::Cut;
  *nextByte = (crcEnd + 7) / 8;
  if (*nextByte == data.size()) return AfterEnd::FileEnd;
  if (!IsStreamHeader(data, *nextByte)) return AfterEnd::Garbage;
  const uint64_t firstMagic = *nextByte * 8 + 32;
  if (firstMagic + kMagicBits > data.size() * 8) return AfterEnd::NextStream;  // cut: the next stream says so
  const uint64_t bits = PeekBits(data, firstMagic, kMagicBits);
  return bits == kBlockMagic || bits == kEndMagic ? AfterEnd::NextStream : AfterEnd::Garbage;
}

// The magics that start in bytes [from, to) and could end a block, in order: block magics with a
// sound header (the stream's level is checked later), end magics followed by a stream, the file's
// end or a cut; of those followed by other bytes, only the first after each other kept one, for
// the reason a failure gives. So a file made of magics takes no more memory than a real file.
std::vector<Candidate> ScanMagics(std::span<const uint8_t> data, uint64_t from, uint64_t to) {
  std::vector<Candidate> found;
  bool lastIsGarbage = false;  // the last one kept is an end magic followed by other bytes
  const std::array<uint16_t, 65536>& filter = SecondBytesFilter();
  const uint64_t fileBits = data.size() * 8;
  const uint8_t* bytes = data.data();
  // A magic starting in byte b ends in byte b + 5 at the earliest.
  const uint64_t last = std::min<uint64_t>(to, data.size() < 6 ? 0 : data.size() - 5);
  for (uint64_t byte = from; byte < last; ++byte) {
    const uint16_t shifts = filter[bytes[byte + 1] << 8 | bytes[byte + 2]];
    if (shifts == 0) [[likely]]
      continue;
    for (int s = 0; s < 8; ++s) {
      if ((shifts & (0x101u << s)) == 0) continue;
      const uint64_t bit = byte * 8 + s;
      if (bit + kMagicBits > fileBits) continue;
      const uint64_t bits = PeekBits(data, bit, kMagicBits);
      if (bits == kBlockMagic) {
        Candidate candidate{bit, false, false, false, 0, 0};
        CheckBlockHeader(data, candidate);
        if (!candidate.HeaderSound) continue;
        found.push_back(candidate);
        lastIsGarbage = false;
      } else if (bits == kEndMagic) {
        uint64_t nextByte = 0;
        const bool garbage = CheckAfterEnd(data, bit, &nextByte) == AfterEnd::Garbage;
        if (garbage && lastIsGarbage) continue;
        found.push_back(Candidate{bit, true, false, false, 0, 0});
        lastIsGarbage = garbage;
      }
    }
  }
  return found;
}

// Below this many bytes per thread, starting a thread costs more than it saves.
constexpr uint64_t kSmallestSlice = 256 << 10;
constexpr uint64_t kMostSlices = 256;  // a caller asking for more threads gets these

std::vector<Candidate> ScanMagicsInParallel(std::span<const uint8_t> data, int threads) {
  const uint64_t size = data.size();
  const uint64_t most = std::clamp<uint64_t>(size / kSmallestSlice, 1, kMostSlices);
  const auto slices = static_cast<int>(std::clamp<uint64_t>(threads < 1 ? 1 : threads, 1, most));
  if (slices == 1) return ScanMagics(data, 0, size);
  // Slice k is written by thread k only, and read after every join.
  std::vector<std::vector<Candidate>> perSlice(slices);
  std::vector<std::thread> workers;
  workers.reserve(slices);
  for (int k = 0; k < slices; ++k) {
    const uint64_t from = size * k / slices;
    const uint64_t to = size * (k + 1) / slices;
    try {
      workers.emplace_back([&perSlice, data, k, from, to] { perSlice[k] = ScanMagics(data, from, to); });
    } catch (const std::system_error&) {  // no thread to be had: this one scans the slice
      perSlice[k] = ScanMagics(data, from, to);
    }
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<Candidate> all;
  for (const std::vector<Candidate>& slice : perSlice) all.insert(all.end(), slice.begin(), slice.end());
  return all;
}

Bzip2Layout Fail(Bzip2Layout& layout, uint64_t byte, const char* reason) {
  layout.Good = false;
  layout.FailedAtByte = byte;
  SetReason(layout.Reason, reason);
  return std::move(layout);
}

constexpr const char* kCutReason = "bzip2: the file ends inside a stream (cut short?)";
constexpr const char* kGarbageReason = "bzip2: bytes after the end of a stream that start no stream";

}  // namespace

Bzip2Layout FindBzip2Units(std::span<const uint8_t> compressed, int threads) {
  Bzip2Layout layout{};
  layout.Good = true;
  const std::vector<Candidate> candidates = ScanMagicsInParallel(compressed, threads);
  uint64_t streamByte = 0;
  while (true) {
    if (!IsStreamHeader(compressed, streamByte)) {
      return Fail(layout, streamByte, "bzip2: no stream header (\"BZh1\" to \"BZh9\")");
    }
    const char level = static_cast<char>(compressed[streamByte + 3]);
    const uint32_t blockLimit = static_cast<uint32_t>(level - '0') * 100000;
    const uint64_t firstBit = streamByte * 8 + 32;
    if (firstBit + kMagicBits > compressed.size() * 8) return Fail(layout, compressed.size(), kCutReason);
    const uint64_t firstMagic = PeekBits(compressed, firstBit, kMagicBits);
    if (firstMagic != kBlockMagic && firstMagic != kEndMagic) {
      return Fail(layout, streamByte + 4, "bzip2: no block magic after the stream header");
    }
    uint64_t nextByte = 0;
    if (firstMagic == kEndMagic) {  // a stream of no block
      switch (CheckAfterEnd(compressed, firstBit, &nextByte)) {
        case AfterEnd::Cut:
          return Fail(layout, compressed.size(), kCutReason);
        case AfterEnd::Garbage:
          return Fail(layout, nextByte, kGarbageReason);
        case AfterEnd::FileEnd:
        case AfterEnd::NextStream:
          break;
      }
      if (PeekBits(compressed, firstBit + kMagicBits, kCrcBits) != 0) {
        return Fail(layout, streamByte + 4, "bzip2: stream CRC mismatch (a stream of no block)");
      }
      if (nextByte == compressed.size()) return layout;
      streamByte = nextByte;
      continue;
    }
    auto sound = [blockLimit](const Candidate& c) { return c.HeaderSound && c.OrigPtr < blockLimit; };
    auto at = std::lower_bound(candidates.begin(), candidates.end(), firstBit,
                               [](const Candidate& c, uint64_t bit) { return c.Bit < bit; });
    if (at == candidates.end() || at->Bit != firstBit || !sound(*at)) {  // the scan keeps sound headers only
      Candidate first{firstBit, false, false, false, 0, 0};
      CheckBlockHeader(compressed, first);
      return first.HeaderCut ? Fail(layout, compressed.size(), kCutReason)
                             : Fail(layout, firstBit / 8, "bzip2: corrupt block header");
    }
    // From a block, the next magic that holds: a block magic with a sound header, or an end magic
    // followed by a stream or the file's end. Those that don't hold lie inside the block's data.
    auto block = at;
    bool streamEnded = false;
    uint64_t garbageByte = UINT64_MAX;
    for (auto next = block + 1; next != candidates.end() && !streamEnded; ++next) {
      if (!next->End) {
        if (!sound(*next)) continue;
        layout.Units.push_back(Bzip2Unit{block->Bit, next->Bit, block->Crc, level, false, 0});
        block = next;
        garbageByte = UINT64_MAX;
        continue;
      }
      const AfterEnd after = CheckAfterEnd(compressed, next->Bit, &nextByte);
      if (after == AfterEnd::Garbage && garbageByte == UINT64_MAX) garbageByte = nextByte;
      if (after != AfterEnd::FileEnd && after != AfterEnd::NextStream) continue;
      const auto streamCrc = static_cast<uint32_t>(PeekBits(compressed, next->Bit + kMagicBits, kCrcBits));
      layout.Units.push_back(Bzip2Unit{block->Bit, next->Bit, block->Crc, level, true, streamCrc});
      streamEnded = true;
    }
    if (!streamEnded) {
      return garbageByte != UINT64_MAX ? Fail(layout, garbageByte, kGarbageReason)
                                       : Fail(layout, compressed.size(), kCutReason);
    }
    if (nextByte == compressed.size()) return layout;
    streamByte = nextByte;
  }
}

namespace {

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

// More bits than any block of the level can take: every symbol of a full block at the longest code
// (20 bits), plus the largest tables. A longer unit is no block, and is not copied.
uint64_t LongestBlockBits(char level) {
  const uint64_t symbols = static_cast<uint64_t>(level - '0') * 100000 + 1;
  return symbols * 20 + 32768 * 7 + 6 * 258 * 41 + 1024;
}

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

}  // namespace

uint32_t Bzip2Crc(uint32_t crc, const uint8_t* bytes, size_t length) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < length; ++i) c = (c << 8) ^ kCrcTable[(c >> 24) ^ bytes[i]];
  return ~c;
}

UnitDecoded DecodeBzip2Unit(std::span<const uint8_t> compressed, const Bzip2Unit& unit, UnitSink sink) {
  UnitDecoded decoded{};
  const uint64_t fileBits = compressed.size() * 8;
  if (unit.Level < '1' || unit.Level > '9' || unit.FirstBit >= unit.EndBit || unit.EndBit > fileBits ||
      unit.EndBit - unit.FirstBit < kMagicBits + kCrcBits) {
    SetReason(decoded.Reason, "bzip2: the unit lies outside the compressed bytes");
    return decoded;
  }
  if (unit.EndBit - unit.FirstBit > LongestBlockBits(unit.Level)) {
    SetReason(decoded.Reason, "bzip2: the unit is longer than any block of its level");
    return decoded;
  }
  // Our own block decoder first; libbz2 takes every block it refuses, before a byte is handed over.
  if (DecodeBzip2UnitOurselves(compressed, unit, sink, decoded)) return decoded;
  std::vector<uint8_t>& stream = ThreadOneBlockStream;
  try {
    MakeOneBlockStream(compressed, unit, stream);
  } catch (const std::bad_alloc&) {
    SetReason(decoded.Reason, "bzip2: out of memory");
    return decoded;
  }
  const PassResult pass = DecodeStream(stream, sink);
  decoded.DecodedBytes = pass.DecodedBytes;
  if (pass.Abandoned) {
    decoded.Abandoned = true;
    SetReason(decoded.Reason, "bzip2: decoding abandoned");
    return decoded;
  }
  if (pass.Code == BZ_STREAM_END && !pass.InputLeft) {
    decoded.Good = true;
    return decoded;
  }
  if (pass.Code == BZ_STREAM_END) {
    SetReason(decoded.Reason, "bzip2: corrupt data after the block (a stream ends inside the unit)");
  } else if (pass.Code == BZ_MEM_ERROR) {
    SetReason(decoded.Reason, "bzip2: out of memory");
  } else if (pass.Stalled) {
    SetReason(decoded.Reason, "bzip2: corrupt block (its data runs past the unit)");
  } else if (pass.Code == BZ_DATA_ERROR && pass.DecodedBytes > 0) {
    // libbz2 checks the CRC once the whole block is out, and says only "data error": a second pass
    // into a CRC of our own tells a mismatch from a block that ends before the unit does.
    uint32_t crc = 0;
    const PassResult again = DecodeStream(stream, UnitSink{&crc, TakeIntoCrc});
    SetReason(decoded.Reason, again.DecodedBytes == pass.DecodedBytes && crc == unit.BlockCrc
                                  ? "bzip2: corrupt data after the block"
                                  : "bzip2: block CRC mismatch");
  } else {
    SetReason(decoded.Reason, "bzip2: corrupt block");
  }
  return decoded;
}

}  // namespace wispmark
