// The carry and the 16-way split of a fuzzed fill against a byte-by-byte reference, plus the
// invariants the portion scans rely on. The first input byte picks the fill size (1 to 4 KB),
// the rest is repeated to fill it, with line feeds made common.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "searcher/driver/portion_split.h"

namespace {

bool ReferenceSplit(const std::vector<uint8_t>& fill, FillSplit& split) {
  const int32_t size = static_cast<int32_t>(fill.size());
  int32_t last = size - 1;
  while (last >= 0 && fill[last] != '\n') --last;
  if (last < 0) return false;
  split.CarryLength = size - 1 - last;
  const int32_t stride = size / 16, reach = (stride / 24) * 28;
  split.Portions.PortionStart[0] = 0;
  for (int k = 1; k < 16; ++k) {
    int32_t found = -1;
    for (int32_t at = k * stride - 1; at < k * stride - 1 + reach && at <= last; ++at)
      if (fill[at] == '\n') {
        found = at;
        break;
      }
    if (found < 0) return false;
    split.Portions.PortionEnd[k - 1] = found;
    split.Portions.PortionStart[k] = found + 1;
  }
  split.Portions.PortionEnd[15] = last;
  return split.Portions.PortionStart[15] < split.Portions.PortionEnd[15];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t fillBytes = 1024 * (1 + data[0] % 4);
  std::vector<uint8_t> fill(static_cast<size_t>(fillBytes));
  for (int32_t i = 0; i < fillBytes; ++i) {
    const uint8_t byte = data[1 + static_cast<size_t>(i) % (size - 1)];
    fill[i] = byte < 16 ? '\n' : byte;
  }
  FillSplit fast{}, reference{};
  const bool fastOk = SplitFill(fill.data(), fillBytes, fast);
  if (fastOk != ReferenceSplit(fill, reference)) std::abort();
  if (!fastOk) return 0;
  if (fast.CarryLength != reference.CarryLength) std::abort();
  for (int k = 0; k < 16; ++k) {
    if (fast.Portions.PortionStart[k] != reference.Portions.PortionStart[k] || fast.Portions.PortionEnd[k] != reference.Portions.PortionEnd[k])
      std::abort();
    // Portions follow each other without gaps; a non-empty one ends with a line feed.
    if (k > 0 && fast.Portions.PortionStart[k] != fast.Portions.PortionEnd[k - 1] + 1) std::abort();
    if (fast.Portions.PortionStart[k] <= fast.Portions.PortionEnd[k] && fill[fast.Portions.PortionEnd[k]] != '\n') std::abort();
  }
  if (fast.Portions.PortionEnd[15] != fillBytes - fast.CarryLength - 1) std::abort();
  if (fast.CarryLength >= fillBytes / 16) std::abort();  // the carry moves to the front without overlap
  return 0;
}
