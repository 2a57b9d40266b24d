// Units are found by their bit-aligned magics, scanned in parallel slices of the file; each candidate
// block magic is checked by the header that must follow it, and each stream by its combined CRC. A
// unit is decoded by libbz2 as a one-block stream made in memory: "BZh" and the level, the block's
// bits re-aligned to a byte, the end-of-stream magic and the block's CRC as the stream's. Where the
// magics cannot be trusted (a stream whose blocks' CRCs disagree with its own, more candidates than
// the memory bound allows), the streams are walked in order instead, each block found by decoding.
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

// The fields of a block header up to the end of its code-length tables.
struct BlockHeader {
  bool Sound;  // a header that libbz2 could decode
  bool Cut;    // the file ends inside it
  uint32_t Crc;
  uint32_t OrigPtr;
  uint32_t Selectors;
  uint64_t TablesEndBit;  // the first bit of the block's symbols
};

// Whether the fields after a block magic could begin a block: every check here is one that libbz2
// applies before it decodes a symbol, so a real block always passes and a magic that occurs by
// chance in compressed data almost never does (the selectors and code lengths alone are thousands
// of constrained bits).
bool HeaderFieldsHold(BitCursor& cursor, BlockHeader& header) {
  header.Crc = cursor.Read(kCrcBits);
  cursor.Read(1);  // randomised: no longer written, still decoded
  header.OrigPtr = cursor.Read(24);
  if (header.OrigPtr >= kLargestBlock) return false;
  const uint32_t ranges = cursor.Read(16);
  int inUse = 0;
  for (int range = 0; range < 16; ++range) {
    if (ranges & (0x8000u >> range)) inUse += std::popcount(cursor.Read(16));
  }
  if (inUse == 0) return false;
  const int alphabet = inUse + 2;
  const int groups = static_cast<int>(cursor.Read(3));
  if (groups < 2 || groups > 6) return false;
  header.Selectors = cursor.Read(15);
  if (header.Selectors == 0) return false;
  for (uint32_t s = 0; s < header.Selectors; ++s) {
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

BlockHeader ReadBlockHeader(std::span<const uint8_t> data, uint64_t magicBit) {
  BitCursor cursor{data, magicBit + kMagicBits};
  BlockHeader header{};
  const bool hold = HeaderFieldsHold(cursor, header);
  header.Cut = cursor.Overrun;
  header.Sound = hold && !cursor.Overrun;
  header.TablesEndBit = cursor.Bit;
  return header;
}

// More bits than the block at `magicBit` can take, from its header: its tables as they are (their
// code lengths may take any number of steps), then at most one symbol of 20 bits per byte of the
// level's block and one to end it, and no more than 50 per selector. A longer unit is no block.
uint64_t LongestBlockBits(const BlockHeader& header, uint64_t magicBit, char level) {
  const uint64_t symbols =
      std::min<uint64_t>(static_cast<uint64_t>(level - '0') * 100000 + 1, uint64_t{header.Selectors} * 50);
  return header.TablesEndBit - magicBit + symbols * 20;
}

struct Candidate {
  uint64_t Bit;      // of the magic
  bool End;          // the end-of-stream magic, else the block magic with a sound header
  uint32_t Crc;      // block magic: the stored block CRC
  uint32_t OrigPtr;  // block magic: checked against the stream's level later
};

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

// Calls visit(bit, isEnd) for each magic that starts at a bit of bytes [from, to), in order, until
// it returns false. Block magics come with any header; the visitor checks it.
template <typename Visit>
void ForEachMagic(std::span<const uint8_t> data, uint64_t from, uint64_t to, Visit visit) {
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
      if ((bits == kBlockMagic || bits == kEndMagic) && !visit(bit, bits == kEndMagic)) return;
    }
  }
}

enum class StreamStart { Header, NotAStream, Cut };

// Whether a stream header "BZh1".."BZh9" starts at `byte`. As bzip2 reads it: a byte that differs
// makes the rest no stream; a file that ends inside the four bytes ends a stream cut short.
StreamStart CheckStreamStart(std::span<const uint8_t> data, uint64_t byte) {
  static constexpr char kHeader[] = "BZh";
  for (uint64_t i = 0; i < 4; ++i) {
    if (byte + i >= data.size()) return StreamStart::Cut;
    const uint8_t c = data[byte + i];
    if (i < 3 ? c != static_cast<uint8_t>(kHeader[i]) : c < '1' || c > '9') return StreamStart::NotAStream;
  }
  return StreamStart::Header;
}

// What follows an end-of-stream magic: its CRC, padding to a byte, then the file's end; or a stream
// header whose first magic follows it; or bytes that start no stream (trailing garbage, which
// bzip2 ignores); or a stream header followed by no magic, or a cut, which bzip2 refuses.
enum class AfterEnd { FileEnd, NextStream, Garbage, BadStream, Cut };

AfterEnd CheckAfterEnd(std::span<const uint8_t> data, uint64_t bit, uint64_t* nextByte) {
  const uint64_t crcEnd = bit + kMagicBits + kCrcBits;
  if (crcEnd > data.size() * 8) return AfterEnd::Cut;
  *nextByte = (crcEnd + 7) / 8;
  if (*nextByte == data.size()) return AfterEnd::FileEnd;
  switch (CheckStreamStart(data, *nextByte)) {
    case StreamStart::NotAStream:
      return AfterEnd::Garbage;
    case StreamStart::Cut:
      return AfterEnd::Cut;
    case StreamStart::Header:
      break;
  }
  const uint64_t firstMagic = *nextByte * 8 + 32;
  if (firstMagic + kMagicBits > data.size() * 8) return AfterEnd::NextStream;  // cut: the next stream says so
  const uint64_t bits = PeekBits(data, firstMagic, kMagicBits);
  return bits == kBlockMagic || bits == kEndMagic ? AfterEnd::NextStream : AfterEnd::BadStream;
}

struct Scanned {
  std::vector<Candidate> Found;
  bool Overflowed = false;  // more than the scan may keep: the rest was not looked at
};

// The magics that start in bytes [from, to) and could end a block, in order: block magics with a
// sound header (the stream's level is checked later), end magics followed by a stream, the file's
// end or a cut; of those followed by other bytes, only the first after each other kept one. At
// most `most` are kept, so that a file made of magics takes bounded memory.
Scanned ScanMagics(std::span<const uint8_t> data, uint64_t from, uint64_t to, size_t most) {
  Scanned scanned;
  bool lastIsGarbage = false;  // the last one kept is an end magic followed by other bytes
  ForEachMagic(data, from, to, [&](uint64_t bit, bool end) {
    Candidate candidate{bit, end, 0, 0};
    if (!end) {
      const BlockHeader header = ReadBlockHeader(data, bit);
      if (!header.Sound) return true;
      candidate.Crc = header.Crc;
      candidate.OrigPtr = header.OrigPtr;
      lastIsGarbage = false;
    } else {
      uint64_t nextByte = 0;
      const AfterEnd after = CheckAfterEnd(data, bit, &nextByte);
      const bool garbage = after == AfterEnd::Garbage || after == AfterEnd::BadStream;
      if (garbage && lastIsGarbage) return true;
      lastIsGarbage = garbage;
    }
    if (scanned.Found.size() == most) {
      scanned.Overflowed = true;
      return false;
    }
    scanned.Found.push_back(candidate);
    return true;
  });
  return scanned;
}

// Below this many bytes per thread, starting a thread costs more than it saves.
constexpr uint64_t kSmallestSlice = 256 << 10;
constexpr uint64_t kMostSlices = 256;  // a caller asking for more threads gets these

Scanned ScanMagicsInParallel(std::span<const uint8_t> data, int threads, size_t most) {
  const uint64_t size = data.size();
  const uint64_t largest = std::clamp<uint64_t>(size / kSmallestSlice, 1, kMostSlices);
  const auto slices = static_cast<int>(std::clamp<uint64_t>(threads < 1 ? 1 : threads, 1, largest));
  if (slices == 1) return ScanMagics(data, 0, size, most);
  // Slice k is written by thread k only, and read after every join. Each keeps its share.
  const size_t share = most / static_cast<size_t>(slices) + 1;
  std::vector<Scanned> perSlice(slices);
  std::vector<std::thread> workers;
  workers.reserve(slices);
  for (int k = 0; k < slices; ++k) {
    const uint64_t from = size * k / slices;
    const uint64_t to = size * (k + 1) / slices;
    try {
      workers.emplace_back([&perSlice, data, k, from, to, share] { perSlice[k] = ScanMagics(data, from, to, share); });
    } catch (const std::system_error&) {  // no thread to be had: this one scans the slice
      perSlice[k] = ScanMagics(data, from, to, share);
    }
  }
  for (std::thread& worker : workers) worker.join();
  Scanned all;
  size_t total = 0;
  for (const Scanned& slice : perSlice) total += slice.Found.size();
  all.Found.reserve(total);
  for (Scanned& slice : perSlice) {
    all.Overflowed = all.Overflowed || slice.Overflowed;
    all.Found.insert(all.Found.end(), slice.Found.begin(), slice.Found.end());
    slice.Found = {};
  }
  return all;
}

Bzip2Layout Fail(Bzip2Layout& layout, uint64_t byte, const char* reason) {
  layout.Good = false;
  layout.FailedAtByte = byte;
  SetReason(layout.Reason, reason);
  return std::move(layout);
}

// From the stream at `streamByte` on, the file is one unit that DecodeBzip2Unit walks in order; the
// units of that stream found so far, from `firstUnit` on, are dropped.
Bzip2Layout WalkFrom(Bzip2Layout& layout, uint64_t streamByte, size_t firstUnit, std::span<const uint8_t> data) {
  layout.Units.resize(firstUnit);
  layout.Units.push_back(Bzip2Unit{streamByte * 8, data.size() * 8, 0, '9', false, 0, true});
  return std::move(layout);
}

constexpr const char* kCutReason = "bzip2: the file ends inside a stream (cut short?)";
constexpr const char* kGarbageReason = "bzip2: bytes after the end of a stream that start no stream";
constexpr const char* kNoHeaderReason = "bzip2: no stream header (\"BZh1\" to \"BZh9\")";

}  // namespace

Bzip2Layout FindBzip2Units(std::span<const uint8_t> compressed, int threads, size_t mostCandidates) {
  Bzip2Layout layout{};
  layout.Good = true;
  const Scanned scanned = ScanMagicsInParallel(compressed, threads, mostCandidates);
  if (scanned.Overflowed) return WalkFrom(layout, 0, 0, compressed);
  const std::vector<Candidate>& candidates = scanned.Found;
  uint64_t streamByte = 0;
  for (bool firstStream = true;; firstStream = false) {
    switch (CheckStreamStart(compressed, streamByte)) {
      case StreamStart::Header:
        break;
      case StreamStart::NotAStream:  // behind a stream: trailing garbage, which bzip2 ignores too
        return firstStream ? Fail(layout, streamByte, kNoHeaderReason) : std::move(layout);
      case StreamStart::Cut:
        return firstStream ? Fail(layout, streamByte, kNoHeaderReason) : Fail(layout, compressed.size(), kCutReason);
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
      const AfterEnd after = CheckAfterEnd(compressed, firstBit, &nextByte);
      if (after == AfterEnd::Cut) return Fail(layout, compressed.size(), kCutReason);
      if (PeekBits(compressed, firstBit + kMagicBits, kCrcBits) != 0) {
        return Fail(layout, streamByte + 4, "bzip2: stream CRC mismatch (a stream of no block)");
      }
      if (after == AfterEnd::BadStream) return Fail(layout, nextByte, kGarbageReason);
      if (after == AfterEnd::FileEnd || after == AfterEnd::Garbage) return layout;
      streamByte = nextByte;
      continue;
    }
    auto sound = [blockLimit](const Candidate& c) { return !c.End && c.OrigPtr < blockLimit; };
    auto at = std::lower_bound(candidates.begin(), candidates.end(), firstBit,
                               [](const Candidate& c, uint64_t bit) { return c.Bit < bit; });
    if (at == candidates.end() || at->Bit != firstBit || !sound(*at)) {  // the scan keeps sound headers only
      return ReadBlockHeader(compressed, firstBit).Cut ? Fail(layout, compressed.size(), kCutReason)
                                                       : Fail(layout, firstBit / 8, "bzip2: corrupt block header");
    }
    // From a block, the next magic that holds: a block magic with a sound header, or an end magic
    // followed by a stream or the file's end, or by other bytes where the stream's CRC agrees.
    // Those that don't hold lie inside the block's data.
    const size_t firstUnit = layout.Units.size();
    auto block = at;
    uint32_t combined = 0;
    bool streamEnded = false, uncertain = false;
    AfterEnd after = AfterEnd::Cut;
    for (auto next = block + 1; next != candidates.end() && !streamEnded; ++next) {
      if (!next->End) {
        if (!sound(*next)) continue;
        layout.Units.push_back(Bzip2Unit{block->Bit, next->Bit, block->Crc, level, false, 0, false});
        combined = CombineBzip2Crc(combined, block->Crc);
        block = next;
        continue;
      }
      after = CheckAfterEnd(compressed, next->Bit, &nextByte);
      const uint32_t expected = CombineBzip2Crc(combined, block->Crc);
      if (after == AfterEnd::Cut) {  // the file ends inside this magic's CRC: the block is whole
        layout.Units.push_back(Bzip2Unit{block->Bit, next->Bit, block->Crc, level, false, 0, false});
        return Fail(layout, compressed.size(), kCutReason);
      }
      const auto stored = static_cast<uint32_t>(PeekBits(compressed, next->Bit + kMagicBits, kCrcBits));
      const bool followed = after == AfterEnd::FileEnd || after == AfterEnd::NextStream;
      if (!followed && stored != expected) {
        uncertain = true;  // inside a block's data, or the end of a stream damaged
        continue;
      }
      layout.Units.push_back(Bzip2Unit{block->Bit, next->Bit, block->Crc, level, true, stored, false});
      // A stream whose CRC disagrees with its blocks' has a block magic inside a block, or is damaged:
      // only decoding tells, so it is walked.
      if (stored != expected) return WalkFrom(layout, streamByte, firstUnit, compressed);
      streamEnded = true;
    }
    if (!streamEnded) {
      if (uncertain) return WalkFrom(layout, streamByte, firstUnit, compressed);
      // No end magic: the last block runs to the file's end, and decodes if it is whole.
      layout.Units.push_back(Bzip2Unit{block->Bit, compressed.size() * 8, block->Crc, level, false, 0, false});
      return Fail(layout, compressed.size(), kCutReason);
    }
    if (after == AfterEnd::FileEnd || after == AfterEnd::Garbage) return layout;
    if (after == AfterEnd::BadStream) return Fail(layout, nextByte, kGarbageReason);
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
