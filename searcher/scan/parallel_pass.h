// One parallel pass over the 16 portions of a full fill: an OpenMP team of the runtime's
// default size shares the portions out statically; the call returns when all 16 are scanned.
#pragma once

#include "searcher/scan/pass_records.h"

void RunParallelPass(const PassInputs& inputs, const PortionTable& table, PortionState (&portions)[PortionCount]);
