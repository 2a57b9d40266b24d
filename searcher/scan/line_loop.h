// The line loop of the wildcards and fuzzy regimes: every line of the range goes once through
// the end-of-line step (count, length bounds, final carriage return, match, dump).
#pragma once

#include <cstdint>

#include "searcher/scan/pass_records.h"

// Stops early only on a fuzzy line of 127 bytes before a bare line feed (state.Stop says so).
void ScanLines(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, ScanState& state);
