// A gzip member's frame (RFC 1952): where its deflate data begin behind the header, and its
// trailer. Pure functions over the compressed bytes; read nothing outside the span.
#pragma once

#include <cstdint>
#include <span>

namespace wispmark {

// The header of the member at `at`: where its deflate data begin, or 0 when it is cut (`cut`
// set) or no header.
[[nodiscard]] uint64_t SkipGzipHeader(std::span<const uint8_t> compressed, uint64_t at, bool& cut);

// The little-endian 32-bit word at `at` (the trailer's CRC-32 and ISIZE).
[[nodiscard]] inline uint32_t GzipWord32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0] | at[1] << 8 | at[2] << 16) | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace wispmark
