// The fuzzy regime's per-line check: is the line's Levenshtein distance to the string as typed
// at most the bound? Case-sensitive, bytes compared as unsigned values. Reuses the matrix rows of
// the prefix the line shares with the previous checked line, and stops a line at the first row
// from which the bound is out of reach. No allocation; the state belongs to one portion (one thread).
#pragma once

#include <cstdint>

inline constexpr int LevenshteinSide = 127;  // rows and columns 0..126

struct FuzzyString {
  const uint8_t* Bytes;  // the string exactly as typed
  int32_t Length;        // 0 to 126
  uint32_t Bound;        // AtMostLevenshteinDistance taken as unsigned: a negative bound is no bound
};

struct FuzzyPortionState {
  uint8_t PreviousXgram[128];  // the last line that went through the matrix
  int32_t PreviousLength;      // its length; 0 after a restart
  int32_t FirstStaleRow;       // rows 1..FirstStaleRow-1 hold valid rows for PreviousXgram's prefix
  int32_t LevenshteinMatrix[LevenshteinSide][LevenshteinSide];
};

struct FuzzyOutcome {
  bool Checked;  // passed the length filter (counted in CheckedXgrams)
  bool Within;   // distance <= bound: the line is dumped
};

// Writes row 0 and column 0 (values 0..126); done once per state, the check never writes them.
void SetLevenshteinBorders(FuzzyPortionState& state);

// Start of a portion scan: no previous line, FirstStaleRow = 1.
void RestartFuzzyState(FuzzyPortionState& state);

// line[0..n-1], 0 < n <= 126, any bytes (NUL included). The caller handles lines of 127 bytes.
[[nodiscard]] FuzzyOutcome FuzzyCheck(const FuzzyString& string, FuzzyPortionState& state, const uint8_t* line,
                                      int32_t n);
