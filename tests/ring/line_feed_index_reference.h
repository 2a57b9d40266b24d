// The line-feed index of a fill, found the plain way: a byte-by-byte walk around each boundary.
// For the tests and the fuzzer only; the ring builds its index from its slices' records.
#pragma once

#include <cstdint>

#include "searcher/ring/portion_split.h"

namespace wispmark {

[[nodiscard]] inline LineFeedIndex PlainLineFeedIndex(const uint8_t* fill, int32_t fillBytes) {
  LineFeedIndex index{};
  index.LastLineFeed = -1;
  for (int32_t i = 0; i < fillBytes; ++i)
    if (fill[i] == '\n') index.LastLineFeed = i;
  for (int k = 1; k < PortionCount; ++k) {
    const int32_t from = BoundaryOf(fillBytes, k);
    index.NextAtOrAfter[k] = -1;
    for (int32_t i = from; i < fillBytes && index.NextAtOrAfter[k] < 0; ++i)
      if (fill[i] == '\n') index.NextAtOrAfter[k] = i;
    index.PreviousBefore[k] = -1;
    for (int32_t i = from - 1; i >= 0 && index.PreviousBefore[k] < 0; --i)
      if (fill[i] == '\n') index.PreviousBefore[k] = i;
  }
  return index;
}

}  // namespace wispmark
