// What the bzip2 finder and decoder both read of a file's bits: the magics, a block header's
// fields, what follows a stream's end. Pure functions over the compressed bytes; they read no byte
// outside the span (bits past its end read as 0, and are noted). For this folder's bzip2 files.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace wispmark::bzip2_bits {

inline constexpr uint64_t kBlockMagic = 0x314159265359;
inline constexpr uint64_t kEndMagic = 0x177245385090;
inline constexpr int kMagicBits = 48;
inline constexpr int kCrcBits = 32;
inline constexpr uint32_t kLargestBlock = 900000;  // level 9's block, in bytes before the transform

inline constexpr const char* kCutReason = "bzip2: the file ends inside a stream (cut short?)";
inline constexpr const char* kGarbageReason = "bzip2: bytes after the end of a stream that start no stream";
inline constexpr const char* kNoHeaderReason = "bzip2: no stream header (\"BZh1\" to \"BZh9\")";

void SetReason(char (&reason)[96], const char* text);

// Bits [bit, bit + count) of data, count <= 57, the first in the result's highest place; bits past
// the end read as 0.
inline uint64_t PeekBits(std::span<const uint8_t> data, uint64_t bit, int count) {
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

// The fields of a block header up to the end of its code-length tables.
struct BlockHeader {
  bool Sound;  // a header that libbz2 could decode
  bool Cut;    // the file ends inside it
  uint32_t Crc;
  uint32_t OrigPtr;
  uint32_t Selectors;
  uint64_t TablesEndBit;  // the first bit of the block's symbols
};

// The block header after the block magic at `magicBit`. Sound when every check holds that libbz2
// applies before it decodes a symbol, so a real block always passes and a magic that occurs by
// chance in compressed data almost never does (the selectors and code lengths alone are thousands
// of constrained bits).
[[nodiscard]] BlockHeader ReadBlockHeader(std::span<const uint8_t> data, uint64_t magicBit);

// More bits than the block at `magicBit` can take, from its header: its tables as they are (their
// code lengths may take any number of steps), then at most one symbol of 20 bits per byte of the
// level's block and one to end it, and no more than 50 per selector. A longer unit is no block.
[[nodiscard]] uint64_t LongestBlockBits(const BlockHeader& header, uint64_t magicBit, char level);

// For each pair of aligned bytes, the bit shifts s (0..7) at which a magic starting at bit s of the
// byte before holds them as its second and third bytes: bits 0..7 for the block magic, 8..15 for
// the end magic. One look-up per byte then leaves about one position in 4,000 to compare whole.
const std::array<uint16_t, 65536>& SecondBytesFilter();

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
[[nodiscard]] StreamStart CheckStreamStart(std::span<const uint8_t> data, uint64_t byte);

// What follows an end-of-stream magic: its CRC, padding to a byte, then the file's end; or a stream
// header whose first magic follows it; or bytes that start no stream (trailing garbage, which
// bzip2 ignores); or a stream header followed by no magic, or a cut, which bzip2 refuses.
enum class AfterEnd { FileEnd, NextStream, Garbage, BadStream, Cut };

[[nodiscard]] AfterEnd CheckAfterEnd(std::span<const uint8_t> data, uint64_t bit, uint64_t* nextByte);

}  // namespace wispmark::bzip2_bits
