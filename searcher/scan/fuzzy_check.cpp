#include "searcher/scan/fuzzy_check.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace wispmark {

namespace {

constexpr int kWindowFront = 16;  // StringWindow[kWindowFront + j] is the string's byte j

uint64_t LoadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

template <typename Part>
uint64_t LoadPart(const uint8_t* bytes) {
  Part part;
  std::memcpy(&part, bytes, sizeof part);
  return part;
}

// bytes[begin..end-1] in the low bytes of a word, the rest zero; begin is a multiple of 8 and
// 0 < end - begin < 8. Reads nothing at or after end: overlapping loads that end there.
uint64_t LoadWordTail(const uint8_t* bytes, int32_t begin, int32_t end) {
  const int32_t count = end - begin;
  if (end >= 8) return LoadWord(bytes + end - 8) >> (8 * (8 - count));
  // Here begin is 0. The two halves overlap on equal bytes, so or-ing them is exact.
  if (count >= 4) return LoadPart<uint32_t>(bytes) | LoadPart<uint32_t>(bytes + count - 4) << (8 * (count - 4));
  if (count >= 2) return LoadPart<uint16_t>(bytes) | LoadPart<uint16_t>(bytes + count - 2) << (8 * (count - 2));
  return bytes[0];
}

// PreviousXgram is written and read only in whole words at multiples of 8, so that each read of
// the next line's prefix comparison is forwarded from one earlier write instead of stalling.

// Number of equal leading bytes of line[0..n-1] and previous, at most limit (<= n).
int32_t SharedPrefixLength(const uint8_t* line, int32_t n, const uint8_t* previous, int32_t limit) {
  int32_t k = 0;
  for (; k + 8 <= limit; k += 8) {
    const uint64_t difference = LoadWord(line + k) ^ LoadWord(previous + k);
    if (difference != 0) return k + (__builtin_ctzll(difference) >> 3);
  }
  if (k == limit) return limit;
  const uint64_t lineWord = k + 8 <= n ? LoadWord(line + k) : LoadWordTail(line, k, n);
  const uint64_t inReach = ~uint64_t{0} >> (8 * (8 - (limit - k)));
  const uint64_t difference = (lineWord ^ LoadWord(previous + k)) & inReach;
  return difference == 0 ? limit : k + (__builtin_ctzll(difference) >> 3);
}

// Copies line[begin..n-1] into previous; the bytes before begin are equal already. The bytes from
// n up to the next multiple of 8 become zero.
void CopyLineTail(uint8_t* previous, const uint8_t* line, int32_t begin, int32_t n) {
  if (begin == n) return;
  int32_t k = begin & ~7;
  for (; k + 8 <= n; k += 8) std::memcpy(previous + k, line + k, 8);
  if (k == n) return;
  const uint64_t word = LoadWordTail(line, k, n);
  std::memcpy(previous + k, &word, 8);
}

void CopyStringIn(const FuzzyString& string, FuzzyScanState& state) {
  std::memset(state.StringWindow, 0, sizeof state.StringWindow);
  if (string.Length > 0) std::memcpy(state.StringWindow + kWindowFront, string.Bytes, string.Length);
  if (string.Bound <= kWidestBandBound) {
    const int32_t bound = static_cast<int32_t>(string.Bound);
    for (int32_t lane = 0; lane < 16; ++lane) {
      const int32_t column = lane - bound;  // M[0][j] = |j|, the border continued left of column 0
      state.BandRows[0][lane] = static_cast<uint8_t>(255 - (column < 0 ? -column : column));
    }
  }
  state.StringCopied = true;
}

// One band row from the one above. Cells are stored as 255 - value, so min becomes max, +k
// becomes a saturating -k, and the zero bytes that the shifts bring in stand for "out of reach".
// The horizontal term M[i][j-1] + 1 is a running minimum along the row, done in ScanSteps doubling
// steps over the diagonal terms alone: steps covering `bound` lanes suffice, since from farther
// left it adds more than the bound. The vertical term M[i-1][j] + 1 joins after the running
// minimum: cells of a row differ by at most one from their neighbours, so running it along the
// row would never lower a cell that can still be within the bound.
template <int scanSteps>
__m128i NextBandRow(__m128i above, __m128i window, uint8_t lineByte) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i mismatch = _mm_add_epi8(_mm_cmpeq_epi8(window, _mm_set1_epi8(static_cast<char>(lineByte))), one);
  __m128i row = _mm_subs_epu8(above, mismatch);
  if constexpr (scanSteps >= 1) row = _mm_max_epu8(row, _mm_subs_epu8(_mm_slli_si128(row, 1), one));
  if constexpr (scanSteps >= 2) row = _mm_max_epu8(row, _mm_subs_epu8(_mm_slli_si128(row, 2), _mm_set1_epi8(2)));
  if constexpr (scanSteps >= 3) row = _mm_max_epu8(row, _mm_subs_epu8(_mm_slli_si128(row, 4), _mm_set1_epi8(4)));
  return _mm_max_epu8(row, _mm_subs_epu8(_mm_srli_si128(above, 1), one));
}

// Band rows for bounds 0..7. The lane of diagonal P - n is the same in every row: its cell at row n
// is M[n][P], and since values never fall along a diagonal, any row where it exceeds the bound
// already decides the line (a stronger cut-off than the last column less the remaining rows).
template <int scanSteps>
bool WithinBand(FuzzyScanState& state, const uint8_t* line, int32_t n, int32_t stringLength, int32_t bound) {
  const int32_t lane = stringLength - n + bound;
  // A stored byte of at most 254 - bound holds a value above the bound.
  const __m128i outOfReachAt = _mm_set1_epi8(static_cast<char>(254 - bound));
  const auto outOfReach = [&](__m128i row) {
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(row, outOfReachAt), _mm_setzero_si128())) >> lane) & 1;
  };
  const int32_t validRow = state.FirstStaleRow - 1;
  __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(state.BandRows[validRow]));
  if (outOfReach(row)) return false;
  for (int32_t i = validRow + 1; i <= n; ++i) {
    const __m128i window =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.StringWindow + kWindowFront + i - bound - 1));
    row = NextBandRow<scanSteps>(row, window, line[i - 1]);
    _mm_store_si128(reinterpret_cast<__m128i*>(state.BandRows[i]), row);
    if (outOfReach(row)) {
      state.FirstStaleRow = i + 1;  // row i itself is complete and stays valid
      return false;
    }
  }
  state.FirstStaleRow = n + 1;
  return true;
}

// Whole rows of the matrix for bounds 8..125: the Wagner-Fischer recurrence as it stands, with the
// diagonal cut-off of the band and the last-column one.
bool WithinMatrix(FuzzyScanState& state, const uint8_t* line, int32_t n, int32_t stringLength, int32_t bound) {
  const uint8_t* string = state.StringWindow + kWindowFront;
  const auto outOfReach = [&](int32_t i) {
    const int32_t* cells = state.LevenshteinMatrix[i];
    const int32_t diagonalColumn = i + stringLength - n;
    if (diagonalColumn >= 0 && cells[diagonalColumn] > bound) return true;
    // Each of the n - i remaining rows lowers the last column by at most one.
    return cells[stringLength] - (n - i) > bound;
  };
  const int32_t validRow = state.FirstStaleRow - 1;
  if (outOfReach(validRow)) return false;
  if (validRow == n) return true;
  for (int32_t i = validRow + 1; i <= n; ++i) {
    const int32_t* above = state.LevenshteinMatrix[i - 1];
    int32_t* cells = state.LevenshteinMatrix[i];
    const uint8_t lineByte = line[i - 1];
    int32_t left = cells[0];
    for (int32_t j = 1; j <= stringLength; ++j) {
      // On equal bytes the diagonal never exceeds the other two plus one, so one min covers both cases.
      const int32_t value = std::min(above[j - 1] + (string[j - 1] != lineByte ? 1 : 0), std::min(above[j], left) + 1);
      cells[j] = value;
      left = value;
    }
    if (outOfReach(i)) {
      state.FirstStaleRow = i + 1;
      return false;
    }
  }
  state.FirstStaleRow = n + 1;
  return true;
}

}  // namespace

bool CheckedLineWithin(const FuzzyString& string, FuzzyScanState& state, const uint8_t* line, int32_t n) {
  const int32_t stringLength = string.Length;
  if (!state.StringCopied) CopyStringIn(string, state);

  const int32_t shared = SharedPrefixLength(line, n, state.PreviousXgram, std::min(n, state.PreviousLength));
  state.FirstStaleRow = std::min(state.FirstStaleRow, shared + 1);

  bool within;
  if (string.Bound >= static_cast<uint32_t>(std::max(n, stringLength))) {
    within = true;  // no alignment costs more than the longer of the two
  } else {
    const int32_t bound = static_cast<int32_t>(string.Bound);
#ifdef WISPMARK_MATRIX_FUZZY_CHECK  // a test build: whole matrix rows for every bound
    within = WithinMatrix(state, line, n, stringLength, bound);
#else
    switch (bound) {
      case 0:
        within = WithinBand<0>(state, line, n, stringLength, bound);
        break;
      case 1:
        within = WithinBand<1>(state, line, n, stringLength, bound);
        break;
      case 2:
      case 3:
        within = WithinBand<2>(state, line, n, stringLength, bound);
        break;
      case 4:
      case 5:
      case 6:
      case 7:
        within = WithinBand<3>(state, line, n, stringLength, bound);
        break;
      default:
        within = WithinMatrix(state, line, n, stringLength, bound);
        break;
    }
#endif
  }

  CopyLineTail(state.PreviousXgram, line, shared, n);
  state.PreviousLength = n;
  return within;
}

void SetLevenshteinBorders(FuzzyScanState& state) {
  for (int32_t i = 0; i < kLevenshteinSide; ++i) {
    state.LevenshteinMatrix[0][i] = i;
    state.LevenshteinMatrix[i][0] = i;
  }
}

void RestartFuzzyState(FuzzyScanState& state) {
  std::memset(state.PreviousXgram, 0, sizeof state.PreviousXgram);
  state.PreviousLength = 0;
  state.FirstStaleRow = 1;
  state.StringCopied = false;
}

}  // namespace wispmark
