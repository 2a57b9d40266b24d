// The exact kernel's skip tables, built once per run from the search string (2 to 126 bytes,
// as typed) before any search starts, and only read afterwards by every thread.
#pragma once

#include <cstdint>

namespace wispmark {

struct SkipTablesRecord {
  int32_t LastByteShift[256];   // m-1-k for the rightmost k in 0..m-2 holding the byte; m if none
  int32_t NextByteShift[256];   // m-k for the rightmost k in 0..m-1 holding the byte; m+1 if none
  uint8_t PairPosition[65536];  // [first + 256*second]: rightmost k in 0..m-2 of that pair; m-1 if none
};

// Process-wide; written only by BuildSkipTables.
extern SkipTablesRecord SkipTables;

void BuildSkipTables(const uint8_t* pattern, int32_t m);

}  // namespace wispmark
