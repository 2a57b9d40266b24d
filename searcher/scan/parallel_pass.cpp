#include "searcher/scan/parallel_pass.h"

#include "searcher/scan/portion_scan.h"

void RunParallelPass(const PassInputs& inputs, const PortionTable& table, PortionState (&portions)[PortionCount]) {
#pragma omp parallel default(none) shared(inputs, table, portions)
  {
#pragma omp for schedule(static) nowait
    for (int k = 0; k < PortionCount; ++k) ScanPortion(inputs, table, portions[k], k);
  }
}
