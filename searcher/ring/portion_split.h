// The carry and the 16-way split of one full fill. Pure: reads fill[0..fillBytes-1] only.
// The carry is the unfinished line behind the fill's last line feed; the split cuts the rest
// at line feeds near the 15 nominal boundaries, with 15 short forward searches. The same
// decision can be made from a few line feeds alone (LineFeedIndex), for a fill whose bytes are
// no longer held together.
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

// The nominal boundary k (1..15) of a fill of fillBytes bytes, where the split's search starts.
[[nodiscard]] constexpr int32_t BoundaryOf(int32_t fillBytes, int k) { return k * (fillBytes / PortionCount) - 1; }

// All that the split's decision reads of a fill's bytes: its last line feed, and around each
// boundary the nearest line feeds (-1: none in the fill).
struct LineFeedIndex {
  int32_t LastLineFeed;
  int32_t NextAtOrAfter[PortionCount];   // k = 1..15: the first line feed at or after BoundaryOf(k)
  int32_t PreviousBefore[PortionCount];  // k = 1..15: the last line feed before BoundaryOf(k)
};

// SplitFill's answer (Splits, CarryLength, LongLineStart) from the index alone.
[[nodiscard]] FillSplit SplitFillByIndex(int32_t fillBytes, const LineFeedIndex& index);

}  // namespace wispmark
