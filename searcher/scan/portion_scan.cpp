/*
 * Chooses the scan loop for a byte range by regime; a portion is simply the range the table holds
 * for its index, sent through the same choice.
 */
#include "searcher/scan/portion_scan.h"

#include "searcher/scan/exact_scan.h"
#include "searcher/scan/line_loop.h"

void ScanRange(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, PortionState& state) {
  if (inputs.ExactRegime)
    ScanExact(inputs, buffer, first, last, state);
  else
    ScanLines(inputs, buffer, first, last, state);
}

void ScanPortion(const PassInputs& inputs, const PortionTable& table, PortionState& state, int k) {
  ScanRange(inputs, table.MasterBuffer, table.PortionStart[k], table.PortionEnd[k], state);
}
