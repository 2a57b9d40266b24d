// A pool of equal chunks of decoded bytes, shared by a source's decoders and its reader: a chunk
// is taken and given back under the pool's one lock, allocated when none is free, and all are
// freed at once when the source closes. A chunk belongs to the pool or to whoever took it; every
// chunk of one pool has the size its first taker asked for. Chunks of half a huge page or more
// are cut from slabs on huge pages (huge_pages.h), so that a fresh chunk costs no page fault per
// 4 KiB; a slab's spare chunks go to the free list at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "searcher/decode/huge_pages.h"

namespace wispmark {

struct ChunkPool {
  std::mutex Lock;
  std::vector<uint8_t*> Free;  // under Lock
  std::vector<uint8_t*> All;   // the slabs; under Lock; freed by FreeChunkPool
};

// A chunk, or null when the system gives no memory for one.
[[nodiscard]] inline uint8_t* TryTakeChunk(ChunkPool& pool, size_t bytes) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  if (!pool.Free.empty()) {
    uint8_t* chunk = pool.Free.back();
    pool.Free.pop_back();
    return chunk;
  }
  const size_t perSlab = bytes >= kHugePageBytes / 2 && bytes < kHugePageBytes ? kHugePageBytes / bytes : 1;
  auto* slab = static_cast<uint8_t*>(AllocateLarge(bytes * perSlab));
  if (slab == nullptr) return nullptr;
  pool.All.push_back(slab);
  for (size_t spare = 1; spare < perSlab; ++spare) pool.Free.push_back(slab + spare * bytes);
  return slab;
}

// A chunk; std::bad_alloc when the system gives no memory for one.
[[nodiscard]] inline uint8_t* TakeChunk(ChunkPool& pool, size_t bytes) {
  uint8_t* chunk = TryTakeChunk(pool, bytes);
  if (chunk == nullptr) throw std::bad_alloc();
  return chunk;
}

inline void GiveBack(ChunkPool& pool, uint8_t* chunk) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  pool.Free.push_back(chunk);
}

// Once no thread holds a chunk any more.
inline void FreeChunkPool(ChunkPool& pool) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  for (uint8_t* slab : pool.All) std::free(slab);
  pool.All.clear();
  pool.Free.clear();
}

}  // namespace wispmark
