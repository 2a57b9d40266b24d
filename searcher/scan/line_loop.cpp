#include "searcher/scan/line_loop.h"

#include <cstring>

void ScanLines(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, PortionState& state) {
  RestartFuzzyState(state.Fuzzy);
  if (first > last) return;
  // Counted locally: the portions' counters sit close together and are written by 16 threads.
  uint64_t total = 0, checked = 0, dumped = 0;
  const uint8_t* cursor = buffer + first;
  const uint8_t* const end = buffer + last + 1;
  const int32_t limit = inputs.XgramLimit;
  while (cursor < end) {
    const uint8_t* lineFeed = static_cast<const uint8_t*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
    if (lineFeed == nullptr) break;  // an unterminated last line is neither counted nor matched
    const uint8_t* line = cursor;
    int32_t n = static_cast<int32_t>(lineFeed - line);
    cursor = lineFeed + 1;
    ++total;
    if (n == 0 || n >= limit) continue;
    if (line[n - 1] == '\r') --n;
    if (inputs.ExactOrWildcards) {
      ++checked;
      if (MatchWildcardProgram(inputs.Wildcards, line, n))
        WriteDumpLine(inputs.Dump, state.Dump, dumped, line, n, true);
      continue;
    }
    if (n > FuzzyLineLimit) {
      state.Stop = ScanStop::OverlongFuzzyLine;
      break;
    }
    const FuzzyOutcome outcome = FuzzyCheck(inputs.Fuzzy, state.Fuzzy, line, n);
    checked += outcome.Checked;
    if (outcome.Within) WriteDumpLine(inputs.Dump, state.Dump, dumped, line, n, false);
  }
  state.TotalXgrams += total;
  state.CheckedXgrams += checked;
  state.DumpedXgrams += dumped;
}
