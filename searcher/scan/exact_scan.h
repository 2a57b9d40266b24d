// The exact regime's scan of one range: every line holding an occurrence of the pattern is
// dumped once; lines longer than 21167 bytes before their line feed are passed over.
#pragma once

#include <cstdint>

#include "searcher/scan/pass_records.h"

void ScanExact(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, ScanState& state);
