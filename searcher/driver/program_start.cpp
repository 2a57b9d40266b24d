#include "searcher/driver/program_start.h"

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

namespace wispmark {

std::atomic<int> Interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

namespace {

void NoteInterrupt(int signal) {
  int none = 0;
  Interrupt.compare_exchange_strong(none, signal, std::memory_order_relaxed);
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
// the dump's write fail with EFBIG, which ends the run as any failed write does; before MPI_Init,
// whose shared-memory files the limit binds too.
void IgnoreConsoleAndFileSizeSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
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

// Measured with other programs holding cores: a short run is 15 to 25 % slower, and burns half
// as much processor time again, when the runtime's threads spin in its barriers; more still with
// several processes of Wispmark-mpi on one machine. A policy given by the user stays as it is.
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

}  // namespace

void StartProgram(char** argumentVector) {
  HoldStandardDescriptors();
  IgnoreConsoleAndFileSizeSignals();
  StopBeforeTheProcessorTimeLimit();
  PreferSleepingThreads(argumentVector);
}

void CatchStopSignals() {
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

}  // namespace wispmark
