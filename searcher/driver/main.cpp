// Wispmark: searches one large text file line by line for one string (exact, wildcards or
// fuzzy) and writes every matching line to Wispmark.txt.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "searcher/driver/process_start.h"
#include "searcher/driver/search_run.h"

namespace wispmark {
namespace {

// Static: it holds the scan states' Levenshtein matrices and the ring's records.
SearchRun Run;

// Set by the signal handler (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU), read by the ring's
// writer, which ends the dump after the lines it has; then the run dies by that signal.
std::atomic<int> Interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

void NoteInterrupt(int signal) { Interrupt.store(signal, std::memory_order_relaxed); }

// The console is not the output: a closed pipe (`| head`) or terminal must not end the search,
// so its write errors are left to stdio, which drops them. A file-size limit (`ulimit -f`) makes
// the dump's write fail with EFBIG, which ends the run as any failed write does.
void IgnoreConsoleAndFileSizeSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

// A hang-up (the terminal or the session closes), a quit, a processor-time limit, Ctrl-C and kill
// all stop the run with whole lines, then end it by that signal. A hang-up the caller ignores
// (nohup) stays ignored: the search is meant to outlive the session.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) {
    struct sigaction previous {};
    if (signal == SIGHUP && sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

// `ulimit -t` sets both limits of processor time, and at the hard one the kernel sends SIGKILL
// along with SIGXCPU: a soft limit somewhat below it sends SIGXCPU alone first, so that the run
// stops with whole lines. The team spends up to one second of processor time per thread each
// second, hence a margin of one second plus a quarter per processor. A soft limit of the user's own
// stays.
void StopBeforeTheProcessorTimeLimit() {
  struct rlimit processorTime;
  if (getrlimit(RLIMIT_CPU, &processorTime) != 0 || processorTime.rlim_max == RLIM_INFINITY ||
      processorTime.rlim_cur != processorTime.rlim_max || processorTime.rlim_max < 2)
    return;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  const rlim_t margin =
      std::min<rlim_t>(1 + static_cast<rlim_t>(std::max(processors, 1L)) / 4, processorTime.rlim_max / 2);
  processorTime.rlim_cur = processorTime.rlim_max - margin;
  setrlimit(RLIMIT_CPU, &processorTime);
}

}  // namespace

int Main(int argumentCount, char** argumentVector) {
  HoldStandardDescriptors();
  IgnoreConsoleAndFileSizeSignals();
  PreferSleepingThreads(argumentVector);
  SetUpSearch(argumentCount, argumentVector, Run);
  CatchInterrupts();
  StopBeforeTheProcessorTimeLimit();
  StreamTextualFile(Run, Interrupt);
  PrintRunReport(Run);
  return EXIT_SUCCESS;
}

}  // namespace wispmark

int main(int argumentCount, char** argumentVector) { return wispmark::Main(argumentCount, argumentVector); }
