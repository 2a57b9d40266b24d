#include "searcher/kernels/exact_kernel.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "searcher/kernels/skip_tables.h"

// WISPMARK_SCALAR_KERNEL makes the kernel run without a candidate filter, so that the tests can
// check each path's own scalar loop over whole haystacks; a build without SSE2 does the same.
#if defined(__SSE2__)
#define WISPMARK_VECTOR_FILTER 1
#include <immintrin.h>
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

// How often each byte value stands in English text (letters, blanks, punctuation, line ends),
// per 100,000 bytes, rounded; other ASCII and bytes above 0x7F are rare. Only the order matters:
// the filter tests the string's two rarest bytes, so that few windows pass it.
constexpr std::array<uint16_t, 256> kEnglishByteFrequency = [] {
  std::array<uint16_t, 256> table{};
  for (auto& frequency : table) frequency = 2;
  for (int byte = 0x21; byte < 0x7F; ++byte) table[byte] = 8;
  const char* const letters = "etaoinshrdlcumwfgypbvkjxqz";
  const uint16_t lower[] = {9000, 6500, 6000, 6000, 5600, 5600, 5000, 4500, 4600, 3200, 3000, 2300, 2200,
                            1900, 1500, 1700, 1500, 1400, 1500, 1100, 800,  600,  100,  150,  80,   60};
  for (int k = 0; k < 26; ++k) {
    table[static_cast<uint8_t>(letters[k])] = lower[k];
    table[static_cast<uint8_t>(letters[k] - 'a' + 'A')] = static_cast<uint16_t>(lower[k] / 15 + 5);
  }
  table[' '] = 17000;
  table['\n'] = 2000;
  table['\r'] = 100;
  table['\t'] = 50;
  table['.'] = 1000;
  table[','] = 1000;
  table['\''] = 250;
  table['"'] = 200;
  table['-'] = 200;
  table[';'] = 60;
  table[':'] = 60;
  table['('] = 50;
  table[')'] = 50;
  for (int digit = '0'; digit <= '9'; ++digit) table[digit] = 150;
  return table;
}();

// The two positions of the string that the filter tests: its first and last byte, unless a pair
// of its rarer bytes by the table is at least twice as rare. The pair's bytes stand two or more
// apart, since neighbours such as "th" come together far more often than their frequencies say.
struct FilterBytes {
  size_t First;
  size_t Second;  // First != Second
};

FilterBytes ChooseFilterBytes(const uint8_t* pattern, size_t m) {
  const auto frequency = [&](size_t j) { return uint64_t{kEnglishByteFrequency[pattern[j]]}; };
  size_t rarest = 0;
  for (size_t j = 1; j < m; ++j)
    if (frequency(j) < frequency(rarest)) rarest = j;
  size_t partner = m;  // none yet
  for (size_t j = 0; j < m; ++j) {
    const bool apart = j + 2 <= rarest || rarest + 2 <= j;
    if (apart && (partner == m || frequency(j) < frequency(partner))) partner = j;
  }
  if (partner != m && 2 * frequency(rarest) * frequency(partner) <= frequency(0) * frequency(m - 1))
    return {rarest, partner};
  return {0, m - 1};
}

// A candidate filter jumps over windows that cannot match, since on text the paths' own shifts
// average only a few bytes: a window is a candidate only when it holds the string's two rarest
// bytes at their places. Skip tests a block of window starts at a time and returns the first
// candidate at or after `from`, or the first window it could not test because a block there
// would read past h[n-1]; the path's own loop tests every window from there on. A block of
// windows s .. s+w-1 reads no byte past the last window's end, h[s+w-1+m-1]. Returns at most
// n - m + 1. NoFilter returns `from`, and the paths run their scalar loops alone.
struct NoFilter {
  NoFilter(const uint8_t*, size_t) {}
  size_t Skip(const uint8_t*, size_t, size_t from) const { return from; }
};

#if WISPMARK_VECTOR_FILTER
// 16 window starts per block, two blocks per step.
class Sse2Filter {
 public:
  Sse2Filter(const uint8_t* pattern, size_t m) : Bytes(ChooseFilterBytes(pattern, m)), WindowEnd(m - 1) {
    FirstByte = _mm_set1_epi8(static_cast<char>(pattern[Bytes.First]));
    SecondByte = _mm_set1_epi8(static_cast<char>(pattern[Bytes.Second]));
  }

  size_t Skip(const uint8_t* h, size_t n, size_t from) const {
    while (from + WindowEnd + 32 <= n) {
      const uint32_t low = BlockMask(h + from);
      const uint32_t high = BlockMask(h + from + 16);
      if ((low | high) != 0) return from + static_cast<size_t>(__builtin_ctz(low | (high << 16)));
      from += 32;
    }
    if (from + WindowEnd + 16 <= n) {
      const uint32_t mask = BlockMask(h + from);
      if (mask != 0) return from + static_cast<size_t>(__builtin_ctz(mask));
      from += 16;
    }
    return from;
  }

 private:
  uint32_t BlockMask(const uint8_t* at) const {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + Bytes.First));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + Bytes.Second));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(first, FirstByte), _mm_cmpeq_epi8(second, SecondByte));
    return static_cast<uint32_t>(_mm_movemask_epi8(both));
  }

  FilterBytes Bytes;
  size_t WindowEnd;  // m - 1
  __m128i FirstByte;
  __m128i SecondByte;
};

#define WISPMARK_AVX2 __attribute__((target("avx2")))

// 32 window starts per block, two blocks per step; only called from code built for AVX2.
class Avx2Filter {
 public:
  WISPMARK_AVX2 Avx2Filter(const uint8_t* pattern, size_t m) : Bytes(ChooseFilterBytes(pattern, m)), WindowEnd(m - 1) {
    FirstByte = _mm256_set1_epi8(static_cast<char>(pattern[Bytes.First]));
    SecondByte = _mm256_set1_epi8(static_cast<char>(pattern[Bytes.Second]));
  }

  WISPMARK_AVX2 size_t Skip(const uint8_t* h, size_t n, size_t from) const {
    while (from + WindowEnd + 64 <= n) {
      const uint64_t low = BlockMask(h + from);
      const uint64_t high = BlockMask(h + from + 32);
      if ((low | high) != 0) return from + static_cast<size_t>(__builtin_ctzll(low | (high << 32)));
      from += 64;
    }
    if (from + WindowEnd + 32 <= n) {
      const uint32_t mask = BlockMask(h + from);
      if (mask != 0) return from + static_cast<size_t>(__builtin_ctz(mask));
      from += 32;
    }
    return from;
  }

 private:
  WISPMARK_AVX2 uint32_t BlockMask(const uint8_t* at) const {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + Bytes.First));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + Bytes.Second));
    const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(first, FirstByte), _mm256_cmpeq_epi8(second, SecondByte));
    return static_cast<uint32_t>(_mm256_movemask_epi8(both));
  }

  FilterBytes Bytes;
  size_t WindowEnd;  // m - 1
  __m256i FirstByte;
  __m256i SecondByte;
};
#endif

// Path 1, m = 2 or 3: whole-window compare, advance 1 or 2.
template <typename Filter>
const uint8_t* ShortStringSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  const Filter filter(p, m);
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
template <typename Filter>
const uint8_t* ShortHaystackSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  const Filter filter(p, m);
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
template <typename Filter, typename Advance>
const uint8_t* TableWalk(const uint8_t* h, const uint8_t* p, size_t n, size_t m, Advance advance) {
  const Filter filter(p, m);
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
template <typename Filter>
const uint8_t* NextByteSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  return TableWalk<Filter>(h, p, n, m, [&](size_t i) -> size_t {
    if (WindowMatches(h + i, p, m)) return 0;
    return static_cast<size_t>(SkipTables.NextByteShift[h[i + m]]);
  });
}

// Path 4, 11 <= m <= 126 and n >= 961: the pair that ends the window, looked up in PairPosition,
// either confirms a candidate or puts its rightmost occurrence in the string under that pair.
template <typename Filter>
const uint8_t* PairSearch(const uint8_t* h, const uint8_t* p, size_t n, size_t m) {
  return TableWalk<Filter>(h, p, n, m, [&](size_t i) -> size_t {
    const size_t v = SkipTables.PairPosition[Load16(h + i + m - 2)];
    if (v == m - 1) return m - 1;  // the pair does not occur in the string
    if (v != m - 2) return m - 2 - v;
    if (WindowMatches(h + i, p, m)) return 0;
    const size_t a = static_cast<size_t>(SkipTables.LastByteShift[h[i + m - 1]]);
    const size_t b = static_cast<size_t>(SkipTables.NextByteShift[h[i + m]]);
    return a < b ? b : a;
  });
}

// Step 0 of the search: the path by the string's and the haystack's lengths.
template <typename Filter>
const uint8_t* Search(const uint8_t* haystack, const uint8_t* pattern, uint32_t n, uint32_t m) {
  // A string shorter than two bytes has no defined result; null keeps the kernel inside its range.
  if (m < 2 || m > n) return nullptr;
  if (m <= 3) return ShortStringSearch<Filter>(haystack, pattern, n, m);
  if (n <= kShortHaystack) return ShortHaystackSearch<Filter>(haystack, pattern, n, m);
  if (m <= 10) return NextByteSearch<Filter>(haystack, pattern, n, m);
  return PairSearch<Filter>(haystack, pattern, n, m);
}

#if WISPMARK_VECTOR_FILTER
// Built for AVX2, with every path and the filter inlined into it, so that the generic paths'
// code is compiled for AVX2 too; called only where the processor has it.
__attribute__((flatten)) WISPMARK_AVX2 const uint8_t* SearchAvx2(const uint8_t* haystack, const uint8_t* pattern,
                                                                 uint32_t n, uint32_t m) {
  return Search<Avx2Filter>(haystack, pattern, n, m);
}

// Decided once, before main.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

bool CandidateFilterRuns(CandidateFilter filter) {
  switch (filter) {
    case CandidateFilter::None:
      return true;
#if WISPMARK_VECTOR_FILTER
    case CandidateFilter::Sse2:
      return true;
    case CandidateFilter::Avx2:
      return kHasAvx2;
#endif
    default:
      return false;
  }
}

const uint8_t* SearchWithFilter(CandidateFilter filter, const uint8_t* haystack, const uint8_t* pattern, uint32_t n,
                                uint32_t m) {
  switch (filter) {
#if WISPMARK_VECTOR_FILTER
    case CandidateFilter::Sse2:
      return Search<Sse2Filter>(haystack, pattern, n, m);
    case CandidateFilter::Avx2:
      if (kHasAvx2) return SearchAvx2(haystack, pattern, n, m);
      return Search<Sse2Filter>(haystack, pattern, n, m);
#endif
    default:
      return Search<NoFilter>(haystack, pattern, n, m);
  }
}

const uint8_t* Harpoon_Quadruplet_7Longstep(const uint8_t* haystack, const uint8_t* pattern, uint32_t n, uint32_t m) {
#if WISPMARK_VECTOR_FILTER && !defined(WISPMARK_SCALAR_KERNEL)
  if (kHasAvx2) return SearchAvx2(haystack, pattern, n, m);
  return Search<Sse2Filter>(haystack, pattern, n, m);
#else
  return Search<NoFilter>(haystack, pattern, n, m);
#endif
}

}  // namespace wispmark
