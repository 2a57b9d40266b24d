#include "bench/key_walk.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/crc32c2_8slice.h"
#include "tests/bench/bench_twins.h"

using namespace slotmeter;

namespace {

// The walk done plainly: each key's text built literally, hashed by the four functions, one
// increment at a time.
void PlainWalk(uint64_t first, uint64_t count, uint32_t mask, std::vector<uint32_t> (&tables)[BenchHashCount]) {
  for (uint64_t key = first; key < first + count; ++key) {
    const std::string text = LiteralKeyText(key * KeyStep);
    for (int f = 0; f < BenchHashCount; ++f) ++tables[f][BenchHashes[f].function(text.data(), text.size()) & mask];
  }
}

struct Call {
  uint64_t first, count;
  int threads;
};

struct WalkCase {
  const char* name;
  uint32_t mask;
  uint64_t stagingBlocks;
  std::vector<Call> calls;  // on one walk, in order: the counts add up
};

// Small tables so that slots collide often; one region per table, or several; staging memory
// plenty, short (it runs out within the round) and none; keys at the start, the middle and the
// end of the walk; team sizes that change between calls on the same walk; calls too short for
// eight lanes. Each on both ways of hashing.
const WalkCase kCases[] = {
    {"one thread", 0xFFF, KeyWalk::UnlimitedStaging, {{0, 300001, 1}}},
    {"four threads", 0xFFF, KeyWalk::UnlimitedStaging, {{12345, 300001, 4}}},
    {"regions, end of the walk", (1u << 20) - 1, KeyWalk::UnlimitedStaging, {{WalkKeyCount - 200000, 200000, 4}}},
    {"staging runs out", (1u << 20) - 1, 40, {{77, 250000, 3}}},
    {"no staging", 0xFFF, 0, {{5, 100000, 2}}},
    {"team grows and shrinks",
     (1u << 19) - 1,
     KeyWalk::UnlimitedStaging,
     {{1000, 70000, 2}, {71000, 1, 5}, {71001, 130000, 6}, {201001, 99999, 1}}},
    {"a few keys", 0xFFF, KeyWalk::UnlimitedStaging, {{3, 7, 1}, {10, 9, 2}, {19, 17, 3}}},
};

TEST(KeyWalk, CountsMatchPlainWalk) {
  CRC32C2_8slice_init();
  const int defaultThreads = omp_get_max_threads();
  for (const KeyHashing hashing : {KeyHashing::Fastest, KeyHashing::OneKeyAtATime}) {
    for (const WalkCase& c : kCases) {
      const std::string name = std::string(c.name) + (hashing == KeyHashing::Fastest ? "" : ", one key at a time");
      std::vector<uint32_t> fast[BenchHashCount], plain[BenchHashCount];
      SlotTables tables{};
      tables.mask = c.mask;
      for (int f = 0; f < BenchHashCount; ++f) {
        fast[f].assign(uint64_t{c.mask} + 1, 0);
        plain[f].assign(uint64_t{c.mask} + 1, 0);
        tables.slots[f] = fast[f].data();
      }
      KeyWalk walk(tables, c.stagingBlocks, hashing);
      SlotStatistics statistics[BenchHashCount];
      for (const Call& call : c.calls) {
        omp_set_num_threads(call.threads);
        ASSERT_TRUE(walk.HashKeys(call.first, call.count, statistics)) << name;
        PlainWalk(call.first, call.count, c.mask, plain);
      }
      for (int f = 0; f < BenchHashCount; ++f) {
        EXPECT_TRUE(fast[f] == plain[f]) << name << ": table of " << BenchHashes[f].name;
        const SlotStatistics expected = TwoPasses(plain[f]);
        EXPECT_EQ(statistics[f].free, expected.free) << name << ": " << BenchHashes[f].name;
        EXPECT_EQ(statistics[f].max, expected.max) << name << ": " << BenchHashes[f].name;
        EXPECT_EQ(statistics[f].atMax, expected.atMax) << name << ": " << BenchHashes[f].name;
      }
    }
  }
  omp_set_num_threads(defaultThreads);
}

}  // namespace
