#include "searcher/kernels/exact_kernel.h"

#include <cstddef>
#include <cstring>

#include "searcher/kernels/skip_tables.h"

// WISPMARK_SCALAR_KERNEL leaves out the vector candidate filter, so that the tests can check each
// path's own scalar loop over whole haystacks; a build without SSE2 gets the same code.
#if defined(__SSE2__) && !defined(WISPMARK_SCALAR_KERNEL)
#define WISPMARK_VECTOR_FILTER 1
#include <emmintrin.h>
#endif

namespace wispmark {

namespace {

// Haystacks of this length or less take the path that reads no table.
constexpr size_t kShortHaystack = 960;

uint32_t Load32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

uint16_t Load16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The first four bytes as one unit, the rest in ascending order (m >= 4).
bool WindowMatches(const uint8_t* window, const uint8_t* pattern, size_t m) {
  return Load32(window) == Load32(pattern) && std::memcmp(window + 4, pattern + 4, m - 4) == 0;
}

// Jumps over windows that cannot match, since on text the paths' own shifts average only a few
// bytes: a window is a candidate only when its first byte is p[0] and its last byte p[m-1]. Tests
// 16 window starts per block, two blocks per step, and returns the first candidate at or after
// `from`, or the first window it could not test because that window's block would read past
// h[n-1]; the path's own loop tests every window from there on. Returns at most n - m + 1.
// Without vector support it returns `from`, and the paths run their scalar loops alone.
class CandidateFilter {
 public:
#if WISPMARK_VECTOR_FILTER
  CandidateFilter(const uint8_t* pattern, size_t m)
      : first_(_mm_set1_epi8(static_cast<char>(pattern[0]))),
        last_(_mm_set1_epi8(static_cast<char>(pattern[m - 1]))),
        last_offset_(m - 1) {}

  size_t Skip(const uint8_t* h, size_t n, size_t from) const {
    // A block at s reads h[s .. s+15] and h[s+m-1 .. s+m+14].
    const size_t block_reach = last_offset_ + 16;
    while (from + block_reach + 16 <= n) {
      const uint32_t low = BlockMask(h + from);
      const uint32_t high = BlockMask(h + from + 16);
      if ((low | high) != 0) return from + static_cast<size_t>(__builtin_ctz(low | (high << 16)));
      from += 32;
    }
    if (from + block_reach <= n) {
      const uint32_t mask = BlockMask(h + from);
      if (mask != 0) return from + static_cast<size_t>(__builtin_ctz(mask));
      from += 16;
    }
    return from;
  }

 private:
  uint32_t BlockMask(const uint8_t* at) const {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + last_offset_));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(first, first_), _mm_cmpeq_epi8(last, last_));
    return static_cast<uint32_t>(_mm_movemask_epi8(both));
  }

  __m128i first_;
  __m128i last_;
  size_t last_offset_;
#else
  CandidateFilter(const uint8_t*, size_t) {}
  size_t Skip(const uint8_t*, size_t, size_t from) const { return from; }
#endif
};

// Path 1, m = 2 or 3: whole-window compare, advance 1 or 2.
const uint8_t* ShortStringSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  const CandidateFilter filter(p, m);
  // For m = 3 the outer bytes are compared first, as one pair, before the middle one.
  const uint16_t outer = static_cast<uint16_t>(p[0] | p[m - 1] << 8);
  size_t s = 0;
  while (s + m <= n) {
    s = filter.Skip(h, n, s);
    if (s + m > n) break;
    if (m == 2) {
      if (h[s] == p[0] && h[s + 1] == p[1]) return h + s;
    } else if (static_cast<uint16_t>(h[s] | h[s + 2] << 8) == outer && h[s + 1] == p[1]) {
      return h + s;
    }
    s += h[s + 1] == p[0] ? 1 : 2;
  }
  return nullptr;
}

// Path 2, m >= 4 and n <= 960: first four bytes as one unit; the advance comes from the window's
// own bytes, so a short range pays for no table.
const uint8_t* ShortHaystackSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  const CandidateFilter filter(p, m);
  const uint32_t head = Load32(p);
  size_t s = 0;
  while (s + m <= n) {
    s = filter.Skip(h, n, s);
    if (s + m > n) break;
    size_t advance;
    if (Load32(h + s) == head) {
      size_t j = 1;
      while (j < m && h[s + j] == p[j]) ++j;
      if (j == m) return h + s;
      // Move to the first verified byte that could start an occurrence, else to the unequal one.
      advance = j;
      for (size_t t = 1; t < j; ++t) {
        if (h[s + t] == p[0]) {
          advance = t;
          break;
        }
      }
    } else {
      advance = h[s + 1] == p[0] ? 1 : h[s + 2] == p[0] ? 2 : h[s + 3] == p[0] ? 3 : 4;
    }
    s += advance;
  }
  return nullptr;
}

// The walk of paths 3 and 4: skip to a candidate, then `advance(i)` tests the window at i and
// gives the path's own shift, or 0 when the window matches. The walk stops before the last
// window, since both advances read the byte past the window, and tests that window on its own.
template <typename Advance>
const uint8_t* TableWalk(const uint8_t* h, const uint8_t* p, size_t n, size_t m, Advance advance) {
  const CandidateFilter filter(p, m);
  const size_t last = n - m;
  size_t i = 0;
  while (i < last) {
    i = filter.Skip(h, n, i);
    if (i >= last) break;
    const size_t shift = advance(i);
    if (shift == 0) return h + i;
    i += shift;
  }
  return i == last && WindowMatches(h + last, p, m) ? h + last : nullptr;
}

// Path 3, 4 <= m <= 10 and n >= 961: advance by NextByteShift of the byte past the window.
const uint8_t* NextByteSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  return TableWalk(h, p, n, m, [&](size_t i) -> size_t {
    if (WindowMatches(h + i, p, m)) return 0;
    return static_cast<size_t>(SkipTables.NextByteShift[h[i + m]]);
  });
}

// Path 4, 11 <= m <= 126 and n >= 961: the pair that ends the window, looked up in PairPosition,
// either confirms a candidate or puts its rightmost occurrence in the string under that pair.
const uint8_t* PairSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  return TableWalk(h, p, n, m, [&](size_t i) -> size_t {
    const size_t v = SkipTables.PairPosition[Load16(h + i + m - 2)];
    if (v == m - 1) return m - 1;  // the pair does not occur in the string
    if (v != m - 2) return m - 2 - v;
    if (WindowMatches(h + i, p, m)) return 0;
    const size_t a = static_cast<size_t>(SkipTables.LastByteShift[h[i + m - 1]]);
    const size_t b = static_cast<size_t>(SkipTables.NextByteShift[h[i + m]]);
    return a < b ? b : a;
  });
}

}  // namespace

const uint8_t* Harpoon_Quadruplet_7Longstep(const uint8_t* haystack, const uint8_t* pattern, uint32_t n, uint32_t m) {
  // A string shorter than two bytes has no defined result; null keeps the kernel inside its range.
  if (m < 2 || m > n) return nullptr;
  if (m <= 3) return ShortStringSearch(haystack, pattern, n, m);
  if (n <= kShortHaystack) return ShortHaystackSearch(haystack, pattern, n, m);
  if (m <= 10) return NextByteSearch(haystack, pattern, n, m);
  return PairSearch(haystack, pattern, n, m);
}

}  // namespace wispmark
