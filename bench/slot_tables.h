// The bench's slot tables: one per hash function, 2^26 unsigned 32-bit hit counts each, and the
// per-report statistics over a table. A table is only ever incremented, never freed.
#pragma once

#include <cstdint>

namespace slotmeter {

inline constexpr int HashSizeInBits = 26;
inline constexpr uint64_t kSlotsPerTable = uint64_t{1} << HashSizeInBits;
inline constexpr uint32_t kSlotMask = static_cast<uint32_t>(kSlotsPerTable - 1);

// One block of 2^28 + 65 bytes from malloc; the table starts at the first multiple of 64
// strictly above the block's address and its 2^28 bytes are cleared. nullptr if the block is
// refused. Asks for transparent huge pages, so that the increments spread over a table cost
// fewer TLB misses.
[[nodiscard]] uint32_t* AllocateSlotTable();

struct SlotStatistics {
  uint64_t free = 0;   // slots holding 0
  uint32_t max = 0;    // the deepest slot
  uint64_t atMax = 0;  // slots holding max
};

// Folds slots[0..count-1] into the statistics in one pass; the statistics of a table are those
// of its parts merged in any order. Only reads the slots.
void AddSlotsToStatistics(const uint32_t* slots, uint64_t count, SlotStatistics& statistics);
void MergeStatistics(SlotStatistics& total, const SlotStatistics& part);

// utilisation: the whole percentage of slots that are not free, rounded down.
[[nodiscard]] inline uint64_t Utilisation(uint64_t freeSlots) {
  return ((kSlotsPerTable - freeSlots) * 100) >> HashSizeInBits;
}

}  // namespace slotmeter
