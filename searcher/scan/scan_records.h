// The records the scans work on. The driver fills ScanInputs once at set-up; afterwards every
// thread only reads it. Each ScanState belongs to one thread at a time, so none of it needs a lock.
#pragma once

#include <cstdint>

#include "searcher/kernels/wildcard_match.h"
#include "searcher/scan/dump_writer.h"
#include "searcher/scan/fuzzy_check.h"
#include "searcher/scan/line_limits.h"

namespace wispmark {

enum class Regime : uint8_t { Exact, Wildcards, Fuzzy };

struct ScanInputs {
  Regime SearchRegime;
  uint8_t Pattern[128];  // as typed in the exact regime, lowercased otherwise; NUL-terminated
  int32_t PatternLength;
  // Exact regime: how far past a range's last byte an occurrence that starts inside it may run.
  // Only a string that holds a line feed runs past its line, so it is 0 for every other string.
  int32_t LookaheadBytes;
  int32_t XgramLimit;         // line regimes: a line of 0 or at least this many bytes is passed over
  WildcardProgram Wildcards;  // compiled from Pattern in the wildcards regime
  FuzzyString Fuzzy;          // the string as typed and the bound, fuzzy regime
  DumpForm Form;
};

// Why a scan ended before the end of its range. At says where: the start of the line that the
// scan did not take.
enum class ScanStop : uint8_t {
  None,
  OverlongFuzzyLine,  // a fuzzy line of 127 bytes before a bare line feed: the run ends there
  BufferFull,         // the dump buffer cannot take the line at At: scan on from At after a flush
};

struct ScanEnd {
  ScanStop Stop;
  int32_t At;
};

// What one scanning thread carries from range to range: counters summed over the run, the dump
// buffer it appends to (lent to it for one range), and the fuzzy rows.
struct alignas(64) ScanState {
  uint64_t TotalXgrams;
  uint64_t CheckedXgrams;
  uint64_t DumpedXgrams;
  uint64_t PassedOverXgrams;  // exact regime: lines that hold the string but are too long to dump
  DumpBuffer Dump;
  FuzzyScanState Fuzzy;
};

}  // namespace wispmark
