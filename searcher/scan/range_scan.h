// The scan of one range of a fill: the exact regime jumps from occurrence to occurrence and
// widens each to its line; the wildcards and fuzzy regimes walk every line. Reads
// buffer[first .. readableEnd-1] only, appends to state.Dump and counts into state alone, so any
// number of scans run at once on distinct states.
#pragma once

#include <cstdint>

#include "searcher/scan/scan_records.h"

namespace wispmark {

// The range starts a line. A full fill's range ends with a line feed; the final fill's need not:
// every regime then takes its unterminated last line as a line. An empty range (first > last) is scanned as nothing.
// readableEnd (at least last + 1) bounds the look-ahead of an exact string that holds a line feed. The scan ends early
// on a stop (see ScanStop); every line before the stop's line is done, none after.
[[nodiscard]] ScanEnd ScanRange(const ScanInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last,
                                int32_t readableEnd, ScanState& state);

}  // namespace wispmark
