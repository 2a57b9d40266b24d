#include "bench/slot_tables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace slotmeter {

bool AllocateSlotTable(SlotTable& table) {
  constexpr size_t kTableBytes = kSlotsPerTable * (sizeof(uint16_t) + sizeof(uint16_t));
  // A block this large is mapped afresh by the allocator, so its clearing touches no page.
  void* block = std::calloc(1, kTableBytes + 65);
  if (block == nullptr) return false;
  // Tables live until the process ends; their blocks are recorded so that they stay reachable.
  // A fixed record, since a growing one could itself be refused; a table beyond it is still
  // reachable through the pointers its caller keeps.
  static void* blocks[16];
  static unsigned recorded = 0;
  if (recorded < std::size(blocks)) blocks[recorded++] = block;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 64) & ~uintptr_t{63};
  // The advice must come before the first touch, so that the walk faults in huge pages.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t adviseStart = (start + page - 1) & ~(page - 1);
  const uintptr_t adviseEnd = (start + kTableBytes) & ~(page - 1);
  if (adviseEnd > adviseStart)
    madvise(reinterpret_cast<void*>(adviseStart), adviseEnd - adviseStart, MADV_HUGEPAGE);  // advice only
  table.Counts = reinterpret_cast<uint16_t*>(start);
  table.Carries = table.Counts + kSlotsPerTable;
  return true;
}

namespace {

constexpr uint64_t kBlockSlots = 4096;

// A vectorisable max and zero count over a block of slots, and a count of the maximum only
// when the block reaches it. The AVX2 clone has the unsigned vector max that SSE2 lacks.
template <typename Slot>
inline void AddBlock(const Slot* slots, uint64_t count, SlotStatistics& statistics) {
  Slot blockMax = 0;
  uint32_t zeros = 0;
  for (uint64_t i = 0; i < count; ++i) {
    blockMax = std::max(blockMax, slots[i]);
    zeros += slots[i] == 0;
  }
  statistics.free += zeros;
  if (blockMax < statistics.max) return;
  if (blockMax > statistics.max) {
    statistics.max = blockMax;
    statistics.atMax = 0;
  }
  statistics.atMax += static_cast<uint64_t>(std::count(slots, slots + count, blockMax));
}

__attribute__((target_clones("avx2", "default"))) void AddNarrowBlock(const uint16_t* counts, uint64_t count,
                                                                      SlotStatistics& statistics) {
  AddBlock(counts, count, statistics);
}

__attribute__((target_clones("avx2", "default"))) void AddWideBlock(const uint16_t* counts, const uint16_t* carries,
                                                                    uint64_t count, SlotStatistics& statistics) {
  uint32_t slots[kBlockSlots];
  for (uint64_t i = 0; i < count; ++i) slots[i] = counts[i] + (uint32_t{carries[i]} << 16);
  AddBlock(slots, count, statistics);
}

}  // namespace

void AddCountsToStatistics(const uint16_t* counts, uint64_t count, SlotStatistics& statistics) {
  for (uint64_t first = 0; first < count; first += kBlockSlots)
    AddNarrowBlock(counts + first, std::min(kBlockSlots, count - first), statistics);
}

void AddWideCountsToStatistics(const uint16_t* counts, const uint16_t* carries, uint64_t count,
                               SlotStatistics& statistics) {
  for (uint64_t first = 0; first < count; first += kBlockSlots)
    AddWideBlock(counts + first, carries + first, std::min(kBlockSlots, count - first), statistics);
}

void MergeStatistics(SlotStatistics& total, const SlotStatistics& part) {
  total.free += part.free;
  if (part.max > total.max) {
    total.max = part.max;
    total.atMax = part.atMax;
  } else if (part.max == total.max) {
    total.atMax += part.atMax;
  }
}

}  // namespace slotmeter
