/*
 * Picks the scan for the run's regime and returns its stop unchanged.
 */
#include "searcher/scan/range_scan.h"

#include "searcher/scan/exact_scan.h"
#include "searcher/scan/line_loop.h"

namespace wispmark {

ScanEnd ScanRange(const ScanInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, int32_t readableEnd,
                  ScanState& state) {
  if (inputs.SearchRegime == Regime::Exact) return ScanExact(inputs, buffer, first, last, readableEnd, state);
  // Both line regimes end their last line at last, so readableEnd is not passed on.
  return ScanLines(inputs, buffer, first, last, state);
}

}  // namespace wispmark
