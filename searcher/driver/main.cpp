// Wispmark: searches one large text file line by line for one string (exact, wildcards or
// fuzzy) and writes every matching line to Wispmark.txt.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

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

// Measured with other programs holding cores: a short run is 15 to 25 % slower, and burns half
// as much processor time again, when the runtime's threads spin in its barriers. The runtime
// reads its wait policy only when it starts, so set it and start once more; a policy given by
// the user stays as it is, and whatever fails leaves the run going as it is.
void PreferSleepingThreads(char** argumentVector) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  // Started through the dynamic loader (no interpreter of its own): /proc/self/exe is the
  // loader, which would take the string for the program to run.
  if (getauxval(AT_BASE) == 0) return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  // By its own path, so that the process keeps its name, if that path is still this program;
  // else (a deleted or replaced file) through the kernel's link to the running file.
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  struct stat running, named;
  if (length > 0 && stat("/proc/self/exe", &running) == 0) {
    path[length] = '\0';
    if (stat(path, &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino)
      execv(path, argumentVector);
  }
  execv("/proc/self/exe", argumentVector);
  unsetenv("OMP_WAIT_POLICY");
}

// A closed descriptor 0, 1 or 2 would be given to the next file opened, and Wispmark.txt
// would then receive the console lines: hold them on /dev/null before anything is opened.
void HoldStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor, which is this one: the lower ones are open by now.
    const int held = open("/dev/null", O_RDWR);
    if (held < 0) return;
    if (held != descriptor) {
      dup2(held, descriptor);
      close(held);
    }
  }
}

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
