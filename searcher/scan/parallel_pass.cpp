#include "searcher/scan/parallel_pass.h"

#include "searcher/scan/portion_scan.h"

void RunParallelPass(const PassInputs& inputs, const PortionTable& table, PortionState (&portions)[PortionCount],
                     const SideWork& sideWork) {
  const int tasks = PortionCount + sideWork.Count;
  // Handed out one at a time: with 15 threads a static share would give one thread two
  // portions while the others wait for it.
#pragma omp parallel for schedule(dynamic, 1) default(none) shared(inputs, table, portions, sideWork, tasks)
  for (int task = 0; task < tasks; ++task) {
    if (task < PortionCount)
      ScanPortion(inputs, table, portions[task], task);
    else
      sideWork.Run(sideWork.Context, task - PortionCount);
  }
}
