#include "bench/fnv_lanes.h"

#include <immintrin.h>

#include "bench/key_walk.h"

namespace slotmeter {

// Only the functions marked AVX2 use AVX2 instructions; the file is built for the baseline, so
// that FnvLanesSupported runs everywhere.
#define FNV_LANES_AVX2 __attribute__((target("avx2")))

namespace {

using Lanes = __m256i;

FNV_LANES_AVX2 inline Lanes Splat(uint32_t value) { return _mm256_set1_epi32(static_cast<int>(value)); }
FNV_LANES_AVX2 inline Lanes Xor(Lanes a, Lanes b) { return _mm256_xor_si256(a, b); }
FNV_LANES_AVX2 inline Lanes Or(Lanes a, Lanes b) { return _mm256_or_si256(a, b); }
FNV_LANES_AVX2 inline Lanes And(Lanes a, Lanes b) { return _mm256_and_si256(a, b); }
FNV_LANES_AVX2 inline Lanes Rotl5(Lanes x) { return Or(_mm256_slli_epi32(x, 5), _mm256_srli_epi32(x, 27)); }
FNV_LANES_AVX2 inline Lanes Mix(Lanes lane, Lanes value) {
  return _mm256_mullo_epi32(Xor(lane, value), Splat(709607u));
}
FNV_LANES_AVX2 inline Lanes Pair(Lanes u, Lanes w) { return Xor(Rotl5(u), w); }
FNV_LANES_AVX2 inline Lanes Finish(Lanes lane1, Lanes lane2) {
  const Lanes h = Mix(Rotl5(lane2), lane1);
  return Xor(h, _mm256_srli_epi32(h, 16));
}

// The four digit bytes of the nibble of `half` at bit `shift`, first digit lowest: the nibble is
// copied to the four bytes of its lane, and byte k keeps nibble bit 3 - k, made 0 or 1 by an
// unsigned minimum: measured 7 % faster over the lanes than spreading the bits by a multiplication.
template <int shift>
FNV_LANES_AVX2 inline Lanes Digits(Lanes half) {
  const Lanes nibble = And(_mm256_srli_epi32(half, shift), Splat(15));
  const Lanes lowByte = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4, 4, 4, 8,
                                         8, 8, 8, 12, 12, 12, 12);
  const Lanes bits = And(_mm256_shuffle_epi8(nibble, lowByte), Splat(0x01020408u));
  return Or(_mm256_min_epu8(bits, Splat(0x01010101u)), Splat(0x30303030u));
}

// The 32-bit word at text offset `at`: nibble j's digits sit at bytes 5j to 5j+3 and a comma
// at 5j+4, and `at` is byte kByte of nibble kNibble. `digits` holds the digits of nibbles 0 to 15 (only those the word
// touches are read); a word that reaches past the text's end has a comma there, which no hash reads.
template <int at>
FNV_LANES_AVX2 inline Lanes Word(const Lanes (&digits)[16]) {
  constexpr int kNibble = at / 5, kByte = at % 5;
  if constexpr (kByte == 0) return digits[kNibble];
  const Lanes comma = Splat(uint32_t{','} << (8 * ((4 - kByte) & 3)));
  if constexpr (kByte == 1) {
    return Or(_mm256_srli_epi32(digits[kNibble], 8), comma);
  } else if constexpr (kByte == 4) {
    return Or(comma, _mm256_slli_epi32(digits[kNibble + 1], 8));
  } else {
    return Or(Or(_mm256_srli_epi32(digits[kNibble], 8 * kByte), comma),
              _mm256_slli_epi32(digits[kNibble + 1], 8 * (5 - kByte)));
  }
}

// What depends only on the text's first 32 bytes, that is on value bits 38 to 63.
struct Prefix {
  Lanes Kestrel1, Kestrel2;                     // after Kestrel's first two blocks
  Lanes FrontRotated[4], FrontPlain[4];         // Merganser's front words 0, 8, 16, 24 rotated; 4, 12, 20, 28
  Lanes Shearwater1, Shearwater2, Shearwater3;  // after the first block and lane 1's step of the second
};

template <int first, int... rest>
FNV_LANES_AVX2 inline void PutDigits(Lanes half, Lanes (&digits)[16]) {
  digits[first] = Digits<28 - 4 * (first % 8)>(half);
  if constexpr (sizeof...(rest) != 0) PutDigits<rest...>(half, digits);
}

FNV_LANES_AVX2 inline Prefix MakePrefix(Lanes high) {
  Lanes digits[16];
  PutDigits<0, 1, 2, 3, 4, 5, 6>(high, digits);
  const Lanes w0 = Word<0>(digits), w4 = Word<4>(digits), w8 = Word<8>(digits), w12 = Word<12>(digits);
  const Lanes w16 = Word<16>(digits), w20 = Word<20>(digits), w24 = Word<24>(digits), w28 = Word<28>(digits);
  const Lanes offset = Splat(0x811C9DC5u);
  const Lanes p0 = Pair(w0, w4), p8 = Pair(w8, w12), p16 = Pair(w16, w20), p24 = Pair(w24, w28);
  Prefix prefix;
  prefix.Kestrel1 = Mix(Mix(offset, p0), p16);
  prefix.Kestrel2 = Mix(Mix(offset, p8), p24);
  prefix.FrontRotated[0] = Rotl5(w0);
  prefix.FrontRotated[1] = Rotl5(w8);
  prefix.FrontRotated[2] = Rotl5(w16);
  prefix.FrontRotated[3] = Rotl5(w24);
  prefix.FrontPlain[0] = w4;
  prefix.FrontPlain[1] = w12;
  prefix.FrontPlain[2] = w20;
  prefix.FrontPlain[3] = w28;
  prefix.Shearwater1 = Mix(Mix(offset, p0), p24);
  prefix.Shearwater2 = Mix(offset, p8);
  prefix.Shearwater3 = Mix(offset, p16);
  return prefix;
}

FNV_LANES_AVX2 void HashLanes(const uint64_t (&firstKey)[kFnvLaneCount], uint32_t keys, FnvLaneResults* out) {
  alignas(32) uint32_t lowValues[kFnvLaneCount], highValues[kFnvLaneCount];
  for (int r = 0; r < kFnvLaneCount; ++r) {
    const uint64_t value = firstKey[r] * kKeyStep;
    lowValues[r] = static_cast<uint32_t>(value);
    highValues[r] = static_cast<uint32_t>(value >> 32);
  }
  Lanes low = _mm256_load_si256(reinterpret_cast<const Lanes*>(lowValues));
  Lanes high = _mm256_load_si256(reinterpret_cast<const Lanes*>(highValues));
  const Lanes step = Splat(static_cast<uint32_t>(kKeyStep));
  const Lanes one = Splat(1);
  Lanes prefixOf = _mm256_srli_epi32(high, 6);
  Prefix prefix = MakePrefix(high);
  for (uint32_t i = 0; i < keys; ++i) {
    const Lanes nowOf = _mm256_srli_epi32(high, 6);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(nowOf, prefixOf)) != -1) {
      prefixOf = nowOf;
      prefix = MakePrefix(high);
    }
    Lanes digits[16];
    PutDigits<6, 7>(high, digits);
    PutDigits<8, 9, 10, 11, 12, 13, 14, 15>(low, digits);
    const Lanes w32 = Word<32>(digits), w36 = Word<36>(digits), w40 = Word<40>(digits), w44 = Word<44>(digits);
    const Lanes w48 = Word<48>(digits), w52 = Word<52>(digits), w56 = Word<56>(digits), w60 = Word<60>(digits);
    const Lanes w64 = Word<64>(digits), w68 = Word<68>(digits), w72 = Word<72>(digits), w76 = Word<76>(digits);
    // The tail shared by Kestrel and ShearwaterTRIAD: 16-bit words at 72, 74 and 76, the byte at 78
    // (a digit, so its sign extension changes nothing).
    const Lanes at72 = And(w72, Splat(0xFFFF)), at74 = _mm256_srli_epi32(w72, 16);
    const Lanes at76 = And(w76, Splat(0xFFFF)), at78 = And(_mm256_srli_epi32(w76, 16), Splat(0xFF));
    // The pairs of the 16-byte and 24-byte blocks from offset 32 on, shared by both.
    const Lanes p32 = Pair(w32, w36), p40 = Pair(w40, w44), p48 = Pair(w48, w52), p56 = Pair(w56, w60);

    Lanes k1 = Mix(Mix(prefix.Kestrel1, p32), p48);
    Lanes k2 = Mix(Mix(prefix.Kestrel2, p40), p56);
    k1 = Mix(Mix(Mix(Mix(k1, w64), at72), at76), at78);
    k2 = Mix(Mix(k2, w68), at74);

    // Merganser's back stream: words at 39 + 8i and 43 + 8i.
    const Lanes offset = Splat(0x811C9DC5u);
    Lanes m1 = Mix(offset, Xor(prefix.FrontRotated[0], Word<39>(digits)));
    Lanes m2 = Mix(offset, Xor(Rotl5(Word<43>(digits)), prefix.FrontPlain[0]));
    m1 = Mix(m1, Xor(prefix.FrontRotated[1], Word<47>(digits)));
    m2 = Mix(m2, Xor(Rotl5(Word<51>(digits)), prefix.FrontPlain[1]));
    m1 = Mix(m1, Xor(prefix.FrontRotated[2], Word<55>(digits)));
    m2 = Mix(m2, Xor(Rotl5(Word<59>(digits)), prefix.FrontPlain[2]));
    m1 = Mix(m1, Xor(prefix.FrontRotated[3], Word<63>(digits)));
    m2 = Mix(m2, Xor(Rotl5(Word<67>(digits)), prefix.FrontPlain[3]));
    m1 = Mix(m1, Pair(w32, Word<71>(digits)));
    m2 = Mix(m2, Pair(Word<75>(digits), w36));

    Lanes s1 = prefix.Shearwater1;
    Lanes s2 = Mix(Mix(prefix.Shearwater2, p32), p56);
    Lanes s3 = Mix(Mix(prefix.Shearwater3, p40), Pair(w64, w68));
    s1 = Mix(Mix(s1, p48), Rotl5(s3));
    s1 = Mix(Mix(Mix(s1, at72), at76), at78);
    s2 = Mix(s2, at74);

    _mm256_store_si256(reinterpret_cast<Lanes*>(out[i].Hash[0]), Finish(k1, k2));
    _mm256_store_si256(reinterpret_cast<Lanes*>(out[i].Hash[1]), Finish(m1, m2));
    _mm256_store_si256(reinterpret_cast<Lanes*>(out[i].Hash[2]), Finish(s1, s2));

    // value + step in 64 bits: the low half wrapped when it came out below the step.
    low = _mm256_add_epi32(low, step);
    const Lanes noCarry = _mm256_cmpeq_epi32(_mm256_max_epu32(low, step), low);
    high = _mm256_add_epi32(high, _mm256_add_epi32(noCarry, one));
  }
}

}  // namespace

bool FnvLanesSupported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

void HashFnvLanes(const uint64_t (&firstKey)[kFnvLaneCount], uint32_t keys, FnvLaneResults* out) {
  HashLanes(firstKey, keys, out);
}

}  // namespace slotmeter
