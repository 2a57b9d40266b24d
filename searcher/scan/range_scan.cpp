#include "searcher/scan/range_scan.h"

#include "searcher/scan/exact_scan.h"
#include "searcher/scan/line_loop.h"

void ScanRange(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, ScanState& state) {
  if (inputs.ExactRegime)
    ScanExact(inputs, buffer, first, last, state);
  else
    ScanLines(inputs, buffer, first, last, state);
}
