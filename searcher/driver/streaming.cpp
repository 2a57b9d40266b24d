#include <csignal>
#include <cstring>

#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"

namespace wispmark {

namespace {

// Static, like the run itself: one stream per process.
FillRing Ring;

}  // namespace

void RefuseStop(const SearchRun& run, const RingStop& stop) {
  switch (stop.Why) {
    case StopReason::None:
      return;
    case StopReason::ReadFailed:
      Refuse(1, "\nWispmark: Reading %s file failed (%s).\n", run.TextualFileName,
             stop.Reason != nullptr ? stop.Reason : std::strerror(stop.Error));
    case StopReason::FileShrank:
      Refuse(1, "\nWispmark: Reading %s file delivered fewer bytes than its size promised (changed or unreadable).\n",
             run.TextualFileName);
    case StopReason::LongLine:
      Refuse(1, "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n");
    case StopReason::OverlongFuzzyLine:
      Refuse(2, "\nWispmark: Incoming xgram exceeding the limit.\n");
    case StopReason::WriteFailed:
      Refuse(1, "\nWispmark: Can't write Wispmark.txt file (%s).\n", std::strerror(stop.Error));
    case StopReason::Signal:
      // The dump ends after a whole line; now end as the signal would have ended us.
      std::signal(stop.Error, SIG_DFL);
      std::raise(stop.Error);
      Refuse(128 + stop.Error, "%s", "");
    case StopReason::EarlierPartStopped:
      // Never the run's outcome, which is the earlier part's own stop; should it come here, no success.
      Refuse(1, "%s", "");
  }
}

void StreamTextualFile(SearchRun& run, const std::atomic<int>& interrupt) {
  RingSetup& setup = run.Ring;
  setup.Interrupt = &interrupt;
  const RingOutcome outcome = RunStream(Ring, setup);
  RefuseStop(run, outcome.Stop);
  run.TextualFileSize = outcome.BytesRead;
  run.FreadClocks = ReadClockTicks(Ring);
  run.RdtscIoTicks = ReadSpanTicks(Ring);
}

}  // namespace wispmark
