#include "bench/key_crc.h"

#include <immintrin.h>

#include "bench/crc32c2_8slice.h"
#include "bench/key_text.h"

namespace slotmeter {

namespace {

uint32_t CrcOfKey(uint64_t value) {
  KeyText text;
  RenderKeyText(value, text);
  return CRC32C2_8slice(text.Bytes, kKeyTextLength);
}

}  // namespace

KeyCrc::KeyCrc() : KeyZero(CrcOfKey(0)) {
  for (int byte = 0; byte < 8; ++byte) {
    Terms[byte][0] = 0;
    for (unsigned bits = 1; bits < 256; ++bits) {
      const unsigned lowest = bits & (0u - bits);
      const uint32_t bitTerm = CrcOfKey(uint64_t{lowest} << (8 * byte)) ^ KeyZero;
      Terms[byte][bits] = Terms[byte][bits ^ lowest] ^ bitTerm;
    }
  }
  for (int nibble = 0; nibble < 8; ++nibble)
    for (uint32_t bits = 0; bits < 16; ++bits) {
      const uint32_t term = Low(bits << (4 * nibble));
      for (int byte = 0; byte < 4; ++byte)
        for (int half = 0; half < 2; ++half)
          NibbleTermBytes[nibble][byte][16 * half + bits] = static_cast<uint8_t>(term >> (8 * byte));
    }
}

void KeyCrc::Lanes(const uint64_t (&firstValue)[8], uint64_t step, uint32_t keys, uint32_t (*out)[8]) const {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && step < (uint64_t{1} << 30))
    LanesInBytes(firstValue, step, keys, out);
  else
    LanesOneByOne(firstValue, step, keys, out);
}

void KeyCrc::LanesOneByOne(const uint64_t (&firstValue)[8], uint64_t step, uint32_t keys, uint32_t (*out)[8]) const {
  for (int r = 0; r < 8; ++r) {
    uint64_t value = firstValue[r];
    uint32_t high = static_cast<uint32_t>(value >> 32);
    uint32_t highPart = High(high);
    for (uint32_t i = 0; i < keys; ++i, value += step) {
      if (static_cast<uint32_t>(value >> 32) != high) {
        high = static_cast<uint32_t>(value >> 32);
        highPart = High(high);
      }
      out[i][r] = highPart ^ Low(static_cast<uint32_t>(value));
    }
  }
}

namespace {

using Lanes8 = __m256i;

// The 4 x 4 byte transpose within each 128-bit half: byte 4a + b from byte 4b + a.
__attribute__((target("avx2"))) inline Lanes8 TransposeBytes(Lanes8 x) {
  const Lanes8 order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13,
                                        2, 6, 10, 14, 3, 7, 11, 15);
  return _mm256_shuffle_epi8(x, order);
}

// value + step in the lanes' two 32-bit halves: the low half wrapped when it came out below the step.
__attribute__((target("avx2"))) inline void Advance(Lanes8& low, Lanes8& high, Lanes8 step) {
  low = _mm256_add_epi32(low, step);
  const Lanes8 noCarry = _mm256_cmpeq_epi32(_mm256_max_epu32(low, step), low);
  high = _mm256_add_epi32(high, _mm256_add_epi32(noCarry, _mm256_set1_epi32(1)));
}

}  // namespace

// Four values of each run at a time. Their low halves are cut into byte planes (plane k: byte k
// of all 32 values) and then into nibbles; the term of nibble m is the XOR of one shuffle per
// byte of the term, so the 32 low terms take 32 shuffles. A step below 2^30 moves a run's high
// half by at most one within four values, so each run keeps the high part of its high half and
// of the next one, taken when the run reaches a new high half.
__attribute__((target("avx2"))) void KeyCrc::LanesInBytes(const uint64_t (&firstValue)[8], uint64_t step, uint32_t keys,
                                                          uint32_t (*out)[8]) const {
  alignas(32) uint32_t lows[8], highs[8], partOf[8], part[8], nextPart[8];
  for (int r = 0; r < 8; ++r) {
    lows[r] = static_cast<uint32_t>(firstValue[r]);
    highs[r] = partOf[r] = static_cast<uint32_t>(firstValue[r] >> 32);
    part[r] = High(highs[r]);
    nextPart[r] = High(highs[r] + 1);
  }
  Lanes8 low = _mm256_load_si256(reinterpret_cast<const Lanes8*>(lows));
  Lanes8 high = _mm256_load_si256(reinterpret_cast<const Lanes8*>(highs));
  const Lanes8 steps = _mm256_set1_epi32(static_cast<int>(step));
  const Lanes8 nibbleMask = _mm256_set1_epi8(0x0F);
  uint32_t i = 0;
  for (; i + 4 <= keys; i += 4) {
    Lanes8 lowOf[4], highOf[4];
    for (int q = 0; q < 4; ++q) {
      lowOf[q] = low;
      highOf[q] = high;
      Advance(low, high, steps);
    }
    // A run that has reached a new high half takes its two parts anew.
    const Lanes8 kept = _mm256_load_si256(reinterpret_cast<const Lanes8*>(partOf));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(highOf[0], kept)) != -1) {
      _mm256_store_si256(reinterpret_cast<Lanes8*>(highs), highOf[0]);
      for (int r = 0; r < 8; ++r) {
        if (highs[r] == partOf[r]) continue;
        partOf[r] = highs[r];
        part[r] = High(highs[r]);
        nextPart[r] = High(highs[r] + 1);
      }
    }
    const Lanes8 start = _mm256_load_si256(reinterpret_cast<const Lanes8*>(partOf));
    const Lanes8 startPart = _mm256_load_si256(reinterpret_cast<const Lanes8*>(part));
    const Lanes8 laterPart = _mm256_load_si256(reinterpret_cast<const Lanes8*>(nextPart));
    // Byte planes: within each half, dword q of plane k holds byte k of value q of four runs.
    Lanes8 a[4];
    for (int q = 0; q < 4; ++q) a[q] = TransposeBytes(lowOf[q]);
    const Lanes8 t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpacklo_epi32(a[2], a[3]);
    const Lanes8 t2 = _mm256_unpackhi_epi32(a[0], a[1]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
    const Lanes8 planes[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                              _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
    Lanes8 termBytes[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                           _mm256_setzero_si256()};
    for (int k = 0; k < 4; ++k) {
      const Lanes8 nibbles[2] = {_mm256_and_si256(planes[k], nibbleMask),
                                 _mm256_and_si256(_mm256_srli_epi16(planes[k], 4), nibbleMask)};
      for (int n = 0; n < 2; ++n)
        for (int j = 0; j < 4; ++j) {
          const Lanes8 table = _mm256_load_si256(reinterpret_cast<const Lanes8*>(NibbleTermBytes[2 * k + n][j]));
          termBytes[j] = _mm256_xor_si256(termBytes[j], _mm256_shuffle_epi8(table, nibbles[n]));
        }
    }
    // Back from byte planes to one 32-bit term per value, and the high part added.
    const Lanes8 u0 = _mm256_unpacklo_epi32(termBytes[0], termBytes[1]);
    const Lanes8 u1 = _mm256_unpacklo_epi32(termBytes[2], termBytes[3]);
    const Lanes8 u2 = _mm256_unpackhi_epi32(termBytes[0], termBytes[1]);
    const Lanes8 u3 = _mm256_unpackhi_epi32(termBytes[2], termBytes[3]);
    const Lanes8 terms[4] = {_mm256_unpacklo_epi64(u0, u1), _mm256_unpackhi_epi64(u0, u1),
                             _mm256_unpacklo_epi64(u2, u3), _mm256_unpackhi_epi64(u2, u3)};
    for (int q = 0; q < 4; ++q) {
      const Lanes8 highPart = _mm256_blendv_epi8(laterPart, startPart, _mm256_cmpeq_epi32(highOf[q], start));
      _mm256_storeu_si256(reinterpret_cast<Lanes8*>(out[i + q]), _mm256_xor_si256(TransposeBytes(terms[q]), highPart));
    }
  }
  if (i == keys) return;
  uint64_t rest[8];
  for (int r = 0; r < 8; ++r) rest[r] = firstValue[r] + i * step;
  LanesOneByOne(rest, step, keys - i, out + i);
}

}  // namespace slotmeter
