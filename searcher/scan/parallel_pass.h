// One parallel pass over the 16 portions of a full fill: an OpenMP team of the runtime's
// default size shares the portions out; the call returns when all 16 are scanned. The team can
// take side work in the same pass (the driver reads the next fill that way), so that threads
// that finish their portions early are not left waiting.
#pragma once

#include "searcher/scan/pass_records.h"

struct SideWork {
  int Count;                           // tasks, run after the portions are handed out
  void (*Run)(void* context, int task);  // may run on any thread of the team, at the same time as portions
  void* Context;
};

void RunParallelPass(const PassInputs& inputs, const PortionTable& table, PortionState (&portions)[PortionCount],
                     const SideWork& sideWork);
