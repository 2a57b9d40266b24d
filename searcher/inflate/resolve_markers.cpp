// A chunk's markers replaced by the bytes of the window before it, once that window is known:
// every symbol of a chunk passes here once, so the common case (a full window) goes 16 symbols at
// a time where the processor has AVX2, the markers among them fetched by one gather per 8.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "searcher/inflate/inflate_markers.h"

namespace wispmark::inflate {

namespace {

// Bytes stand for themselves, marker i for the window's byte i; the last 3 bytes let a gather
// read 4 bytes at the last entry.
struct SymbolTable {
  uint8_t Bytes[kFirstMarker + kWindowBytes + 3];
};

void FillTable(SymbolTable& table, const uint8_t* window) {
  for (uint32_t b = 0; b < kFirstMarker; ++b) table.Bytes[b] = static_cast<uint8_t>(b);
  std::memcpy(table.Bytes + kFirstMarker, window, kWindowBytes);
  std::memset(table.Bytes + kFirstMarker + kWindowBytes, 0, 3);
}

size_t ResolveByTable(const uint16_t* symbols, size_t count, const SymbolTable& table, uint8_t* bytes, size_t from) {
  for (size_t i = from; i < count; ++i) bytes[i] = table.Bytes[symbols[i]];
  return count;
}

#if defined(__x86_64__)
#define WISPMARK_AVX2 __attribute__((target("avx2")))

// Eight table entries' low bytes for eight 16-bit symbols.
WISPMARK_AVX2 inline __m256i Gather8(const SymbolTable& table, __m128i eight) {
  const __m256i indices = _mm256_cvtepu16_epi32(eight);
  return _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(table.Bytes), indices, 1),
                          _mm256_set1_epi32(0xff));
}

// Sixteen symbols are read before their sixteen bytes are written, and byte i lies at or below
// symbol i's first byte: in place, no symbol is overwritten before it is read.
WISPMARK_AVX2 size_t ResolveAvx2(const uint16_t* symbols, size_t count, const SymbolTable& table, uint8_t* bytes) {
  size_t i = 0;
  const __m256i highBytes = _mm256_set1_epi16(static_cast<int16_t>(0xff00));
  for (; i + 16 <= count; i += 16) {
    __m256i sixteen;
    std::memcpy(&sixteen, symbols + i, sizeof sixteen);
    const __m128i low = _mm256_castsi256_si128(sixteen), high = _mm256_extracti128_si256(sixteen, 1);
    __m128i out;
    if (_mm256_testz_si256(sixteen, highBytes)) {
      out = _mm_packus_epi16(low, high);
    } else {
      // Entries 0-3, 8-11 | 4-7, 12-15 after the pack, put back in order by the permute.
      const __m256i packed =
          _mm256_permute4x64_epi64(_mm256_packus_epi32(Gather8(table, low), Gather8(table, high)), 0xd8);
      out = _mm_packus_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    }
    std::memcpy(bytes + i, &out, sizeof out);
  }
  return ResolveByTable(symbols, count, table, bytes, i);
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

size_t ResolveMarkers(std::span<const uint16_t> symbols, const uint8_t* window, uint32_t windowLength, uint8_t* bytes) {
  const uint32_t missing = kWindowBytes - windowLength;
  if (missing == 0) {
    SymbolTable table;
    FillTable(table, window);
#if defined(__x86_64__)
    if (kHasAvx2) return ResolveAvx2(symbols.data(), symbols.size(), table, bytes);
#endif
    return ResolveByTable(symbols.data(), symbols.size(), table, bytes, 0);
  }
  for (size_t i = 0; i < symbols.size(); ++i) {
    const uint32_t symbol = symbols[i];
    if (symbol < kFirstMarker) {
      bytes[i] = static_cast<uint8_t>(symbol);
      continue;
    }
    const uint32_t index = symbol - kFirstMarker;
    if (index < missing) return i;
    bytes[i] = window[index - missing];
  }
  return symbols.size();
}

}  // namespace wispmark::inflate
