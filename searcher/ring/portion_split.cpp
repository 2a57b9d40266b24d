#include "searcher/ring/portion_split.h"

#include <algorithm>
#include <cstring>

namespace wispmark {

namespace {

// The start of the line that holds offset `at`: behind the last line feed before it.
int32_t LineStartOf(const uint8_t* fill, int64_t at) {
  const void* lineFeed = at > 0 ? memrchr(fill, '\n', static_cast<size_t>(at)) : nullptr;
  return lineFeed ? static_cast<int32_t>(static_cast<const uint8_t*>(lineFeed) - fill) + 1 : 0;
}

}  // namespace

FillSplit SplitFill(const uint8_t* fill, int32_t fillBytes, PortionTable* table) {
  FillSplit split{false, 0, 0};
  if (fill[fillBytes - 1] != '\n') {
    const void* lastLineFeed = fillBytes > 1 ? memrchr(fill, '\n', static_cast<size_t>(fillBytes - 1)) : nullptr;
    if (lastLineFeed == nullptr) return split;  // one line, from the fill's start
    split.CarryLength = fillBytes - 1 - static_cast<int32_t>(static_cast<const uint8_t*>(lastLineFeed) - fill);
  }
  const int32_t lastLineFeed = fillBytes - split.CarryLength - 1;
  const int32_t stride = fillBytes / PortionCount;
  const int32_t searchLength = (stride / 24) * 28;
  int32_t start = 0;  // of the portion being cut
  for (int k = 1; k < PortionCount; ++k) {
    // 64-bit: near the largest buffers, from + searchLength passes 2^31.
    const int64_t from = int64_t{k} * stride - 1;
    const int64_t to = std::min<int64_t>(from + searchLength - 1, lastLineFeed);
    // The fill's last line feed lies before the boundary: the carried line is the long one.
    split.LongLineStart = lastLineFeed + 1;
    if (from > to) return split;
    const void* lineFeed = std::memchr(fill + from, '\n', static_cast<size_t>(to - from + 1));
    split.LongLineStart = LineStartOf(fill, from);
    if (lineFeed == nullptr) return split;
    const int32_t at = static_cast<int32_t>(static_cast<const uint8_t*>(lineFeed) - fill);
    if (table) {
      table->PortionStart[k - 1] = start;
      table->PortionEnd[k - 1] = at;
    }
    start = at + 1;
  }
  if (table) {
    table->PortionStart[PortionCount - 1] = start;
    table->PortionEnd[PortionCount - 1] = lastLineFeed;
  }
  // The last portion would be empty or a lone line feed: the carried line is the long one.
  split.LongLineStart = lastLineFeed + 1;
  split.Splits = start < lastLineFeed;
  if (split.Splits) split.LongLineStart = 0;
  return split;
}

FillSplit SplitFillByIndex(int32_t fillBytes, const LineFeedIndex& index) {
  FillSplit split{false, 0, 0};
  const int32_t lastLineFeed = index.LastLineFeed;
  if (lastLineFeed < 0) return split;
  split.CarryLength = fillBytes - 1 - lastLineFeed;
  const int32_t stride = fillBytes / PortionCount;
  const int32_t searchLength = (stride / 24) * 28;
  int32_t start = 0;
  for (int k = 1; k < PortionCount; ++k) {
    const int64_t from = BoundaryOf(fillBytes, k);
    const int64_t to = std::min<int64_t>(from + searchLength - 1, lastLineFeed);
    split.LongLineStart = lastLineFeed + 1;
    if (from > to) return split;
    split.LongLineStart = index.PreviousBefore[k] + 1;
    const int32_t lineFeed = index.NextAtOrAfter[k];
    if (lineFeed < 0 || lineFeed > to) return split;
    start = lineFeed + 1;
  }
  split.LongLineStart = lastLineFeed + 1;
  split.Splits = start < lastLineFeed;
  if (split.Splits) split.LongLineStart = 0;
  return split;
}

}  // namespace wispmark
