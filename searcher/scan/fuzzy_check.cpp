#include "searcher/scan/fuzzy_check.h"

void SetLevenshteinBorders(FuzzyPortionState&) {}
void RestartFuzzyState(FuzzyPortionState&) {}
FuzzyOutcome FuzzyCheck(const FuzzyString&, FuzzyPortionState&, const uint8_t*, int32_t) { return {false, false}; }
