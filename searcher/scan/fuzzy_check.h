// The fuzzy regime's per-line check: is the line's Levenshtein distance to the string as typed
// at most the bound? Case-sensitive, bytes compared as unsigned values. Reuses the matrix rows of
// the prefix the line shares with the previous checked line, and stops a line at the first row
// from which the bound is out of reach. No allocation; the state belongs to one scanning thread at a time.
// Reads no byte outside line[0..n-1] and string.Bytes[0..Length-1].
//
// Bounds 0 to 7 keep only the diagonal band |i - j| <= bound of each row, one byte per cell in
// one SSE2 register; larger bounds fill whole rows of LevenshteinMatrix. Either way a row depends
// only on the line's first i bytes, the string and the bound, which is what makes the reuse exact.
#pragma once

#include <cstdint>

namespace wispmark {

inline constexpr int kLevenshteinSide = 127;  // rows and columns 0..126

// The widest bound whose band (2 x bound + 1 cells) fits one 16-byte register.
inline constexpr uint32_t kWidestBandBound = 7;

struct FuzzyString {
  const uint8_t* Bytes;  // the string exactly as typed
  int32_t Length;        // 0 to 126
  uint32_t Bound;        // AtMostLevenshteinDistance taken as unsigned: a negative bound is no bound
};

struct FuzzyScanState {
  uint8_t PreviousXgram[128];  // the last line that went through the matrix; no NUL, see PreviousLength
  int32_t PreviousLength;      // its length; 0 after a restart
  int32_t FirstStaleRow;       // rows 1..FirstStaleRow-1 (band or matrix) are valid for PreviousXgram
  int32_t LevenshteinMatrix[kLevenshteinSide][kLevenshteinSide];

  // Band rows for bounds up to kWidestBandBound: lane t of row i is cell M[i][i - bound + t],
  // stored as 255 - value so that the byte shifts' zero fill reads as "far out of reach".
  // Row 0 is written when the state meets its string; cells left of column 0 continue the
  // border as M[i][j] = i - j.
  alignas(16) uint8_t BandRows[kLevenshteinSide][16];
  // The string with 16 spare bytes on either side, so that a row's window of string bytes is one
  // unaligned 16-byte load for every row.
  alignas(16) uint8_t StringWindow[16 + 128 + 16];
  bool StringCopied;  // false after a restart: the next check copies its string in
};

struct FuzzyOutcome {
  bool Checked;  // passed the length filter (counted in CheckedXgrams)
  bool Within;   // distance <= bound: the line is dumped
};

// Writes row 0 and column 0 (values 0..126); done once per state, the check never writes them.
void SetLevenshteinBorders(FuzzyScanState& state);

// Start of a range scan: no previous line, FirstStaleRow = 1. Every check until the next restart
// must pass the same string (same bytes, length and bound): the kept rows belong to it.
void RestartFuzzyState(FuzzyScanState& state);

// The check of a line that passed the length filter; see FuzzyCheck.
[[nodiscard]] bool CheckedLineWithin(const FuzzyString& string, FuzzyScanState& state, const uint8_t* line, int32_t n);

// line[0..n-1], 0 < n <= 126, any bytes (NUL included). The caller handles lines of 127 bytes.
// Inline: most lines end at the length filter, which then costs no more than a compare.
[[nodiscard]] inline FuzzyOutcome FuzzyCheck(const FuzzyString& string, FuzzyScanState& state, const uint8_t* line,
                                             int32_t n) {
  const int32_t gap = string.Length > n ? string.Length - n : n - string.Length;
  if (static_cast<uint32_t>(gap) > string.Bound) return {false, false};
  return {true, CheckedLineWithin(string, state, line, n)};
}

}  // namespace wispmark
