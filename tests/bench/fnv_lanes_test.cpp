#include "bench/fnv_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bench/fnv1a_variants.h"
#include "bench/key_walk.h"
#include "tests/bench/bench_twins.h"

using namespace slotmeter;

namespace {

// The first key number whose value has a different value >> bit than key `key`.
uint64_t NextChangeOfBitsFrom(uint64_t key, int bit) {
  const uint64_t next = ((key * kKeyStep >> bit) + 1) << bit;  // the first value with the next prefix
  return (next + kKeyStep - 1) / kKeyStep;
}

// Runs the lanes over runs starting at `firsts` and compares every key with the variants over
// its literal text.
void ExpectLanesMatchPlainHashes(const uint64_t (&firsts)[kFnvLaneCount], uint32_t keys, const char* what) {
  std::vector<FnvLaneResults> results(keys);
  HashFnvLanes(firsts, keys, results.data());
  for (uint32_t i = 0; i < keys; ++i)
    for (int r = 0; r < kFnvLaneCount; ++r) {
      const uint64_t key = firsts[r] + i;
      const std::string text = LiteralKeyText(key * kKeyStep);
      const uint32_t plain[kFnvLaneHashes] = {FNV1A_Kestrel(text.data(), text.size()),
                                              FNV1A_Merganser(text.data(), text.size()),
                                              FNV1A_ShearwaterTRIAD(text.data(), text.size())};
      for (int f = 0; f < kFnvLaneHashes; ++f)
        ASSERT_EQ(results[i].Hash[f][r], plain[f]) << what << ": hash " << f << " of key " << key << " in lane " << r;
    }
}

TEST(FnvLanes, RandomKeysAcrossTheWalk) {
  if (!FnvLanesSupported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 400; ++trial) {
    const uint32_t keys = 1 + static_cast<uint32_t>(random() % 40);
    uint64_t firsts[kFnvLaneCount];
    for (uint64_t& first : firsts) first = random() % (kWalkKeyCount - keys + 1);
    ExpectLanesMatchPlainHashes(firsts, keys, "random");
  }
}

// Runs that cross the points where the kept state over the first 32 bytes must be renewed
// (value bit 38 and above), where the high half of the value changes (bit 32), where
// ShearwaterTRIAD's first block changes (bit 44), and the walk's first and last keys; each
// lane crosses its point at another key, so the lanes disagree on when to renew.
TEST(FnvLanes, RunsAcrossTheBoundariesOfTheKeyText) {
  if (!FnvLanesSupported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 random(11);
  constexpr uint32_t kKeys = 24;
  for (int bit : {32, 38, 44, 48, 60}) {
    for (int trial = 0; trial < 20; ++trial) {
      uint64_t firsts[kFnvLaneCount];
      for (int r = 0; r < kFnvLaneCount; ++r) {
        const uint64_t change = NextChangeOfBitsFrom(random() % (kWalkKeyCount - 2 * kKeys), bit);
        firsts[r] = change - 1 - std::min<uint64_t>(change - 1, (static_cast<uint64_t>(r) * 3 + trial) % kKeys);
      }
      ExpectLanesMatchPlainHashes(firsts, kKeys, ("bit " + std::to_string(bit)).c_str());
    }
  }
  uint64_t ends[kFnvLaneCount];
  for (int r = 0; r < kFnvLaneCount; ++r) ends[r] = r % 2 == 0 ? kWalkKeyCount - kKeys - r : r;
  ExpectLanesMatchPlainHashes(ends, kKeys, "the first and the last keys");
}

}  // namespace
