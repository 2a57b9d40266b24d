#include "searcher/driver/team_start.h"

#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/grouped_decimal.h"
#include "searcher/driver/refusal.h"

namespace wispmark {

namespace {

// The runtime gives up on a team it cannot start with its own message and exit(1): said again
// in this program's words, after that message. The size of the team being started, 0 before and
// after; written and read by the main thread only (exit runs the handler on the calling thread).
int32_t StartingTeam = 0;

void SayTeamRefused() {
  common::GroupedDecimalBuffer count;
  if (StartingTeam != 0)
    std::printf("Wispmark: Can't start a team of %s threads.\n",
                common::GroupedDecimal(static_cast<uint64_t>(StartingTeam), count));
}

// The runtime lays out the start of a team on the starting thread's stack, about 128 bytes a
// thread (measured): beyond the stack's limit it dies by SIGSEGV. Twice that, in half the limit.
constexpr uint64_t kStackBytesPerThread = 256;

// The team's threads, started here by this program once, so that a team the system cannot give
// (too few processes allowed, too little address space for the stacks) is refused with the
// system's reason: each probe thread waits until all are started, then all end.
int ProbeTeam(int32_t threads) {
  std::atomic<bool> release{false};
  auto await = [](void* argument) -> void* {
    auto* flag = static_cast<std::atomic<bool>*>(argument);
    flag->wait(false, std::memory_order_acquire);
    return nullptr;
  };
  auto* started = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t) * static_cast<size_t>(threads)));
  if (started == nullptr) return ENOMEM;
  int error = 0;
  int32_t count = 0;
  while (count + 1 < threads && error == 0) {
    error = pthread_create(&started[count], nullptr, await, &release);
    if (error == 0) ++count;
  }
  release.store(true, std::memory_order_release);
  release.notify_all();
  for (int32_t k = 0; k < count; ++k) pthread_join(started[k], nullptr);
  std::free(started);
  return error;
}

// The team of the ring's parallel region, started before the dump is touched, so that a team
// that cannot start ends the run with the old dump as it was. The runtime keeps the threads for
// the next region of the same size, so the ring's region reuses them.
// The probe costs about as much again as the team's own start (some milliseconds), so it runs
// only where a limit of this process could well refuse the team: any limit of address space (the
// stacks), or a limit of processes (which does not bind root) set low on purpose, below the
// thousands that systems give by default. Elsewhere the runtime's own refusal remains, followed
// by this program's message.
constexpr rlim_t kLowProcessLimit = 4096;

bool LimitsCouldRefuseTheTeam(int32_t threads) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  return geteuid() != 0 && getrlimit(RLIMIT_NPROC, &limit) == 0 &&
         limit.rlim_cur < kLowProcessLimit + 2 * static_cast<rlim_t>(threads);
}

}  // namespace

void RefuseTeamBeyondTheStack(int32_t threads) {
  struct rlimit stack;
  common::GroupedDecimalBuffer count;
  if (threads > 1 && getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(threads) * kStackBytesPerThread > stack.rlim_cur / 2)
    Refuse(1, "Wispmark: Can't start a team of %s threads (its start needs more stack than `ulimit -s` allows).\n",
           common::GroupedDecimal(static_cast<uint64_t>(threads), count));
}

void StartTeam(int32_t threads) {
  if (threads <= 1) return;
  RefuseTeamBeyondTheStack(threads);
  common::GroupedDecimalBuffer count;
  if (const int error = LimitsCouldRefuseTheTeam(threads) ? ProbeTeam(threads) : 0)
    Refuse(1, "Wispmark: Can't start a team of %s threads (%s).\n",
           common::GroupedDecimal(static_cast<uint64_t>(threads), count), std::strerror(error));
  std::fflush(stdout);
  StartingTeam = threads;
  std::atexit(SayTeamRefused);
  // Something to do, or the compiler leaves the empty region out.
  std::atomic<int32_t> started{0};
#pragma omp parallel num_threads(threads) default(none) shared(started)
  started.fetch_add(1, std::memory_order_relaxed);
  StartingTeam = 0;
}

}  // namespace wispmark
