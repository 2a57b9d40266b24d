#include "searcher/kernels/skip_tables.h"

#include <cstring>

namespace wispmark {

SkipTablesRecord SkipTables;

void BuildSkipTables(const uint8_t* pattern, int32_t m) {
  for (int32_t x = 0; x < 256; ++x) {
    SkipTables.LastByteShift[x] = m;
    SkipTables.NextByteShift[x] = m + 1;
  }
  // Each loop runs upward so that a later occurrence overwrites an earlier one: every entry ends
  // up describing the rightmost occurrence, which keeps each shift from passing a match.
  for (int32_t k = 0; k <= m - 2; ++k) SkipTables.LastByteShift[pattern[k]] = m - 1 - k;
  for (int32_t k = 0; k <= m - 1; ++k) SkipTables.NextByteShift[pattern[k]] = m - k;

  std::memset(SkipTables.PairPosition, m - 1, sizeof SkipTables.PairPosition);
  for (int32_t k = 0; k <= m - 2; ++k) {
    SkipTables.PairPosition[pattern[k] + 256 * pattern[k + 1]] = static_cast<uint8_t>(k);
  }
}

}  // namespace wispmark
