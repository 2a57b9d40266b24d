// The exact regime's scan of one range: every line in which an occurrence of the string starts
// is dumped once; lines longer than ExactLineLimit bytes before their line feed are passed over.
#pragma once

#include <cstdint>

#include "searcher/scan/scan_records.h"

namespace wispmark {

[[nodiscard]] ScanEnd ScanExact(const ScanInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last,
                                int32_t readableEnd, ScanState& state);

}  // namespace wispmark
