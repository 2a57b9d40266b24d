#include "searcher/scan/line_loop.h"

#include <emmintrin.h>

#include <cstring>

namespace wispmark {

namespace {

// Bit i set where block[i] is a line feed, for the 64 bytes at block.
inline uint64_t LineFeedMask(const uint8_t* block) {
  const __m128i lineFeed = _mm_set1_epi8('\n');
  uint64_t mask = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed))))
            << (16 * part);
  }
  return mask;
}

struct LineCounts {
  uint64_t Total = 0, Checked = 0, Dumped = 0;
};

// The end-of-line step for the n bytes before a line feed. Anything but None stops the scan at
// this line, which then counts for nothing.
inline ScanStop EndOfLine(const ScanInputs& inputs, ScanState& state, LineCounts& counts, const uint8_t* line,
                          int64_t bytes) {
  if (bytes == 0 || bytes >= inputs.XgramLimit) {
    ++counts.Total;
    return ScanStop::None;
  }
  int32_t n = static_cast<int32_t>(bytes);
  if (line[n - 1] == '\r') --n;
  if (inputs.SearchRegime == Regime::Wildcards) {
    if (MatchWildcardProgram(inputs.Wildcards, line, n) &&
        !AppendDumpLine(inputs.Form, state.Dump, counts.Dumped, line, static_cast<int32_t>(bytes), true))
      return ScanStop::BufferFull;
    ++counts.Total;
    ++counts.Checked;
    return ScanStop::None;
  }
  if (n > kFuzzyLineLimit) return ScanStop::OverlongFuzzyLine;
  // Checking the line again after a full buffer gives the same outcome: the kept rows are exact.
  const FuzzyOutcome outcome = FuzzyCheck(inputs.Fuzzy, state.Fuzzy, line, n);
  if (outcome.Within &&
      !AppendDumpLine(inputs.Form, state.Dump, counts.Dumped, line, static_cast<int32_t>(bytes), false))
    return ScanStop::BufferFull;
  ++counts.Total;
  counts.Checked += outcome.Checked;
  return ScanStop::None;
}

}  // namespace

ScanEnd ScanLines(const ScanInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, ScanState& state) {
  RestartFuzzyState(state.Fuzzy);
  if (first > last) return {ScanStop::None, 0};
  // Counted locally: the threads' counters sit close together and are written by many threads.
  LineCounts counts;
  const uint8_t* lineStart = buffer + first;
  const uint8_t* block = lineStart;
  const uint8_t* const end = buffer + last + 1;
  ScanStop stop = ScanStop::None;
  // Line feeds found 64 bytes at a time: short lines cost no call each.
  for (; stop == ScanStop::None && end - block >= 64; block += 64) {
    for (uint64_t mask = LineFeedMask(block); mask != 0; mask &= mask - 1) {
      const uint8_t* lineFeed = block + __builtin_ctzll(mask);
      stop = EndOfLine(inputs, state, counts, lineStart, lineFeed - lineStart);
      if (stop != ScanStop::None) break;
      lineStart = lineFeed + 1;
    }
  }
  while (stop == ScanStop::None && lineStart < end) {
    const auto* lineFeed =
        static_cast<const uint8_t*>(std::memchr(lineStart, '\n', static_cast<size_t>(end - lineStart)));
    // A range that does not end with a line feed (the final fill's) ends with a line all the same.
    const uint8_t* lineEnd = lineFeed ? lineFeed : end;
    stop = EndOfLine(inputs, state, counts, lineStart, lineEnd - lineStart);
    if (stop == ScanStop::None) lineStart = lineEnd + 1;
  }
  state.TotalXgrams += counts.Total;
  state.CheckedXgrams += counts.Checked;
  state.DumpedXgrams += counts.Dumped;
  return {stop, static_cast<int32_t>(lineStart - buffer)};
}

}  // namespace wispmark
