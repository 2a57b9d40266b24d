#include "searcher/wispgrep/file_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "common/grouped_decimal.h"
#include "searcher/driver/search_run.h"
#include "searcher/driver/team_start.h"
#include "searcher/ring/cpu_clock.h"
#include "searcher/scan/line_limits.h"
#include "searcher/wispgrep/grep_console.h"
#include "searcher/wispgrep/grep_source.h"
#include "searcher/wispgrep/progress_line.h"

namespace wispmark {

namespace {

// Static, as in Wispmark: they hold the ring's records and the scan states' pointers.
SearchRun Run;
FillRing Ring;
ProgressLine Progress;

// The style of wispgrep's output in the engine's dump form; the prefix is malloc'd, as
// ReleaseRun frees it.
void ChooseDumpForm(const GrepSession& session, const char* shown, DumpForm& form) {
  std::free(const_cast<char*>(form.Prefix));
  std::free(const_cast<char*>(form.Suffix));
  form = DumpForm{};
  const GrepOutput output = session.Options->Output;
  if (output != GrepOutput::Lines) {
    form.Style = DumpStyle::Counted;
    if (output != GrepOutput::Count) form.FirstLine = const_cast<std::atomic<int>*>(&session.Stop);
    return;
  }
  form.Style = DumpStyle::Grep;
  if (!session.Prefix) return;
  const size_t length = std::strlen(shown);
  char* prefix = static_cast<char*>(std::malloc(length + 1));
  if (prefix == nullptr) {
    Say("memory exhausted");
    std::exit(kTroubleExit);
  }
  std::memcpy(prefix, shown, length);
  prefix[length] = ':';
  form.Prefix = prefix;
  form.PrefixLength = static_cast<int32_t>(length + 1);
}

// The ring's stop in wispgrep's words; true when the file counts as failed. A failed write ends
// the process.
bool SayStop(const RingStop& stop, const char* shown) {
  common::GroupedDecimalBuffer at;
  switch (stop.Why) {
    case StopReason::None:
      return false;
    case StopReason::Signal:
      Say("%s: stopped by signal %d", shown, stop.Error);
      return true;
    case StopReason::ReadFailed:
      Say("%s: %s", shown, stop.Reason != nullptr ? stop.Reason : std::strerror(stop.Error));
      return true;
    case StopReason::FileShrank:
      Say("%s: the file shrank while it was read; searched up to byte %s", shown, common::GroupedDecimal(stop.At, at));
      return true;
    case StopReason::LongLine:
    case StopReason::OverlongFuzzyLine:
      Say("%s: the line at byte %s is too long for the buffer; searched up to it (--buffer-size raises the limit)",
          shown, common::GroupedDecimal(stop.At, at));
      return true;
    case StopReason::WriteFailed:
      Say("write error: %s", std::strerror(stop.Error));
      std::exit(kTroubleExit);
    case StopReason::EarlierPartStopped:  // a run in parts only; wispgrep reads whole files
      return true;
  }
  return true;
}

// The longest dump line of wispgrep's form: the longest searched line, its prefix and "\n".
int64_t LongestGrepLine(const char* shown) {
  return kWildcardsLineLimit + static_cast<int64_t>(std::strlen(shown)) + 2;
}

// The fills of a retry: 256 MiB at most (lines up to some 16 MiB), about 600 MiB of memory.
constexpr int64_t kLargestRetryKilobytes = 256 * 1024;

// A regular file from a byte on, for the search that goes on behind a line too long for the fill.
struct TextBehind {
  TextSource Whole;
  uint64_t Start;
};
TextBehind Behind;  // the main thread's, constant while the ring reads it

SourceRead ReadBehind(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  const auto& behind = *static_cast<const TextBehind*>(context);
  return behind.Whole.Read(behind.Whole.Context, destination, length, behind.Start + offset);
}

TextSource BehindSource(TextBehind& behind) {
  return TextSource{SourceOrder::RandomAccess, behind.Whole.KnownSize - behind.Start, &behind, ReadBehind};
}

// One run of the ring over `text` with fills of `kilobytes` KB; its lines go to the output and
// its counts into `result`. Returns the ring's stop, or the failure an in-order source reports
// at its end.
RingStop SearchText(GrepSession& session, const TextSource& text, const char* shown, int64_t kilobytes,
                    FileResult& result) {
  Run.TextualFileName = shown;
  Run.Ring.Threads = session.Threads;
  // A regular file smaller than the fill is searched as one final fill: a fill just larger than
  // the file does the same with less memory and one slice instead of dozens (measured: 2,000
  // files of 3 KB took 0.26 s, most of it handing out and timing 28 empty slices per file).
  if (text.Order == SourceOrder::RandomAccess)
    kilobytes = std::min<int64_t>(kilobytes, static_cast<int64_t>(text.KnownSize / 1024) + 1);
  const auto bufferBytes = static_cast<int32_t>(kilobytes * 1024);
  Run.Geometry = PlanBufferGeometry(bufferBytes, LongestGrepLine(shown), 0, text.Order);
  AllocateRun(Run, session.Request);
  ChooseDumpForm(session, shown, Run.Inputs.Form);
  // RunStream's rule: a regular file of one slice or less is searched without a team.
  const bool team =
      text.Order == SourceOrder::InOrder || text.KnownSize > static_cast<uint64_t>(Run.Geometry.SliceBytes);
  if (team && !session.TeamStarted) {
    StartTeam(session.Threads);
    session.TeamStarted = true;
  }

  RingSetup& setup = Run.Ring;
  setup.Geometry = &Run.Geometry;
  setup.Inputs = &Run.Inputs;
  setup.Source = text;
  const bool counted = session.CountSink >= 0;
  setup.DumpFile = counted ? session.CountSink : session.Output;
  const off_t position = session.OutputRegular && !counted ? lseek(session.Output, 0, SEEK_CUR) : -1;
  setup.DumpStart = position > 0 ? static_cast<uint64_t>(position) : 0;
  setup.Interrupt = &session.Stop;
  setup.StartClock = ReadProcessClock();
  setup.PrintProgress = false;
  setup.Parts = kNoOtherParts;
  const bool progress = session.ShowProgress;
  if (progress) setup.Source = StartProgressLine(Progress, text, shown);

  const RingOutcome outcome = RunStream(Ring, setup);
  RingStop stop = outcome.Stop;
  if (progress) StopProgressLine(Progress);
  // The first line of -q or -l: that file's answer is known. Our own stop word back to 0.
  int found = kFirstLineFound;
  session.Stop.compare_exchange_strong(found, 0, std::memory_order_relaxed);
  const bool firstLine = stop.Why == StopReason::Signal && stop.Error == kFirstLineFound;
  if (firstLine) stop = kNoStop;

  // Counted, the bytes written are the lines before any stop, in file order; the scans' own
  // counts may hold lines behind a stop, which their slices scanned before it was known.
  uint64_t scanned = 0;
  for (const ScanState& state : std::span(setup.ScanStates, static_cast<size_t>(setup.Threads) + 1)) {
    scanned += state.DumpedXgrams;
    result.PassedOver += state.PassedOverXgrams;
  }
  result.Lines += counted ? std::max<uint64_t>(Ring.Writer.DumpBytes, firstLine ? 1 : 0) : scanned;
  ReleaseRun(Run);
  return stop;
}

}  // namespace

void StartSession(GrepSession& session, const GrepOptions& options, int output) {
  session.Options = &options;
  session.Output = output;
  SearchRequest& request = session.Request;
  request = SearchRequest{};
  request.SearchRegime = options.SearchRegime;
  request.Typed = options.Pattern.c_str();
  request.PatternLength = static_cast<int32_t>(options.Pattern.size());
  for (int32_t k = 0; k < request.PatternLength; ++k) {
    const auto byte = static_cast<uint8_t>(options.Pattern[static_cast<size_t>(k)]);
    // The line regimes compare lowercased; the exact one takes the bytes as they are.
    request.Pattern[k] =
        options.SearchRegime != Regime::Exact && byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte + 32) : byte;
  }
  request.Bound = options.Bound;
  request.MasterBufferSize = options.BufferKilobytes;
  session.CountSink = -1;
  if (options.Output != GrepOutput::Lines) {
    session.CountSink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (session.CountSink < 0) {
      Say("/dev/null: %s", std::strerror(errno));
      std::exit(kTroubleExit);
    }
  }
  PrepareInputs(request, Run.Inputs);
  // A fuzzy line of 127 bytes before a bare line feed stops a Wispmark run; here it is passed
  // over, as the longer lines are.
  if (options.SearchRegime == Regime::Fuzzy) Run.Inputs.XgramLimit = kFuzzyLineLimit + 1;
  session.Stop.store(0, std::memory_order_relaxed);
}

FileResult SearchFile(GrepSession& session, const char* operand, const char* shown) {
  FileResult result{0, 0, false, false};
  GrepSource source;
  if (!OpenGrepSource(operand, session.Threads, &session.Stop, source)) {
    Say("%s: %s", shown, source.Reason != nullptr ? source.Reason : std::strerror(source.Error));
    result.Failed = true;
    return result;
  }
  if (session.OutputRegular && source.Regular && source.Device == session.OutputDevice &&
      source.Inode == session.OutputInode) {
    Say("%s: input file is also the output", shown);
    CloseGrepSource(source);
    result.Failed = true;
    return result;
  }
  result.Searched = true;
  int64_t kilobytes = session.Options->BufferKilobytes;
  RingStop stop = SearchText(session, source.Text, shown, kilobytes, result);
  // A regular file goes on behind a line too long for the fill with fills eight times larger,
  // from that line on: the lines before it are written, and grep finds lines of any length.
  uint64_t searched = 0;
  while (stop.Why == StopReason::LongLine && source.Text.Order == SourceOrder::RandomAccess &&
         kilobytes < kLargestRetryKilobytes) {
    searched += stop.At;
    kilobytes = std::min(kilobytes * 8, kLargestRetryKilobytes);
    Behind = TextBehind{source.Text, searched};
    stop = SearchText(session, BehindSource(Behind), shown, kilobytes, result);
  }
  if (stop.Why != StopReason::None) stop.At += searched;  // a retry's are behind its start
  result.Failed = SayStop(stop, shown);
  CloseGrepSource(source);
  return result;
}

}  // namespace wispmark
