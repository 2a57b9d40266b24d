#include "bench/slot_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/bench/bench_twins.h"

using namespace slotmeter;

namespace {

// The statistics of parts, merged in a shuffled order, are those of the whole.
SlotStatistics InParts(const std::vector<uint32_t>& slots, std::mt19937& random) {
  std::vector<size_t> cuts = {0, slots.size()};
  for (int i = 0; i < 3 && !slots.empty(); ++i) cuts.push_back(random() % slots.size());
  std::sort(cuts.begin(), cuts.end());
  std::vector<SlotStatistics> parts;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    parts.emplace_back();
    AddSlotsToStatistics(slots.data() + cuts[i], cuts[i + 1] - cuts[i], parts.back());
  }
  std::shuffle(parts.begin(), parts.end(), random);
  SlotStatistics total;
  for (const SlotStatistics& part : parts) MergeStatistics(total, part);
  return total;
}

TEST(SlotTables, StatisticsMatchTwoPasses) {
  std::mt19937 random(3);
  // Sizes around the scan's 4096-slot blocks; values from a small range so that the maximum
  // is shared by many slots, or one planted maximum at the start, the end or a block edge.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 4096 + 17, 100000};
  const int plantAt[] = {-1, 0, 4095, 4096, -2};  // -1: none, -2: the last slot
  for (size_t size : sizes) {
    for (int plant : plantAt) {
      for (uint32_t range : {1u, 2u, 5u, 0xFFFFFFFFu}) {
        std::vector<uint32_t> slots(size);
        for (uint32_t& slot : slots) slot = range == 0xFFFFFFFFu ? static_cast<uint32_t>(random()) : random() % range;
        const long at = plant == -2 ? static_cast<long>(size) - 1 : plant;
        if (at >= 0 && static_cast<size_t>(at) < size && range != 0xFFFFFFFFu) slots[at] = range + 7;
        const SlotStatistics expected = TwoPasses(slots);
        SlotStatistics whole;
        AddSlotsToStatistics(slots.data(), slots.size(), whole);
        for (const SlotStatistics& s : {whole, InParts(slots, random)}) {
          EXPECT_EQ(s.free, expected.free) << size << " " << plant << " " << range;
          EXPECT_EQ(s.max, expected.max) << size << " " << plant << " " << range;
          EXPECT_EQ(s.atMax, expected.atMax) << size << " " << plant << " " << range;
        }
      }
    }
  }
}

TEST(SlotTables, UtilisationIsTheWholePercentageRoundedDown) {
  const struct {
    uint64_t Free;
    uint64_t Percent;
  } cases[] = {
      {kSlotsPerTable, 0},
      {kSlotsPerTable - 1, 0},
      {0, 100},
      {1, 99},
      {kSlotsPerTable - (7 * kSlotsPerTable + 99) / 100, 7},
      {kSlotsPerTable - (7 * kSlotsPerTable + 99) / 100 + 1, 6},
      {kSlotsPerTable / 2, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(Utilisation(c.Free), c.Percent) << c.Free;
}

TEST(SlotTables, AllocatedTableIsAlignedAndClear) {
  const uint32_t* table = AllocateSlotTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % 64, 0u);
  EXPECT_TRUE(std::all_of(table, table + kSlotsPerTable, [](uint32_t slot) { return slot == 0; }));
}

}  // namespace
