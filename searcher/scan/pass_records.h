// The records the scans work on. The driver fills PassInputs once at set-up; afterwards every
// thread only reads it. Each ScanState belongs to one thread at a time, so none of it needs a
// lock. PortionTable is the 16-way cut of a full fill.
#pragma once

#include <cstdint>

#include "searcher/kernels/wildcard_match.h"
#include "searcher/scan/dump_writer.h"
#include "searcher/scan/fuzzy_check.h"

inline constexpr int PortionCount = 16;  // HEXADECAD: every full fill is cut into 16 portions

inline constexpr int32_t ExactXgramLimit = 21167;  // exact regime: longer lines are passed over
inline constexpr int32_t FuzzyLineLimit = 126;     // the Levenshtein matrix holds lines up to this

struct PassInputs {
  uint8_t Pattern[128];  // as typed in the exact regime, lowercased otherwise; NUL-terminated
  int32_t PatternLength;
  bool ExactRegime;
  bool ExactOrWildcards;
  int32_t XgramLimit;  // line regimes: a line of 0 or at least this many bytes is passed over
  WildcardProgram Wildcards;  // compiled from Pattern in the wildcards regime
  FuzzyString Fuzzy;          // the string as typed and the bound, fuzzy regime
  DumpTarget Dump;
};

struct PortionTable {
  const uint8_t* MasterBuffer;
  int32_t PortionStart[PortionCount];  // first byte of portion k
  int32_t PortionEnd[PortionCount];    // last byte of portion k, a line feed; start > end: empty
};

// Why a scan stopped before the end of its range.
enum class ScanStop : uint8_t { None, OverlongFuzzyLine };

// What one scanning thread carries from range to range: counters summed over the run, the dump
// buffer of the range it scans (lent to it for that scan), and the fuzzy rows.
struct alignas(64) ScanState {
  uint64_t TotalXgrams;
  uint64_t CheckedXgrams;
  uint64_t DumpedXgrams;
  ScanStop Stop;
  DumpBuffer Dump;
  FuzzyPortionState Fuzzy;
};
