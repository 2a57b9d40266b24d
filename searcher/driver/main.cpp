// Wispmark: searches one large text file line by line for one string (exact, wildcards or
// fuzzy) and writes every matching line to Wispmark.txt.
#include <cstdlib>

#include "searcher/driver/program_start.h"
#include "searcher/driver/search_run.h"

namespace wispmark {
namespace {

// Static: it holds the scan states' Levenshtein matrices and the ring's records.
SearchRun Run;

}  // namespace

int Main(int argumentCount, char** argumentVector) {
  StartProgram(argumentVector);
  SetUpSearch(argumentCount, argumentVector, Run);
  CatchStopSignals();
  StreamTextualFile(Run, Interrupt);
  PrintRunReport(Run);
  return EXIT_SUCCESS;
}

}  // namespace wispmark

int main(int argumentCount, char** argumentVector) { return wispmark::Main(argumentCount, argumentVector); }
