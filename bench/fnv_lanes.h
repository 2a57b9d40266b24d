// The three FNV variants of the bench over eight runs of consecutive keys at once, in the eight
// 32-bit lanes of AVX2 registers. A key's words are computed from its value rather than read
// from its text, and the state over the first 32 bytes of the text, which changes only every
// ~2,474 keys, is kept from key to key. The results are FNV1A_Kestrel, FNV1A_Merganser and
// FNV1A_ShearwaterTRIAD of the keys' texts, bit for bit. Pure; re-entrant.
#pragma once

#include <cstdint>

namespace slotmeter {

inline constexpr int kFnvLaneCount = 8;
inline constexpr int kFnvLaneHashes = 3;  // Kestrel, Merganser, ShearwaterTRIAD, in this order

// One key of each run: [hash][run].
struct FnvLaneResults {
  alignas(32) uint32_t Hash[kFnvLaneHashes][kFnvLaneCount];
};

// Whether this processor runs the lanes (AVX2); asked once, at the first call.
[[nodiscard]] bool FnvLanesSupported();

// Run r is the keys numbered firstKey[r] to firstKey[r] + keys - 1, all inside the walk; key i
// of every run goes to out[i]. Needs FnvLanesSupported().
void HashFnvLanes(const uint64_t (&firstKey)[kFnvLaneCount], uint32_t keys, FnvLaneResults* out);

}  // namespace slotmeter
