/*
 * Models serially where the full fills of a file start, how they split into sixteen portions and
 * where the run stops. ReferenceFills hands a window of the file to ReferenceSplitFill and uses
 * the carry length it returns to place the next window, so carried bytes are seen again at its
 * front.
 */
#include "tests/reference/fill_reference.h"

#include <algorithm>

ReferenceSplit ReferenceSplitFill(std::string_view fill) {
  ReferenceSplit split;
  const size_t fillSize = fill.size();
  size_t lastLineFeed = fillSize;  // none yet
  for (size_t at = 0; at < fillSize; ++at)
    if (fill[at] == '\n') lastLineFeed = at;
  if (lastLineFeed == fillSize) return split;
  split.CarryLength = fillSize - 1 - lastLineFeed;
  const size_t stride = fillSize / 16, reach = (stride / 24) * 28;
  split.PortionStart[0] = 0;
  for (size_t k = 1; k < kReferencePortions; ++k) {
    const size_t first = k * stride - 1;
    // When the last line feed lies before first, the search range is empty and the boundary fails.
    const size_t last = std::min(first + reach - 1, lastLineFeed);
    size_t found = fillSize;
    for (size_t at = first; at <= last && found == fillSize; ++at)
      if (fill[at] == '\n') found = at;
    if (found == fillSize) {
      size_t lineStart = std::min(first, lastLineFeed + 1);
      while (lineStart > 0 && fill[lineStart - 1] != '\n') --lineStart;
      split.LongLineStart = lineStart;
      return split;
    }
    split.PortionEnd[k - 1] = found;
    split.PortionStart[k] = found + 1;
  }
  split.PortionEnd[15] = lastLineFeed;
  // Ends are inclusive, so a start equal to the end would be a portion of one byte.
  split.Splits = split.PortionStart[15] < lastLineFeed;
  if (!split.Splits) split.LongLineStart = lastLineFeed + 1;
  return split;
}

ReferenceFillPlan ReferenceFills(std::string_view file, uint64_t masterBufferBytes) {
  ReferenceFillPlan plan;
  size_t fillStart = 0;
  // Cannot wrap: a fill moves the start by at most its own size.
  while (file.size() - fillStart >= masterBufferBytes) {
    ReferenceFill fill{fillStart, ReferenceSplitFill(file.substr(fillStart, masterBufferBytes))};
    plan.FullFills.push_back(fill);
    if (!fill.Split.Splits) {
      plan.Failed = true;
      plan.StopOrFinalStart = fillStart + fill.Split.LongLineStart;
      return plan;
    }
    fillStart += masterBufferBytes - fill.Split.CarryLength;
  }
  plan.StopOrFinalStart = fillStart;
  return plan;
}
