/*
 * Cuts one fill into PortionCount runs of whole lines, leaving an unfinished last line as the
 * carry. Each inner cut is the first line feed at or after a multiple of the stride. On false the
 * record may be partly filled.
 */
#include "searcher/driver/portion_split.h"

#include <algorithm>
#include <cstring>

namespace wispmark {

// fillBytes must be at least 1, as the last byte is read at once.
bool SplitFill(const uint8_t* fill, int32_t fillBytes, FillSplit& split) {
  PortionTable& table = split.Portions;
  table.MasterBuffer = fill;
  split.CarryLength = 0;
  if (fill[fillBytes - 1] != '\n') {
    const void* lastLineFeed = fillBytes > 1 ? memrchr(fill, '\n', static_cast<size_t>(fillBytes - 1)) : nullptr;
    if (lastLineFeed == nullptr) return false;
    // With 100 bytes and the last line feed at 89, 10 are carried.
    split.CarryLength = fillBytes - 1 - static_cast<int32_t>(static_cast<const uint8_t*>(lastLineFeed) - fill);
  }
  const int32_t lastLineFeed = fillBytes - split.CarryLength - 1;
  const int32_t stride = fillBytes / PortionCount;
  // A stride below 24 makes this 0, so no cut is found.
  const int32_t searchLength = (stride / 24) * 28;
  table.PortionStart[0] = 0;
  for (int k = 1; k < PortionCount; ++k) {
    // 64-bit: near the largest buffers, from + searchLength passes 2^31.
    const int64_t from = int64_t{k} * stride - 1;
    const int64_t to = std::min<int64_t>(from + searchLength - 1, lastLineFeed);
    if (from > to) return false;
    const void* lineFeed = std::memchr(fill + from, '\n', static_cast<size_t>(to - from + 1));
    if (lineFeed == nullptr) return false;
    const int32_t at = static_cast<int32_t>(static_cast<const uint8_t*>(lineFeed) - fill);
    table.PortionEnd[k - 1] = at;
    table.PortionStart[k] = at + 1;
  }
  table.PortionEnd[PortionCount - 1] = lastLineFeed;
  // The last portion needs more than a lone line feed.
  return table.PortionStart[PortionCount - 1] < table.PortionEnd[PortionCount - 1];
}

}  // namespace wispmark
