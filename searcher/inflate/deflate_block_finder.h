// Guessed deflate block starts inside a gzip member, found without decoding from the member's
// start, so that one member can be cut into chunks that threads decode apart. A guess is a bit
// where a block header seems to begin: a dynamic-Huffman header whose codes are all valid and
// complete (as compressors write them) and whose first symbols decode, or the bit right behind a
// non-final stored block (LEN and its complement NLEN, zero padding before them) whose next block
// decodes too. A guess can still be false; the chunk decoding tells (a chunk starts for real only
// where the chunk before it ends exactly). Reads nothing outside the span; one BlockFinder per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "searcher/inflate/inflate_markers.h"

namespace wispmark {

inline constexpr uint64_t kNoBlockStart = UINT64_MAX;

// A thread's scratch: the trial decoder and its output.
struct BlockFinder {
  std::unique_ptr<inflate::Inflater> Trial = std::make_unique<inflate::Inflater>();
  std::vector<uint16_t> Symbols = std::vector<uint16_t>(kTrialSymbols + inflate::kOutputSlack + 258);
  static constexpr size_t kTrialSymbols = 16 << 10;
};

// Whether a non-final dynamic-Huffman block header begins at `bit`, with valid complete codes
// whose first symbols (up to kTrialSymbols, or the block's end) decode.
[[nodiscard]] bool DynamicBlockAt(std::span<const uint8_t> input, uint64_t bit, BlockFinder& finder);

// When bytes [byte, byte + 4) are a non-final stored block's LEN and NLEN behind zero padding,
// and the block after it decodes: the bit where that next block begins; else kNoBlockStart.
[[nodiscard]] uint64_t BlockAfterStored(std::span<const uint8_t> input, uint64_t byte, BlockFinder& finder);

// The first guess found scanning bits [fromBit, toBit): a dynamic header there, or the block
// behind a stored block whose LEN lies in those bits' bytes; kNoBlockStart when none.
[[nodiscard]] uint64_t FindBlockStart(std::span<const uint8_t> input, uint64_t fromBit, uint64_t toBit,
                                      BlockFinder& finder);

}  // namespace wispmark
