// The command line read into a search request. Pure: no output, no exit; a refusal is returned
// as its message and exit code, and the caller prints it where the console order puts it.
#pragma once

#include <cstdint>

#include "searcher/scan/scan_records.h"

namespace wispmark {

inline constexpr int32_t kMaximumMasterBufferSize = 2097151;  // KB; MasterBufferBytes + 65 fits int32

struct Refusal {
  const char* Message;  // nullptr: none
  int ExitCode;
};

struct SearchRequest {
  bool ShowUsage;  // a wrong parameter count: the usage text and the speed probe
  Regime SearchRegime;
  const char* Typed;  // the string as typed
  int32_t PatternLength;
  uint8_t Pattern[128];  // lowercased, or as typed in the exact regime; NUL-terminated
  int32_t Bound;         // AtMostLevenshteinDistance as given
  const char* TextualFileName;
  int64_t MasterBufferSize;  // KB, as given
  Refusal StringRefusal;     // printed before the OpenMP lines
  Refusal SizeRefusal;       // printed after them, before anything is allocated
};

[[nodiscard]] SearchRequest ParseCommandLine(int argumentCount, char** argumentVector);

}  // namespace wispmark
