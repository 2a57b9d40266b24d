#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/grouped_decimal.h"
#include "searcher/driver/cpu_clock.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"

namespace wispmark {

void PrintRunReport(SearchRun& run) {
  close(run.TextualFile);
  // A file system that writes late (NFS, a full quota) reports it here at the latest.
  if (close(run.Ring.DumpFile) != 0)
    Refuse(1, "\nWispmark: Can't write Wispmark.txt file (%s).\n", std::strerror(errno));
  const int32_t endClock = ReadProcessClock();
  std::printf("\n");

  uint64_t total = 0, checked = 0, dumped = 0;
  for (const ScanState& state : std::span(run.Ring.ScanStates, static_cast<size_t>(run.Ring.Threads) + 1)) {
    total += state.TotalXgrams;
    checked += state.CheckedXgrams;
    dumped += state.DumpedXgrams;
  }
  const uint64_t elapsed =
      static_cast<uint64_t>(static_cast<int64_t>(endClock) - static_cast<int64_t>(run.StartClock) + 1);

  common::GroupedDecimalBuffer first, second, third;
  if (run.Inputs.SearchRegime == Regime::Exact) {
    std::printf("Wispmark: Dumped xgrams: %s\n", common::GroupedDecimal(dumped, first));
  } else {
    std::printf("Wispmark: Total/Checked/Dumped xgrams: %s/%s/%s\n", common::GroupedDecimal(total, first),
                common::GroupedDecimal(checked, second), common::GroupedDecimal(dumped, third));
  }
  std::printf("Wispmark: Performance: %s KB/clock\n",
              common::GroupedDecimal((run.TextualFileSize >> 10) / elapsed, first));
  if (run.Inputs.SearchRegime != Regime::Exact)
    std::printf("Wispmark: Performance: %s xgrams/clock\n", common::GroupedDecimal(total / elapsed, first));
  std::printf("Wispmark: Performance: Total/fread() clocks: %s/%s\n", common::GroupedDecimal(elapsed, first),
              common::GroupedDecimal(static_cast<uint64_t>(static_cast<int64_t>(run.FreadClocks)), second));
  // 32-bit arithmetic throughout, as the figure has always been computed.
  uint32_t divisor = static_cast<uint32_t>(endClock) - static_cast<uint32_t>(run.StartClock) + 1u;
  if (divisor == 0) divisor = 1;
  const uint32_t percents = (static_cast<uint32_t>(run.FreadClocks) * 100u) / divisor;
  std::printf("Wispmark: Performance: I/O time, i.e. fread() time, is %s percents\n",
              common::GroupedDecimal(percents, first));
  std::printf("Wispmark: Performance: RDTSC I/O time, i.e. fread() time, is %s ticks\n",
              common::GroupedDecimal(run.RdtscIoTicks, first));
  std::printf("Wispmark: Done.\n");
}

}  // namespace wispmark
