// bzip2's units found by their bit-aligned magics, scanned in parallel slices of the file; each
// candidate block magic is checked by the header that must follow it, and each stream by its
// combined CRC. Where the magics cannot be trusted (a stream whose blocks' CRCs disagree with its
// own, more candidates than the memory bound allows), the streams become one unit that the decoder
// walks in order, each block found by decoding it.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <system_error>
#include <thread>

#include "searcher/bzip2/bzip2_bits.h"
#include "searcher/bzip2/bzip2_units.h"

namespace wispmark {

namespace {

using namespace bzip2_bits;

struct Candidate {
  uint64_t Bit;      // of the magic
  bool End;          // the end-of-stream magic, else the block magic with a sound header
  uint32_t Crc;      // block magic: the stored block CRC
  uint32_t OrigPtr;  // block magic: checked against the stream's level later
};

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

// A block magic that happens to lie inside a block's data, with a sound header behind it, splits
// that block in two and adds its "CRC" to the stream's: taken out again (its part joined to the
// block before), the stream's CRC agrees. Each of the stream's blocks but its first is tried, in
// one pass: with P the combination of the blocks before block j and S that of the blocks after
// it, rotated as they stand, the stream without j combines to rotl(P, n - 1 - j) ^ S. True when
// exactly one fits; that block is then joined to the one before.
bool JoinTheOneFalseBlock(std::vector<Bzip2Unit>& units, size_t first, uint32_t stored) {
  const size_t n = units.size() - first;
  if (n < 2) return false;
  std::vector<uint32_t> after(n + 1, 0);  // after[j]: the blocks from j on, each rotated as in the whole stream
  for (size_t j = n; j-- > 0;)
    after[j] = after[j + 1] ^ std::rotl(units[first + j].BlockCrc, static_cast<int>((n - 1 - j) % 32));
  size_t fits = 0, join = 0;
  uint32_t before = CombineBzip2Crc(0, units[first].BlockCrc);
  for (size_t j = 1; j < n; ++j) {
    if ((std::rotl(before, static_cast<int>((n - 1 - j) % 32)) ^ after[j + 1]) == stored) {
      ++fits;
      join = first + j;
    }
    before = CombineBzip2Crc(before, units[first + j].BlockCrc);
  }
  if (fits != 1) return false;
  Bzip2Unit& joined = units[join - 1];
  joined.EndBit = units[join].EndBit;
  joined.EndsStream = units[join].EndsStream;
  joined.StreamCrc = units[join].StreamCrc;
  units.erase(units.begin() + static_cast<std::ptrdiff_t>(join));
  return true;
}

// From the stream at `streamByte` on, the file is one unit that DecodeBzip2Unit walks in order; the
// units of that stream found so far, from `firstUnit` on, are dropped.
Bzip2Layout WalkFrom(Bzip2Layout& layout, uint64_t streamByte, size_t firstUnit, std::span<const uint8_t> data) {
  layout.Units.resize(firstUnit);
  layout.Units.push_back(Bzip2Unit{streamByte * 8, data.size() * 8, 0, '9', false, 0, true});
  return std::move(layout);
}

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
      // A stream whose CRC disagrees with its blocks' has a block magic inside a block, or is damaged.
      // One such magic is found by the CRCs alone; else only decoding tells, and the stream is walked.
      if (stored != expected && !JoinTheOneFalseBlock(layout.Units, firstUnit, stored))
        return WalkFrom(layout, streamByte, firstUnit, compressed);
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

}  // namespace wispmark
