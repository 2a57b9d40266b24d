// Wispmark: searches one large text file line by line for one string (exact, wildcards or
// fuzzy) and writes every matching line to Wispmark.txt.
#include <unistd.h>

#include <climits>

#include <cstdlib>

#include "searcher/driver/search_run.h"

namespace {

// Static: it holds the final fill's Levenshtein matrix.
SearchRun Run;

// Spinning OpenMP threads burn their cores while they wait; when any other program holds a core,
// a team as large as the machine spends more time spinning than scanning (ten times slower,
// measured with one parallel region per fill).
// The runtime reads its wait policy only at start-up, so set it and start once more. A policy
// given by the user stays as it is.
void PreferSleepingThreads(char** argumentVector) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  // The program's own path, so that the process keeps its name (not "exe") in ps and top.
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
  execv(path, argumentVector);  // returns only when it fails; then go on as we are
}

}  // namespace

int main(int argumentCount, char** argumentVector) {
  PreferSleepingThreads(argumentVector);
  SetUpSearch(argumentCount, argumentVector, Run);
  StreamTextualFile(Run);
  PrintRunReport(Run);
  return EXIT_SUCCESS;
}
