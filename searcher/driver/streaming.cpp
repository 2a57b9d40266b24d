#include <omp.h>

#include "searcher/driver/fill_pipeline.h"
#include "searcher/driver/fill_reader.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/scan/range_scan.h"

namespace {

[[noreturn]] void RefuseShortRead(const SearchRun& run) {
  Refuse(1, "\nWispmark: Reading %s file delivered fewer bytes than its size promised (changed or unreadable).\n",
         run.TextualFileName);
}

[[noreturn]] void RefuseWriteFailure() { Refuse(1, "\nWispmark: Can't write Wispmark.txt file.\n"); }

// A line too long for the fuzzy matrix ends the run, once every line found so far is written.
[[noreturn]] void RefuseOverlongLine(const SearchRun& run) {
  std::fflush(run.DumpFile);
  Refuse(2, "\nWispmark: Incoming xgram exceeding the limit.\n");
}

void RefuseStop(const SearchRun& run, StreamStop stop) {
  switch (stop) {
    case StreamStop::None:
      return;
    case StreamStop::ShortRead:
      RefuseShortRead(run);
    case StreamStop::LongLine:
      Refuse(1, "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n");
    case StreamStop::OverlongFuzzyLine:
      RefuseOverlongLine(run);
    case StreamStop::WriteFailure:
      RefuseWriteFailure();
  }
}

// The final fill, on this thread: the carry of the last full fill and the rest of the file. A
// carry with nothing left to read is scanned too, so that an occurrence in an unterminated last
// line does not depend on where the fills happen to end.
void ScanFinalFill(SearchRun& run, const FillPipeline& pipeline) {
  const int64_t fill = pipeline.EndFill.load();
  const FillPlan& plan = pipeline.FinalPlan;
  uint8_t* area = run.ReadArea[fill % FillSlotCount];
  BringCarry(pipeline, fill, plan.CarryLength);
  if (!ReadFileBytes(run.TextualFile, area, static_cast<uint64_t>(plan.ReadBytes), plan.FileOffset))
    RefuseShortRead(run);
  const int32_t finalBytes = plan.CarryLength + plan.ReadBytes;
  if (finalBytes == 0) return;
  ScanRange(run.Inputs, area - plan.CarryLength, 0, finalBytes - 1, run.FinalFill);
  FlushDumpBuffer(run.Inputs.Dump, run.FinalFill.Dump);
  if (std::ferror(run.DumpFile)) RefuseWriteFailure();
  if (run.FinalFill.Stop == ScanStop::OverlongFuzzyLine) RefuseOverlongLine(run);
}

// Static, like the run itself: one stream per process.
FillPipeline Pipeline;

}  // namespace

void StreamTextualFile(SearchRun& run) {
  FillPipeline& pipeline = Pipeline;
  StartFillPipeline(pipeline, run);
  if (pipeline.EndFill.load() > 0) {
    const int teamSize = run.ScanStateCount - 1;
#pragma omp parallel num_threads(teamSize) default(none) shared(pipeline, run)
    RunFillPipelineThread(pipeline, run.ScanStates[omp_get_thread_num()]);
  }
  RefuseStop(run, pipeline.Stop.load());
  run.FreadClocks = static_cast<int32_t>(pipeline.FreadClocks);
  run.RdtscIoTicks = pipeline.RdtscIoTicks;
  ScanFinalFill(run, pipeline);
}
