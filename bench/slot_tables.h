// The bench's slot tables: one per hash function, 2^26 hit counts each, and the per-report
// statistics over a table. A count is kept in two 16-bit halves in separate arrays: the low
// halves take every increment, the high halves only the carries of counts past 65,535, so that
// a walk streams 2 bytes per slot through memory instead of 4. A table is only ever
// incremented, never freed.
#pragma once

#include <cstdint>

namespace slotmeter {

inline constexpr int HashSizeInBits = 26;
inline constexpr uint64_t kSlotsPerTable = uint64_t{1} << HashSizeInBits;
inline constexpr uint32_t kSlotMask = static_cast<uint32_t>(kSlotsPerTable - 1);

// A slot's count is Counts[slot] + 65,536 * Carries[slot], modulo 2^32 like any 32-bit count.
// 16 bits are what the walk's counts need: 2,474 hits per slot on average after the whole walk,
// 2,953 in the deepest slot of these four hashes. Wider counts come only from a hash that piles
// keys into a few slots, and those carry into the high halves, which then take memory.
struct SlotTable {
  uint16_t* Counts;
  uint16_t* Carries;
};

// One block of 2^28 + 65 bytes from the allocator, cleared; the table starts at the first
// multiple of 64 strictly above the block's address: 2^26 counts, then 2^26 carries. False if
// the block is refused. The block is cleared by the allocator's fresh pages rather than by a
// pass over it, so that the carries, which a walk of these keys never needs, take no memory.
// Asks for transparent huge pages, so that the walk's pieces cost fewer TLB misses.
[[nodiscard]] bool AllocateSlotTable(SlotTable& table);

struct SlotStatistics {
  uint64_t free = 0;   // slots holding 0
  uint32_t max = 0;    // the deepest slot
  uint64_t atMax = 0;  // slots holding max
};

// Fold the slots [first, first + count) of a table into the statistics in one pass; the
// statistics of a table are those of its parts merged in any order. Only read the slots.
// The first reads the counts alone and needs every carry of the range to be 0.
void AddCountsToStatistics(const uint16_t* counts, uint64_t count, SlotStatistics& statistics);
void AddWideCountsToStatistics(const uint16_t* counts, const uint16_t* carries, uint64_t count,
                               SlotStatistics& statistics);
void MergeStatistics(SlotStatistics& total, const SlotStatistics& part);

// utilisation: the whole percentage of slots that are not free, rounded down.
[[nodiscard]] inline uint64_t Utilisation(uint64_t freeSlots) {
  return ((kSlotsPerTable - freeSlots) * 100) >> HashSizeInBits;
}

}  // namespace slotmeter
