// Wispmark: searches one large text file line by line for one string (exact, wildcards or
// fuzzy) and writes every matching line to Wispmark.txt.
#include <csignal>
#include <cstdlib>

#include "searcher/driver/search_run.h"

namespace {

// Static: it holds the scan states' Levenshtein matrices and the ring's records.
SearchRun Run;

// Set by SIGINT or SIGTERM; the writer ends the dump after the lines it has, then the run stops.
std::atomic<int> Interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

void NoteInterrupt(int signal) { Interrupt.store(signal, std::memory_order_relaxed); }

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argumentCount, char** argumentVector) {
  SetUpSearch(argumentCount, argumentVector, Run);
  CatchInterrupts();
  StreamTextualFile(Run, Interrupt);
  PrintRunReport(Run);
  return EXIT_SUCCESS;
}
