// Large buffers of decoded bytes on huge pages, where the system gives them: a fresh buffer then
// costs a page fault per 2 MiB instead of per 4 KiB, and a block's dictionary (read at random by
// its matches) misses the TLB less. Memory from AllocateLarge is freed by std::free. Any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

namespace wispmark {

inline constexpr size_t kHugePageBytes = 2 << 20;

// `bytes` of memory, or null; from kHugePageBytes on it is aligned to a huge page and rounded up
// to whole ones, and the system is asked to back it with them (a hint: refused, it stays in small
// pages).
[[nodiscard]] inline void* AllocateLarge(size_t bytes) {
  if (bytes < kHugePageBytes) return std::malloc(bytes);
  if (bytes > SIZE_MAX - kHugePageBytes) return nullptr;
  const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* memory = std::aligned_alloc(kHugePageBytes, rounded);
  if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);
  return memory;
}

}  // namespace wispmark
