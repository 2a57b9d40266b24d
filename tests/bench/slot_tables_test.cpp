#include "bench/slot_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/bench/bench_twins.h"

using namespace slotmeter;

namespace {

// A table's slots as the walk keeps them: low halves, and high halves that are all 0 when `narrow`.
struct SplitSlots {
  std::vector<uint16_t> Counts, Carries;
  bool Narrow = true;
};

SplitSlots Split(const std::vector<uint32_t>& slots) {
  SplitSlots split;
  for (uint32_t slot : slots) {
    split.Counts.push_back(static_cast<uint16_t>(slot));
    split.Carries.push_back(static_cast<uint16_t>(slot >> 16));
    split.Narrow = split.Narrow && slot <= UINT16_MAX;
  }
  return split;
}

// The statistics of slots [first, first + count), read as the narrow scan reads them where it can.
void AddPart(const SplitSlots& slots, size_t first, size_t count, bool wide, SlotStatistics& statistics) {
  if (wide)
    AddWideCountsToStatistics(slots.Counts.data() + first, slots.Carries.data() + first, count, statistics);
  else
    AddCountsToStatistics(slots.Counts.data() + first, count, statistics);
}

// The statistics of parts, merged in a shuffled order, are those of the whole.
SlotStatistics InParts(const SplitSlots& slots, bool wide, std::mt19937& random) {
  const size_t size = slots.Counts.size();
  std::vector<size_t> cuts = {0, size};
  for (int i = 0; i < 3 && size != 0; ++i) cuts.push_back(random() % size);
  std::sort(cuts.begin(), cuts.end());
  std::vector<SlotStatistics> parts;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    parts.emplace_back();
    AddPart(slots, cuts[i], cuts[i + 1] - cuts[i], wide, parts.back());
  }
  std::shuffle(parts.begin(), parts.end(), random);
  SlotStatistics total;
  for (const SlotStatistics& part : parts) MergeStatistics(total, part);
  return total;
}

TEST(SlotTables, StatisticsMatchTwoPasses) {
  std::mt19937 random(3);
  // Sizes around the scan's 4096-slot blocks; values from a small range so that the maximum
  // is shared by many slots, or one planted maximum at the start, the end or a block edge;
  // values of 16 bits, read by both scans, and of 32 bits, read by the wide one.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 4096 + 17, 100000};
  const int plantAt[] = {-1, 0, 4095, 4096, -2};  // -1: none, -2: the last slot
  for (size_t size : sizes) {
    for (int plant : plantAt) {
      for (uint32_t range : {1u, 2u, 5u, 0xFFF0u, 0x10000u, 0xFFFFFFFFu}) {
        std::vector<uint32_t> slots(size);
        for (uint32_t& slot : slots) slot = range == 0xFFFFFFFFu ? static_cast<uint32_t>(random()) : random() % range;
        const long at = plant == -2 ? static_cast<long>(size) - 1 : plant;
        if (at >= 0 && static_cast<size_t>(at) < size && range != 0xFFFFFFFFu) slots[at] = range + 7;
        const SlotStatistics expected = TwoPasses(slots);
        const SplitSlots split = Split(slots);
        for (const bool wide : {false, true}) {
          if (!wide && !split.Narrow) continue;
          SlotStatistics whole;
          AddPart(split, 0, size, wide, whole);
          for (const SlotStatistics& s : {whole, InParts(split, wide, random)}) {
            EXPECT_EQ(s.free, expected.free) << size << " " << plant << " " << range << " " << wide;
            EXPECT_EQ(s.max, expected.max) << size << " " << plant << " " << range << " " << wide;
            EXPECT_EQ(s.atMax, expected.atMax) << size << " " << plant << " " << range << " " << wide;
          }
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
  SlotTable table{};
  ASSERT_TRUE(AllocateSlotTable(table));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table.Counts) % 64, 0u);
  EXPECT_EQ(table.Carries, table.Counts + kSlotsPerTable);
  const auto clear = [](uint16_t half) { return half == 0; };
  EXPECT_TRUE(std::all_of(table.Counts, table.Counts + kSlotsPerTable, clear));
  EXPECT_TRUE(std::all_of(table.Carries, table.Carries + kSlotsPerTable, clear));
}

}  // namespace
