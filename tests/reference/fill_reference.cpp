#include "tests/reference/fill_reference.h"

#include <algorithm>

ReferenceSplit ReferenceSplitFill(std::string_view fill) {
  ReferenceSplit split;
  const size_t B = fill.size();
  size_t lastLineFeed = B;  // none yet
  for (size_t at = 0; at < B; ++at)
    if (fill[at] == '\n') lastLineFeed = at;
  if (lastLineFeed == B) return split;
  split.CarryLength = B - 1 - lastLineFeed;
  const size_t stride = B / 16, reach = (stride / 24) * 28;
  split.PortionStart[0] = 0;
  for (size_t k = 1; k < kReferencePortions; ++k) {
    const size_t first = k * stride - 1;
    const size_t last = std::min(first + reach - 1, lastLineFeed);
    size_t found = B;
    for (size_t at = first; at <= last && found == B; ++at)
      if (fill[at] == '\n') found = at;
    if (found == B) {
      size_t lineStart = std::min(first, lastLineFeed + 1);
      while (lineStart > 0 && fill[lineStart - 1] != '\n') --lineStart;
      split.LongLineStart = lineStart;
      return split;
    }
    split.PortionEnd[k - 1] = found;
    split.PortionStart[k] = found + 1;
  }
  split.PortionEnd[15] = lastLineFeed;
  split.Splits = split.PortionStart[15] < lastLineFeed;
  if (!split.Splits) split.LongLineStart = lastLineFeed + 1;
  return split;
}

ReferenceFillPlan ReferenceFills(std::string_view file, uint64_t masterBufferBytes) {
  ReferenceFillPlan plan;
  size_t fillStart = 0;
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
