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

// One call of HashParts: its parts' keys from `First` on, each part's statistics checked.
struct Call {
  uint64_t First;
  std::vector<uint64_t> Parts;
  int Threads;
};

struct WalkCase {
  const char* Name;
  uint32_t Mask;
  uint64_t StagingBlocks;
  uint64_t KeysPerRound;  // what the staging limit leaves
  int RoundsPerBatch;
  std::vector<Call> Calls;  // on one walk, in order: the counts add up
  uint64_t LargestRound = KeyWalk::kLargestRoundKeys;
};

constexpr uint64_t kLargestRound = KeyWalk::kLargestRoundKeys;
constexpr uint64_t kSmallestRound = uint64_t{1} << 18;
constexpr uint64_t kTinyRound = uint64_t{1} << 12;

// Small tables so that slots collide often; one piece per table, or several; staging memory
// plenty, enough only for one round to a batch or for smaller rounds (several batches in one
// call), short (it runs out within the smallest round) and none; keys at the start, the middle
// and the end of the walk; team sizes that change between calls on the same walk; calls too
// short for eight lanes; tables of one or two slots, whose counts pass 65,535 staged or
// straight, within one call or at a given increment of a later call. Batches of two tiny rounds
// whose parts end within a batch, at its end, past a round's length, or within a round, and
// parts of no keys. Each on both ways of hashing.
const WalkCase kCases[] = {
    {"one thread", 0xFFF, KeyWalk::kUnlimitedStaging, kLargestRound, 2, {{0, {300001}, 1}}},
    {"four threads", 0xFFF, KeyWalk::kUnlimitedStaging, kLargestRound, 2, {{12345, {300001}, 4}}},
    {"regions, end of the walk",
     (1u << 20) - 1,
     KeyWalk::kUnlimitedStaging,
     kLargestRound,
     2,
     {{kWalkKeyCount - 200000, {100000, 100000}, 4}}},
    // 64 pieces and 2 threads: one round of 2^18 keys needs 2,208 blocks, one of 2^19 keys 4,256.
    {"smaller rounds", (1u << 20) - 1, 3000, kSmallestRound, 1, {{4321, {600000}, 2}}},
    // Two rounds of 2^12 keys need 496 blocks (64 pieces, 3 threads), one 272.
    {"one round to a batch", (1u << 20) - 1, 400, kTinyRound, 1, {{999, {5000, 4096, 20000}, 3}}, kTinyRound},
    {"staging runs out", (1u << 20) - 1, 40, kSmallestRound, 1, {{77, {250000}, 3}}},
    {"no staging", 0xFFF, 0, kSmallestRound, 1, {{5, {100000}, 2}}},
    {"team grows and shrinks",
     (1u << 19) - 1,
     KeyWalk::kUnlimitedStaging,
     kLargestRound,
     2,
     {{1000, {70000}, 2}, {71000, {1}, 5}, {71001, {130000}, 6}, {201001, {99999}, 1}}},
    {"a few keys",
     0xFFF,
     KeyWalk::kUnlimitedStaging,
     kLargestRound,
     2,
     {{3, {7}, 1}, {10, {9, 0, 4}, 2}, {23, {13}, 3}}},
    {"two tiny rounds to a batch",
     (1u << 20) - 1,
     KeyWalk::kUnlimitedStaging,
     kTinyRound,
     2,
     {{31, {5000, 3000, 4096, 0, 4096, 12289, 1}, 4}, {29513, {8192, 100}, 1}, {37805, {9000, 7}, 7}},
     kTinyRound},
    {"one slot, counts past 65,535", 0, KeyWalk::kUnlimitedStaging, kLargestRound, 2, {{0, {70000, 70000}, 3}}},
    {"one slot, counts past 65,535 between two tiny rounds",
     0,
     KeyWalk::kUnlimitedStaging,
     kTinyRound,
     2,
     {{0, {65534, 4}, 3}},
     kTinyRound},
    // 65,000 increments first: the next call's 536th increment of each table is its first carry.
    {"one slot, the carry in a later call",
     0,
     KeyWalk::kUnlimitedStaging,
     kLargestRound,
     2,
     {{9, {65000}, 2}, {65009, {1000}, 4}, {66009, {3}, 1}}},
    {"two slots, no staging", 1, 0, kSmallestRound, 1, {{5, {200000}, 4}}},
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
      KeyWalk walk(tables, c.StagingBlocks, hashing, c.LargestRound);
      for (const Call& call : c.Calls) {
        omp_set_num_threads(call.Threads);
        std::vector<SlotStatistics[kBenchHashCount]> statistics(call.Parts.size());
        ASSERT_TRUE(walk.HashParts(call.First, call.Parts, statistics.data())) << name;
        EXPECT_EQ(walk.KeysPerRound(), c.KeysPerRound) << name;
        EXPECT_EQ(walk.RoundsPerBatch(), c.RoundsPerBatch) << name;
        uint64_t first = call.First;
        for (size_t part = 0; part < call.Parts.size(); ++part) {
          PlainWalk(first, call.Parts[part], c.Mask, plain);
          first += call.Parts[part];
          for (int f = 0; f < kBenchHashCount; ++f) {
            const std::string what = name + ", part " + std::to_string(part) + ": " + kBenchHashes[f].Name;
            const SlotStatistics expected = TwoPasses(plain[f]);
            EXPECT_EQ(statistics[part][f].free, expected.free) << what;
            EXPECT_EQ(statistics[part][f].max, expected.max) << what;
            EXPECT_EQ(statistics[part][f].atMax, expected.atMax) << what;
          }
        }
      }
      for (int f = 0; f < kBenchHashCount; ++f) {
        for (uint64_t slot = 0; slot <= c.Mask; ++slot)
          fast[f].push_back(counts[f][slot] + (uint32_t{carries[f][slot]} << 16));
        EXPECT_TRUE(fast[f] == plain[f]) << name << ": table of " << kBenchHashes[f].Name;
      }
    }
  }
  omp_set_num_threads(defaultThreads);
}

}  // namespace
