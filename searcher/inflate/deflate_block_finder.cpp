#include "searcher/inflate/deflate_block_finder.h"

#include <cstring>

namespace wispmark {

namespace {

using namespace inflate;

// 64 bits of the input from `bit` on, zeros past its end.
uint64_t PeekBits(std::span<const uint8_t> input, uint64_t bit) {
  const uint64_t byte = bit / 8;
  uint64_t word = 0;
  if (byte + 8 <= input.size()) {
    std::memcpy(&word, input.data() + byte, 8);
  } else {
    for (uint64_t i = byte; i < input.size(); ++i) word |= static_cast<uint64_t>(input[i]) << (8 * (i - byte));
  }
  return word >> (bit % 8);
}

// The Kraft sums, in units of 2^-7, of four 3-bit code lengths at a time (a length of 0 adds nothing).
struct KraftTable {
  uint16_t Sums[1 << 12];
  constexpr KraftTable() : Sums() {
    for (uint32_t four = 0; four < (1u << 12); ++four)
      for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t length = four >> (3 * j) & 7;
        if (length != 0) Sums[four] = static_cast<uint16_t>(Sums[four] + (128u >> length));
      }
  }
};
constexpr KraftTable kKraft;

// The cheap part of a dynamic header's checks, on its first 64 bits `head` and the 64 bits
// `lengths` from its 18th bit on: not final, type 2, at most 286 literal/length and 30 distance
// codes, and a complete code-length code.
inline bool DynamicHeaderPrefix(uint64_t head, uint64_t lengths) {
  if ((head & 7) != 4 || (head >> 3 & 31) > 29 || (head >> 8 & 31) > 29) return false;
  const uint32_t lengthCodes = static_cast<uint32_t>(head >> 13 & 15) + 4;
  uint32_t kraft = 0;
  uint32_t i = 0;
  for (; i + 4 <= lengthCodes; i += 4) kraft += kKraft.Sums[lengths >> (3 * i) & 0xfff];
  const uint32_t rest = lengthCodes - i;
  if (rest != 0) kraft += kKraft.Sums[lengths >> (3 * i) & ((1u << (3 * rest)) - 1)];
  return kraft == 128;
}

// Decodes from `bit` with markers until the first block ends or kTrialSymbols are out.
bool TrialDecodes(std::span<const uint8_t> input, uint64_t bit, BlockFinder& finder) {
  Inflater& trial = *finder.Trial;
  StartInflate(trial, input, bit);
  size_t produced = 0;
  for (;;) {
    const Stop stop = Inflate(trial, finder.Symbols.data(), produced, finder.Symbols.size(), 0);
    if (stop == Stop::BlockStart || stop == Stop::OutputFull) return true;
    if (stop == Stop::MarkersGone) {
      trial.LastMarker = static_cast<int64_t>(produced);
      continue;
    }
    return false;
  }
}

}  // namespace

namespace {

// The checks behind the cheap ones: the whole header read strictly, then a trial decoding.
bool DynamicBlockBehindPrefix(std::span<const uint8_t> input, uint64_t bit, BlockFinder& finder) {
  BitReader reader;
  StartBits(reader, input, bit + 3);
  const char* failure = nullptr;
  if (!ReadDynamicHeader(reader, finder.Trial->OwnLiterals, finder.Trial->OwnDistances, true, failure)) return false;
  return TrialDecodes(input, bit, finder);
}

}  // namespace

bool DynamicBlockAt(std::span<const uint8_t> input, uint64_t bit, BlockFinder& finder) {
  if (bit + 17 > input.size() * 8 || !DynamicHeaderPrefix(PeekBits(input, bit), PeekBits(input, bit + 17)))
    return false;
  return DynamicBlockBehindPrefix(input, bit, finder);
}

uint64_t BlockAfterStored(std::span<const uint8_t> input, uint64_t byte, BlockFinder& finder) {
  if (byte == 0 || byte + 4 > input.size() || input[byte - 1] >> 5 != 0) return kNoBlockStart;
  const uint32_t length = input[byte] | input[byte + 1] << 8;
  const uint32_t complement = input[byte + 2] | input[byte + 3] << 8;
  if (length != (~complement & 0xffff)) return kNoBlockStart;
  const uint64_t next = (byte + 4 + length) * 8;
  if (next + 3 > input.size() * 8 || !TrialDecodes(input, next, finder)) return kNoBlockStart;
  return next;
}

namespace {

// The positions k (0 to 31) where `word >> k` may start a non-final dynamic header: BFINAL 0, BTYPE
// 2, HLIT and HDIST at most 29; all 32 at once, so that the scan takes no branch per position.
inline uint32_t DynamicCandidates(uint64_t word) {
  const uint64_t type = ~word & ~(word >> 1) & (word >> 2);
  const uint64_t bigLiterals = (word >> 4) & (word >> 5) & (word >> 6) & (word >> 7);
  const uint64_t bigDistances = (word >> 9) & (word >> 10) & (word >> 11) & (word >> 12);
  return static_cast<uint32_t>(type & ~bigLiterals & ~bigDistances);
}

// LEN and NLEN complementary at the first 32 bits of `word`: about once in 65,536 bytes of
// compressed data, before the padding and the trial are looked at.
inline bool StoredLengthsAt(uint64_t word) { return ((word ^ (word >> 16)) & 0xffff) == 0xffff; }

}  // namespace

uint64_t FindBlockStart(std::span<const uint8_t> input, uint64_t fromBit, uint64_t toBit, BlockFinder& finder) {
  toBit = std::min<uint64_t>(toBit, input.size() * 8);
  // 32 bit positions at a time from one word: the dynamic headers' cheap checks at all 32 bits at
  // once, then byte by byte a stored block's lengths and the full checks where the cheap ones passed.
  for (uint64_t byte = fromBit / 8 / 4 * 4; byte * 8 < toBit; byte += 4) {
    const uint64_t word = PeekBits(input, byte * 8);
    const uint32_t candidates = DynamicCandidates(word);
    for (uint32_t b = 0; b < 4; ++b) {
      const uint64_t at = byte + b;
      if (at * 8 >= toBit) break;
      if (at * 8 >= fromBit && StoredLengthsAt(word >> (8 * b))) {
        const uint64_t afterStored = BlockAfterStored(input, at, finder);
        if (afterStored != kNoBlockStart) return afterStored;
      }
      for (uint32_t inByte = candidates >> (8 * b) & 0xff; inByte != 0; inByte &= inByte - 1) {
        const uint64_t bit = at * 8 + static_cast<uint32_t>(__builtin_ctz(inByte));
        if (bit < fromBit || bit >= toBit) continue;
        if (DynamicHeaderPrefix(PeekBits(input, bit), PeekBits(input, bit + 17)) && bit + 17 <= input.size() * 8 &&
            DynamicBlockBehindPrefix(input, bit, finder))
          return bit;
      }
    }
  }
  return kNoBlockStart;
}

}  // namespace wispmark
