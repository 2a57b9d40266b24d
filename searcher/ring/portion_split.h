// The carry and the 16-way split of one full fill. Pure: reads fill[0..fillBytes-1] only.
// The carry is the unfinished line behind the fill's last line feed; the split cuts the rest
// at line feeds near the 15 nominal boundaries, with 15 short forward searches.
#pragma once

#include <cstdint>

namespace wispmark {

inline constexpr int PortionCount = 16;  // HEXADECAD: every full fill is cut into 16 portions

struct PortionTable {
  int32_t PortionStart[PortionCount];  // first byte of portion k
  int32_t PortionEnd[PortionCount];    // last byte of portion k, a line feed; start > end: empty
};

struct FillSplit {
  bool Splits;  // false: a line is too long for the Master-Buffer
  int32_t CarryLength;
  // When it does not split: where the line that is too long starts (the line that covers a
  // boundary's whole search, or the carried line); every line before it is whole.
  int32_t LongLineStart;
};

// fillBytes is a multiple of 1024, up to 2097151 KB. It does not split when the fill holds no
// line feed, no line feed lies within reach of a boundary, or the last portion would hold less
// than two bytes. The portions go to `table` unless it is null.
[[nodiscard]] FillSplit SplitFill(const uint8_t* fill, int32_t fillBytes, PortionTable* table);

}  // namespace wispmark
