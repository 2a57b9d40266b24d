// bzip2 as a stream: the feeder finds each block's end by the next magic, as the compressed files'
// finder does (a block magic with a sound header, or an end magic), and posts the block to the
// workers while it reads on; each block is decoded alone by the files' block decoder and checked
// by its CRC. A stream's end is its end-of-stream magic with the CRC of its blocks, followed by
// the next stream's header, by the input's end, or by bytes that start no stream (ignored, as
// bzip2 ignores them).
#include <algorithm>
#include <cstring>

#include "searcher/bzip2/bzip2_bits.h"
#include "searcher/stream/stream_bytes.h"
#include "searcher/stream/stream_decoders.h"

namespace wispmark::stream_decoders {

namespace {

using namespace bzip2_bits;

// The bytes a magic may touch: 48 bits from any bit of its first byte.
constexpr uint64_t kMagicBytes = 7;
// A stream header, its level and the first magic.
constexpr uint64_t kStreamStartBytes = 10;
// A block header that runs on longer than this (its code-length tables may take any number of
// steps, as no compressor writes them) is judged unsound, so that the bytes in hand stay bounded.
constexpr uint64_t kLongestHeaderBytes = uint64_t{16} << 20;
// Bits past a magic's start that a block whose header is not yet judged may take.
constexpr uint64_t kLooseBlockBits = (uint64_t{kLargestBlock} + 1) * 20 + kLongestHeaderBytes * 8;

// A magic that may end the block before it: a block magic with a sound header, or an end magic.
struct Magic {
  uint64_t Bit;  // counted from the stream's first byte
  bool EndsStream;
  uint32_t BlockCrc;   // a block magic's stored CRC
  uint32_t OrigPtr;    // a block magic's, checked against the stream's level
  uint64_t LimitBits;  // a block magic's: more bits than its block can take
};

// The splitter's state: the bytes in hand and the magics found in them.
struct Splitter {
  BytesInHand In;
  StreamWindow& Window;
  uint64_t KeepFrom = 0;           // the first stream byte of the block in hand
  uint64_t ScannedTo = 0;          // magics starting before this byte are in Magics for good
  uint64_t LastScanEnd = 0;        // End() when magics were last looked for
  std::vector<Magic> Magics = {};  // in bit order
  size_t NextMagic = 0;
  int64_t NextJob = 0;
  bool Stopped = false;  // the window stops

  [[nodiscard]] uint64_t End() const { return In.End(); }
  [[nodiscard]] bool AtInputEnd() const { return In.AtInputEnd(); }
  [[nodiscard]] uint8_t At(uint64_t byte) const { return In.At(byte); }
  [[nodiscard]] std::span<const uint8_t> InHand() const { return In.InHand(); }
  // Bits [bit, bit + count) of the stream, count <= 57; the bytes must be in hand.
  [[nodiscard]] uint64_t BitsAt(uint64_t bit, int count) const { return PeekBits(InHand(), bit - In.Base * 8, count); }
};

// Reads on, keeping the block in hand and the bytes whose magics are to be looked for again.
bool ReadMore(Splitter& s) {
  s.In.KeepFrom = std::min(s.KeepFrom, s.ScannedTo);
  return ReadMore(s.In);
}

void Await(Splitter& s, uint64_t end) {
  while (s.End() < end && ReadMore(s)) {
  }
}

// Looks for magics in the bytes that came since the last look. A block magic whose header is not
// yet whole, and one that starts too close to the bytes' end to be seen, are looked for again the
// next time (at the input's end, the header is judged as it is).
void LookForMagics(Splitter& s) {
  s.Magics.erase(s.Magics.begin(), s.Magics.begin() + static_cast<ptrdiff_t>(s.NextMagic));
  s.NextMagic = 0;
  // Those found in the bytes looked at again are found once more.
  s.Magics.erase(std::lower_bound(s.Magics.begin(), s.Magics.end(), s.ScannedTo * 8,
                                  [](const Magic& magic, uint64_t bit) { return magic.Bit < bit; }),
                 s.Magics.end());
  const std::span<const uint8_t> inHand = s.InHand();
  const bool atEnd = s.AtInputEnd();
  uint64_t stoppedAt = UINT64_MAX;  // the byte of a magic whose header is cut
  ForEachMagic(inHand, s.ScannedTo - s.In.Base, s.In.Used, [&](uint64_t bit, bool end) {
    if (end) {
      s.Magics.push_back({bit + s.In.Base * 8, true, 0, 0, 0});
      return true;
    }
    const BlockHeader header = ReadBlockHeader(inHand, bit);
    if (header.Cut && !atEnd && s.In.Used - bit / 8 < kLongestHeaderBytes) {
      stoppedAt = bit / 8;
      return false;
    }
    if (header.Sound)
      s.Magics.push_back({bit + s.In.Base * 8, false, header.Crc, header.OrigPtr, LongestBlockBits(header, bit, '9')});
    return true;
  });
  s.LastScanEnd = s.End();
  // A magic that starts in the last seven bytes may end past them: ForEachMagic has not seen it.
  const uint64_t seen = atEnd ? s.End() : std::max(s.ScannedTo, s.End() > kMagicBytes ? s.End() - kMagicBytes : 0);
  s.ScannedTo = stoppedAt != UINT64_MAX ? s.In.Base + stoppedAt : seen;
}

// The first magic at or after `bit` that could end the block begun at `blockBit` (which takes at
// most `limitBits`), reading on as needed; null when the input ends first, or when the block runs
// longer than it can.
const Magic* NextMagicAfter(Splitter& s, uint64_t bit, uint64_t blockBit, uint64_t limitBits, char level) {
  const uint32_t blockLimit = static_cast<uint32_t>(level - '0') * 100000;
  for (;;) {
    for (; s.NextMagic < s.Magics.size(); ++s.NextMagic) {
      const Magic& magic = s.Magics[s.NextMagic];
      if (magic.Bit < bit) continue;
      if (magic.Bit - blockBit > limitBits) return nullptr;
      if (magic.EndsStream || magic.OrigPtr < blockLimit) return &magic;
    }
    if (s.ScannedTo * 8 > blockBit + limitBits + kMagicBits) return nullptr;
    if (s.End() == s.LastScanEnd && !ReadMore(s)) return nullptr;  // every byte looked at, to the input's end
    LookForMagics(s);
  }
}

StreamJobSlot* NextSlot(Splitter& s) {
  StreamJobSlot* slot = AwaitFreeSlot(s.Window, s.NextJob);
  if (slot == nullptr) s.Stopped = true;
  return slot;
}

// Posts the block of bits [first, end) with its stored CRC, and how the text goes on after it.
void PostBlock(Splitter& s, uint64_t first, uint64_t end, uint32_t crc, char level, const JobOutcome& then) {
  StreamJobSlot* slot = NextSlot(s);
  if (slot == nullptr) return;
  const uint64_t firstByte = first / 8, endByte = (end + 7) / 8;
  StreamJobInput input;
  input.Bytes.assign(s.In.Bytes.begin() + static_cast<ptrdiff_t>(firstByte - s.In.Base),
                     s.In.Bytes.begin() + static_cast<ptrdiff_t>(endByte - s.In.Base));
  input.Block = Bzip2Unit{first - firstByte * 8, end - firstByte * 8, crc, level, false, 0, false};
  input.Then = then;
  PostWorkerJob(*slot, std::move(input));
  ++s.NextJob;
}

// The last job: how the text ends behind the blocks before it.
void PostEnd(Splitter& s, const JobOutcome& outcome) {
  StreamJobSlot* slot = NextSlot(s);
  if (slot == nullptr) return;
  JobWriter writer = BeginOwnJob(s.Window, *slot);
  FinishJob(writer, outcome);
  ++s.NextJob;
}

JobOutcome GoesOn() { return {TextAfter::GoesOn, 0, {}}; }

// The blocks of the stream whose first magic is at `bit`, posted; *next is the byte behind the
// stream. False when the text ended inside the stream (its end posted) or the window stops.
bool SplitBlocks(Splitter& s, uint64_t bit, char level, uint64_t* next) {
  uint64_t blockBit = bit;
  s.KeepFrom = blockBit / 8;
  Await(s, (blockBit + kMagicBits + kCrcBits + 7) / 8);
  if ((blockBit + kMagicBits + kCrcBits + 7) / 8 > s.End()) {
    PostEnd(s, StreamEnded(*s.In.Feed, TextBreaks("%s", kCutReason)));
    return false;
  }
  uint32_t blockCrc = static_cast<uint32_t>(s.BitsAt(blockBit + kMagicBits, kCrcBits));
  uint64_t limitBits = kLooseBlockBits;  // the first block's header is judged by its decoder
  uint32_t combined = 0;
  uint64_t from = blockBit + kMagicBits;
  for (;;) {
    s.KeepFrom = blockBit / 8;
    const Magic* magic = NextMagicAfter(s, from, blockBit, limitBits, level);
    if (magic == nullptr) {
      const bool tooLong = s.End() * 8 > blockBit + limitBits;
      // A block cut short is posted, so that its decoder says how it ends (as a cut file's last block).
      if (!tooLong)
        PostBlock(s, blockBit, s.End() * 8, blockCrc, level, StreamEnded(*s.In.Feed, TextBreaks("%s", kCutReason)));
      else
        PostEnd(s, TextBreaks("%s", "bzip2: the unit is longer than any block of its level"));
      return false;
    }
    if (!magic->EndsStream) {
      const Magic found = *magic;
      PostBlock(s, blockBit, found.Bit, blockCrc, level, GoesOn());
      if (s.Stopped) return false;
      combined = CombineBzip2Crc(combined, blockCrc);
      blockBit = found.Bit;
      blockCrc = found.BlockCrc;
      limitBits = found.LimitBits;
      from = blockBit + kMagicBits;
      continue;
    }
    // An end magic ends the stream when the CRC behind it is its blocks', or when the next stream
    // or the input's end follows it (and then a CRC that disagrees breaks the text); else it lies
    // by chance in the block's data.
    const uint64_t endBit = magic->Bit;
    const uint64_t after = (endBit + kMagicBits + kCrcBits + 7) / 8;
    Await(s, after + kStreamStartBytes);
    from = endBit + 1;
    if (after > s.End()) continue;  // the input ends inside it: the block runs on, and is cut
    const auto storedCrc = static_cast<uint32_t>(s.BitsAt(endBit + kMagicBits, kCrcBits));
    if (storedCrc != CombineBzip2Crc(combined, blockCrc)) {
      const bool last = after == s.End() && s.AtInputEnd();
      const std::span<const uint8_t> inHand = s.InHand();
      uint64_t ignored = 0;
      const AfterEnd behind = last ? AfterEnd::FileEnd : CheckAfterEnd(inHand, endBit - s.In.Base * 8, &ignored);
      if (behind != AfterEnd::FileEnd && behind != AfterEnd::NextStream) continue;
      PostBlock(s, blockBit, endBit, blockCrc, level, TextBreaks("%s", "bzip2: stream CRC mismatch"));
      return false;
    }
    PostBlock(s, blockBit, endBit, blockCrc, level, GoesOn());
    *next = after;
    return !s.Stopped;
  }
}

}  // namespace

void SplitBzip2Stream(StreamFeed& feed, StreamWindow& window) {
  Splitter s{BytesInHand{&feed}, window};
  uint64_t stream = 0;
  for (bool firstStream = true;; firstStream = false) {
    s.KeepFrom = stream;
    s.ScannedTo = std::max(s.ScannedTo, stream);
    Await(s, stream + kStreamStartBytes);
    if (stream == s.End() && s.AtInputEnd()) return PostEnd(s, StreamEnded(feed, TextEnds()));
    const bool header = stream + 4 <= s.End() && s.At(stream) == 'B' && s.At(stream + 1) == 'Z' &&
                        s.At(stream + 2) == 'h' && s.At(stream + 3) >= '1' && s.At(stream + 3) <= '9';
    // Behind a stream, bytes that start no stream are ignored, as bzip2 ignores them.
    if (!header && !firstStream) {
      const bool cutHeader = stream + 4 > s.End() && std::string_view("BZh").starts_with(std::string_view(
                                                         reinterpret_cast<const char*>(&s.In.Bytes[stream - s.In.Base]),
                                                         std::min<uint64_t>(3, s.End() - stream)));
      return PostEnd(s, StreamEnded(feed, cutHeader ? TextBreaks("%s", kCutReason) : TextEnds()));
    }
    if (stream + kStreamStartBytes > s.End()) return PostEnd(s, StreamEnded(feed, TextBreaks("%s", kCutReason)));
    const char level = static_cast<char>(s.At(stream + 3));
    const uint64_t first = (stream + 4) * 8;
    const uint64_t magic = s.BitsAt(first, kMagicBits);
    if (magic == kEndMagic) {  // a stream of no block: its CRC is 0
      const uint64_t after = (first + kMagicBits + kCrcBits + 7) / 8;
      Await(s, after);
      if (after > s.End()) return PostEnd(s, StreamEnded(feed, TextBreaks("%s", kCutReason)));
      if (s.BitsAt(first + kMagicBits, kCrcBits) != 0)
        return PostEnd(s, TextBreaks("%s", "bzip2: stream CRC mismatch (a stream of no block)"));
      stream = after;
      continue;
    }
    if (magic != kBlockMagic) {
      return PostEnd(s,
                     TextBreaks("%s", firstStream ? "bzip2: no block magic after the stream header" : kGarbageReason));
    }
    s.ScannedTo = std::max(s.ScannedTo, stream + 4);
    if (!SplitBlocks(s, first, level, &stream)) return;
  }
}

UnitDecoded DecodeBzip2Job(const StreamJobInput& input, UnitSink sink) {
  return DecodeBzip2Unit(input.Bytes, input.Block, sink);
}

}  // namespace wispmark::stream_decoders
