// Grouped decimal text: an unsigned 64-bit value as decimal digits with a comma after every
// three digits (1,234,567), written into a 27-byte buffer the caller owns. Re-entrant, no
// allocation, cannot fail. Every count, size and rate either program prints goes through here.
#pragma once

#include <cstdint>

namespace common {

inline constexpr int kGroupedDecimalBufferSize = 27;
inline constexpr int kGroupedDecimalFieldWidth = 26;
using GroupedDecimalBuffer = char[kGroupedDecimalBufferSize];

// The number alone, right-aligned in the buffer: returns buffer + 26 - length, NUL at 26.
[[nodiscard]] const char* GroupedDecimal(uint64_t value, GroupedDecimalBuffer& buffer);

// Always 26 characters, zero-padded (00,000,000,000,000,000,005); returns the buffer.
// A narrower fixed-width field is a suffix of this one.
const char* GroupedDecimalField(uint64_t value, GroupedDecimalBuffer& buffer);

// The last `width` characters of the field (width 1 to 26), for fixed-width columns.
[[nodiscard]] inline const char* GroupedDecimalTail(uint64_t value, GroupedDecimalBuffer& buffer, int width) {
  return GroupedDecimalField(value, buffer) + (kGroupedDecimalFieldWidth - width);
}

}  // namespace common
