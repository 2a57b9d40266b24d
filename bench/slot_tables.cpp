#include "bench/slot_tables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace slotmeter {

uint32_t* AllocateSlotTable() {
  constexpr size_t kTableBytes = kSlotsPerTable * sizeof(uint32_t);
  void* block = std::malloc(kTableBytes + 65);
  if (block == nullptr) return nullptr;
  // Tables live until the process ends; their blocks are recorded so that they stay reachable.
  // A fixed record, since a growing one could itself be refused; a table beyond it is still
  // reachable through the pointer its caller keeps.
  static void* blocks[16];
  static unsigned recorded = 0;
  if (recorded < std::size(blocks)) blocks[recorded++] = block;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 64) & ~uintptr_t{63};
  // The advice must come before the first touch, so that the clearing faults in huge pages.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t adviseStart = (start + page - 1) & ~(page - 1);
  const uintptr_t adviseEnd = (start + kTableBytes) & ~(page - 1);
  if (adviseEnd > adviseStart)
    madvise(reinterpret_cast<void*>(adviseStart), adviseEnd - adviseStart, MADV_HUGEPAGE);  // advice only
  uint32_t* table = reinterpret_cast<uint32_t*>(start);
  std::memset(table, 0, kTableBytes);
  return table;
}

namespace {

constexpr uint64_t kBlockSlots = 4096;

// A vectorisable max and zero count over a block of slots, and a count of the maximum only
// when the block reaches it. The AVX2 clone has the unsigned vector max that SSE2 lacks.
__attribute__((target_clones("avx2", "default"))) void AddBlock(const uint32_t* slots, uint64_t count,
                                                                SlotStatistics& statistics) {
  uint32_t blockMax = 0;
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

}  // namespace

void AddSlotsToStatistics(const uint32_t* slots, uint64_t count, SlotStatistics& statistics) {
  for (uint64_t first = 0; first < count; first += kBlockSlots)
    AddBlock(slots + first, std::min(kBlockSlots, count - first), statistics);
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
