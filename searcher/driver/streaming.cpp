#include <csignal>
#include <cstring>

#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"

namespace wispmark {

namespace {

// Static, like the run itself: one stream per process.
FillRing Ring;

}  // namespace

void RefuseStop(const SearchRun& run, const StreamOutcome& outcome) {
  switch (outcome.Stop) {
    case StreamStop::None:
      return;
    case StreamStop::ReadFailed:
      Refuse(1, "\nWispmark: Reading %s file failed (%s).\n", run.TextualFileName, std::strerror(outcome.Error));
    case StreamStop::FileShrank:
      Refuse(1, "\nWispmark: Reading %s file delivered fewer bytes than its size promised (changed or unreadable).\n",
             run.TextualFileName);
    case StreamStop::LongLine:
      Refuse(1, "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n");
    case StreamStop::OverlongFuzzyLine:
      Refuse(2, "\nWispmark: Incoming xgram exceeding the limit.\n");
    case StreamStop::WriteFailed:
      Refuse(1, "\nWispmark: Can't write Wispmark.txt file (%s).\n", std::strerror(outcome.Error));
    case StreamStop::Signal:
      // The dump ends after a whole line; now end as the signal would have ended us.
      std::signal(outcome.Error, SIG_DFL);
      std::raise(outcome.Error);
      Refuse(128 + outcome.Error, "%s", "");
  }
}

void StreamTextualFile(SearchRun& run, const std::atomic<int>& interrupt) {
  RingSetup& setup = run.Ring;
  setup.Interrupt = &interrupt;
  const StreamOutcome outcome = RunStream(Ring, setup);
  RefuseStop(run, outcome);
  run.FreadClocks = ReadClockTicks(Ring);
  run.RdtscIoTicks = ReadSpanTicks(Ring);
}

}  // namespace wispmark
