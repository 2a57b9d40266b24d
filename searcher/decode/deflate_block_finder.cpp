/*
 * Guesses where a deflate block starts in compressed data. A bit position faces ever dearer tests:
 * a few header bits, the code tables, then a trial decode; stored blocks are told by their length
 * field instead. The tests overwrite the finder's Trial and Symbols, so one finder serves one
 * search at a time.
 */
#include "searcher/decode/deflate_block_finder.h"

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
  // The shift loses up to 7 bits and leaves at least 57: just enough for the 19 lengths of 3 bits
  // that DynamicHeaderPrefix takes from one word.
  return word >> (bit % 8);
}

// The cheap part of a dynamic header's checks, on its first bits: not final, type 2, at most 286
// literal/length and 30 distance codes, and a complete code-length code.
bool DynamicHeaderPrefix(std::span<const uint8_t> input, uint64_t bit) {
  const uint64_t head = PeekBits(input, bit);
  if ((head & 7) != 4 || (head >> 3 & 31) > 29 || (head >> 8 & 31) > 29) return false;
  const uint32_t lengthCodes = static_cast<uint32_t>(head >> 13 & 15) + 4;
  const uint64_t lengths = PeekBits(input, bit + 17);
  uint32_t kraft = 0;  // in units of 2^-7
  for (uint32_t i = 0; i < lengthCodes; ++i) {
    const uint32_t length = static_cast<uint32_t>(lengths >> (3 * i) & 7);
    // A complete code adds up to exactly 128: lengths 1, 2 and 2 give 64 + 32 + 32. Length 0 is an
    // unused symbol and takes no share.
    if (length != 0) kraft += 128u >> length;
  }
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

bool DynamicBlockAt(std::span<const uint8_t> input, uint64_t bit, BlockFinder& finder) {
  if (bit + 17 > input.size() * 8 || !DynamicHeaderPrefix(input, bit)) return false;
  BitReader reader;
  StartBits(reader, input, bit + 3);
  const char* failure = nullptr;
  if (!ReadDynamicHeader(reader, finder.Trial->OwnLiterals, finder.Trial->OwnDistances, true, failure)) return false;
  return TrialDecodes(input, bit, finder);
}

uint64_t BlockAfterStored(std::span<const uint8_t> input, uint64_t byte, BlockFinder& finder) {
  // The three bits before the length field must be zero: a non-final stored block's header, zero
  // padding, or some of both.
  if (byte == 0 || byte + 4 > input.size() || input[byte - 1] >> 5 != 0) return kNoBlockStart;
  const uint32_t length = input[byte] | input[byte + 1] << 8;
  const uint32_t complement = input[byte + 2] | input[byte + 3] << 8;
  if (length != (~complement & 0xffff)) return kNoBlockStart;
  // The header's own first bit cannot be told from zeros around it, so the answer is the block
  // behind: a length field at byte 100 holding 5 gives bit (100 + 4 + 5) * 8 = 872.
  const uint64_t next = (byte + 4 + length) * 8;
  if (next + 3 > input.size() * 8 || !TrialDecodes(input, next, finder)) return kNoBlockStart;
  return next;
}

uint64_t FindBlockStart(std::span<const uint8_t> input, uint64_t fromBit, uint64_t toBit, BlockFinder& finder) {
  toBit = std::min<uint64_t>(toBit, input.size() * 8);
  for (uint64_t bit = fromBit; bit < toBit; ++bit) {
    if (bit % 8 == 0) {
      const uint64_t afterStored = BlockAfterStored(input, bit / 8, finder);
      // This can lie past toBit, which bounds only the positions tried.
      if (afterStored != kNoBlockStart) return afterStored;
    }
    if (DynamicBlockAt(input, bit, finder)) return bit;
  }
  return kNoBlockStart;
}

}  // namespace wispmark
