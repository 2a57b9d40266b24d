// The carry and the 16-way split of a fuzzed fill against the shared reference, plus the
// invariants the portion scans rely on, and the decision made from the line-feed index alone. The first input byte
// picks the fill size (1 to 4 KB), the rest is repeated to fill it, with line feeds made common.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "searcher/ring/portion_split.h"
#include "tests/reference/fill_reference.h"
#include "tests/ring/line_feed_index_reference.h"

using namespace wispmark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t fillBytes = 1024 * (1 + data[0] % 4);
  std::vector<uint8_t> fill(static_cast<size_t>(fillBytes));
  for (int32_t i = 0; i < fillBytes; ++i) {
    const uint8_t byte = data[1 + static_cast<size_t>(i) % (size - 1)];
    fill[i] = byte < 16 ? '\n' : byte;
  }
  PortionTable portions{};
  const FillSplit fast = SplitFill(fill.data(), fillBytes, &portions);
  const bool fastOk = fast.Splits;
  const ReferenceSplit reference =
      ReferenceSplitFill(std::string_view(reinterpret_cast<const char*>(fill.data()), fill.size()));
  if (fastOk != reference.Splits) std::abort();
  // The long line starts a line, where the reference has it; so does a split-less check.
  if (!fastOk && static_cast<size_t>(fast.LongLineStart) != reference.LongLineStart) std::abort();
  if (!fastOk && fast.LongLineStart > 0 && fill[fast.LongLineStart - 1] != '\n') std::abort();
  const FillSplit check = SplitFill(fill.data(), fillBytes, nullptr);
  if (check.Splits != fast.Splits || check.CarryLength != fast.CarryLength || check.LongLineStart != fast.LongLineStart)
    std::abort();
  const FillSplit indexed = SplitFillByIndex(fillBytes, PlainLineFeedIndex(fill.data(), fillBytes));
  if (indexed.Splits != fast.Splits || indexed.CarryLength != fast.CarryLength ||
      indexed.LongLineStart != fast.LongLineStart)
    std::abort();
  if (!fastOk) return 0;
  if (static_cast<size_t>(fast.CarryLength) != reference.CarryLength) std::abort();
  for (int k = 0; k < 16; ++k) {
    if (static_cast<size_t>(portions.PortionStart[k]) != reference.PortionStart[k] ||
        static_cast<size_t>(portions.PortionEnd[k]) != reference.PortionEnd[k])
      std::abort();
    // Portions follow each other without gaps; a non-empty one ends with a line feed.
    if (k > 0 && portions.PortionStart[k] != portions.PortionEnd[k - 1] + 1) std::abort();
    if (portions.PortionStart[k] <= portions.PortionEnd[k] && fill[portions.PortionEnd[k]] != '\n') std::abort();
  }
  if (portions.PortionEnd[15] != fillBytes - fast.CarryLength - 1) std::abort();
  if (fast.CarryLength >= fillBytes / 16) std::abort();  // the carry moves to the front without overlap
  return 0;
}
