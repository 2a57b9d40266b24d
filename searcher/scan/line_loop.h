// The line loop of the wildcards and fuzzy regimes: every line of the range goes once through
// the end-of-line step (count, length bounds, final carriage return, match, dump).
#pragma once

#include <cstdint>

#include "searcher/scan/scan_records.h"

namespace wispmark {

// A range that does not end with a line feed ends with its unterminated last line, a line as
// any other. Ends early on a fuzzy line of 127 bytes before a bare line feed, or when the dump buffer is
// full; the line at the stop is neither counted nor dumped.
[[nodiscard]] ScanEnd ScanLines(const ScanInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last,
                                ScanState& state);

}  // namespace wispmark
