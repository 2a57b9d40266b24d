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
void PlainWalk(uint64_t first, uint64_t count, uint32_t mask, std::vector<uint32_t> (&tables)[kBenchHashCount]) {
  for (uint64_t key = first; key < first + count; ++key) {
    const std::string text = LiteralKeyText(key * kKeyStep);
    for (int f = 0; f < kBenchHashCount; ++f) ++tables[f][kBenchHashes[f].Function(text.data(), text.size()) & mask];
  }
}

struct Call {
  uint64_t First, Count;
  int Threads;
};

struct WalkCase {
  const char* Name;
  uint32_t Mask;
  uint64_t StagingBlocks;
  uint64_t KeysPerRound;    // what the staging limit leaves
  std::vector<Call> Calls;  // on one walk, in order: the counts add up
};

constexpr uint64_t kLargestRound = uint64_t{1} << 26;
constexpr uint64_t kSmallestRound = uint64_t{1} << 18;

// Small tables so that slots collide often; one piece per table, or several; staging memory
// plenty, enough only for smaller rounds (several rounds in one call), short (it runs out within
// the smallest round) and none; keys at the start, the middle and the end of the walk; team
// sizes that change between calls on the same walk; calls too short for eight lanes; tables of
// one or two slots, whose counts pass 65,535 staged or straight, within one call or at a given
// increment of a later call. Each on both ways of hashing.
const WalkCase kCases[] = {
    {"one thread", 0xFFF, KeyWalk::kUnlimitedStaging, kLargestRound, {{0, 300001, 1}}},
    {"four threads", 0xFFF, KeyWalk::kUnlimitedStaging, kLargestRound, {{12345, 300001, 4}}},
    {"regions, end of the walk",
     (1u << 20) - 1,
     KeyWalk::kUnlimitedStaging,
     kLargestRound,
     {{kWalkKeyCount - 200000, 200000, 4}}},
    // 64 pieces and 2 threads: a round of 2^18 keys needs 2,275 blocks, one of 2^19 keys 4,389.
    {"smaller rounds", (1u << 20) - 1, 3000, kSmallestRound, {{4321, 600000, 2}}},
    {"staging runs out", (1u << 20) - 1, 40, kSmallestRound, {{77, 250000, 3}}},
    {"no staging", 0xFFF, 0, kSmallestRound, {{5, 100000, 2}}},
    {"team grows and shrinks",
     (1u << 19) - 1,
     KeyWalk::kUnlimitedStaging,
     kLargestRound,
     {{1000, 70000, 2}, {71000, 1, 5}, {71001, 130000, 6}, {201001, 99999, 1}}},
    {"a few keys", 0xFFF, KeyWalk::kUnlimitedStaging, kLargestRound, {{3, 7, 1}, {10, 9, 2}, {19, 17, 3}}},
    {"one slot, counts past 65,535", 0, KeyWalk::kUnlimitedStaging, kLargestRound, {{0, 140000, 3}}},
    // 65,000 increments first: the next call's 536th increment of each table is its first carry.
    {"one slot, the carry in a later call",
     0,
     KeyWalk::kUnlimitedStaging,
     kLargestRound,
     {{9, 65000, 2}, {65009, 1000, 4}, {66009, 3, 1}}},
    {"two slots, no staging", 1, 0, kSmallestRound, {{5, 200000, 4}}},
};

TEST(KeyWalk, CountsMatchPlainWalk) {
  CRC32C2_8slice_init();
  const int defaultThreads = omp_get_max_threads();
  for (const KeyHashing hashing : {KeyHashing::Fastest, KeyHashing::OneKeyAtATime}) {
    for (const WalkCase& c : kCases) {
      const std::string name = std::string(c.Name) + (hashing == KeyHashing::Fastest ? "" : ", one key at a time");
      std::vector<uint16_t> counts[kBenchHashCount], carries[kBenchHashCount];
      std::vector<uint32_t> fast[kBenchHashCount], plain[kBenchHashCount];
      SlotTables tables{};
      tables.Mask = c.Mask;
      for (int f = 0; f < kBenchHashCount; ++f) {
        counts[f].assign(uint64_t{c.Mask} + 1, 0);
        carries[f].assign(uint64_t{c.Mask} + 1, 0);
        plain[f].assign(uint64_t{c.Mask} + 1, 0);
        tables.Table[f] = SlotTable{counts[f].data(), carries[f].data()};
      }
      KeyWalk walk(tables, c.StagingBlocks, hashing);
      SlotStatistics statistics[kBenchHashCount];
      for (const Call& call : c.Calls) {
        omp_set_num_threads(call.Threads);
        ASSERT_TRUE(walk.HashKeys(call.First, call.Count, statistics)) << name;
        EXPECT_EQ(walk.KeysPerRound(), c.KeysPerRound) << name;
        PlainWalk(call.First, call.Count, c.Mask, plain);
      }
      for (int f = 0; f < kBenchHashCount; ++f) {
        for (uint64_t slot = 0; slot <= c.Mask; ++slot)
          fast[f].push_back(counts[f][slot] + (uint32_t{carries[f][slot]} << 16));
        EXPECT_TRUE(fast[f] == plain[f]) << name << ": table of " << kBenchHashes[f].Name;
        const SlotStatistics expected = TwoPasses(plain[f]);
        EXPECT_EQ(statistics[f].free, expected.free) << name << ": " << kBenchHashes[f].Name;
        EXPECT_EQ(statistics[f].max, expected.max) << name << ": " << kBenchHashes[f].Name;
        EXPECT_EQ(statistics[f].atMax, expected.atMax) << name << ": " << kBenchHashes[f].Name;
      }
    }
  }
  omp_set_num_threads(defaultThreads);
}

}  // namespace
