// Wispmark: searches one large text file line by line for one string (exact, wildcards or
// fuzzy) and writes every matching line to Wispmark.txt.
#include <cstdlib>

#include "searcher/driver/search_run.h"

namespace {
// Static: the 17 portion states hold their Levenshtein matrices.
SearchRun Run;
}  // namespace

int main(int argumentCount, char** argumentVector) {
  SetUpSearch(argumentCount, argumentVector, Run);
  StreamTextualFile(Run);
  PrintRunReport(Run);
  return EXIT_SUCCESS;
}
