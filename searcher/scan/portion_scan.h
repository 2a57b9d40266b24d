// One portion's scan: the exact regime jumps from occurrence to occurrence and widens each to
// its line; the wildcards and fuzzy regimes walk every line. Reads buffer[first..last] only and
// writes only the given PortionState, so 16 of them run at once on 16 threads.
#pragma once

#include <cstdint>

#include "searcher/scan/pass_records.h"

// A portion ends with a line feed. The final fill's range need not: the exact regime then
// treats its unterminated last line as a line, the line regimes neither count nor match it.
void ScanRange(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, PortionState& state);

void ScanPortion(const PassInputs& inputs, const PortionTable& table, PortionState& state, int k);
