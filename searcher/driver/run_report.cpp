/*
 * Ends a finished run: closes its files, adds up the threads' counts and prints them with the
 * timings. The printing takes plain figures rather than the run, so totals gathered elsewhere can
 * go through the same lines. Elapsed must be nonzero by then, because the rates divide by it.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/grouped_decimal.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/ring/cpu_clock.h"

namespace wispmark {

void PrintReportLines(const ReportFigures& figures) {
  common::GroupedDecimalBuffer first, second, third;
  const uint64_t elapsed = figures.Elapsed;
  if (figures.SearchRegime == Regime::Exact) {
    std::printf("Wispmark: Dumped xgrams: %s\n", common::GroupedDecimal(figures.Dumped, first));
  } else {
    std::printf("Wispmark: Total/Checked/Dumped xgrams: %s/%s/%s\n", common::GroupedDecimal(figures.Total, first),
                common::GroupedDecimal(figures.Checked, second), common::GroupedDecimal(figures.Dumped, third));
  }
  // Whole-number division: 10,240 KB in 1,000 clocks prints 10, and fewer KB than clocks prints 0.
  // The buffer is free for reuse once each printf has returned.
  std::printf("Wispmark: Performance: %s KB/clock\n",
              common::GroupedDecimal((figures.TextualFileSize >> 10) / elapsed, first));
  if (figures.SearchRegime != Regime::Exact)
    std::printf("Wispmark: Performance: %s xgrams/clock\n", common::GroupedDecimal(figures.Total / elapsed, first));
  std::printf("Wispmark: Performance: Total/fread() clocks: %s/%s\n", common::GroupedDecimal(elapsed, first),
              common::GroupedDecimal(static_cast<uint64_t>(static_cast<int64_t>(figures.FreadClocks)), second));
  // 32-bit arithmetic throughout, as the figure has always been computed: the divisor is the
  // clock difference plus one, cut to 32 bits.
  uint32_t divisor = static_cast<uint32_t>(elapsed);
  // An elapsed count that is a multiple of 2^32 is cut to 0, which would divide by zero below.
  if (divisor == 0) divisor = 1;
  // 50 read clocks of 200 elapsed give 5000 / 200 = 25.
  const uint32_t percents = (static_cast<uint32_t>(figures.FreadClocks) * 100u) / divisor;
  std::printf("Wispmark: Performance: I/O time, i.e. fread() time, is %s percents\n",
              common::GroupedDecimal(percents, first));
  std::printf("Wispmark: Performance: RDTSC I/O time, i.e. fread() time, is %s ticks\n",
              common::GroupedDecimal(figures.RdtscIoTicks, first));
  std::printf("Wispmark: Done.\n");
}

void PrintRunReport(SearchRun& run) {
  close(run.Text.File);
  // A file system that writes late (NFS, a full quota) reports it here at the latest.
  if (close(run.Ring.DumpFile) != 0)
    Refuse(1, "\nWispmark: Can't write Wispmark.txt file (%s).\n", std::strerror(errno));
  // Read after both closes, so time spent flushing a late-writing file system counts as elapsed.
  const int32_t endClock = ReadProcessClock();
  std::printf("\n");

  // Filled by position, so the order must follow the fields of ReportFigures; the zeros are set
  // below.
  ReportFigures figures{run.Inputs.SearchRegime, 0, 0, 0, run.TextualFileSize, 0, run.FreadClocks, run.RdtscIoTicks};
  // There is one more scan state than there are threads, and its counts belong in the sums too.
  for (const ScanState& state : std::span(run.Ring.ScanStates, static_cast<size_t>(run.Ring.Threads) + 1)) {
    figures.Total += state.TotalXgrams;
    figures.Checked += state.CheckedXgrams;
    figures.Dumped += state.DumpedXgrams;
  }
  // The added one keeps a run that starts and ends on the same tick at 1, not 0.
  figures.Elapsed = static_cast<uint64_t>(static_cast<int64_t>(endClock) - static_cast<int64_t>(run.StartClock) + 1);
  PrintReportLines(figures);
}

}  // namespace wispmark
