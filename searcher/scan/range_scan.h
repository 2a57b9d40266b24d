// The scan of one range of a fill: the exact regime jumps from occurrence to occurrence and
// widens each to its line; the wildcards and fuzzy regimes walk every line. Reads
// buffer[first..last] only and writes only the given ScanState, so any number run at once.
#pragma once

#include <cstdint>

#include "searcher/scan/pass_records.h"

// A range of a full fill starts a line and ends with a line feed. The final fill's range need
// not end so: the exact regime then treats its unterminated last line as a line, the line
// regimes neither count nor match it. An empty range (first > last) is scanned as nothing.
void ScanRange(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, ScanState& state);
