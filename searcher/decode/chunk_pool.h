// A pool of equal chunks of decoded bytes, shared by a source's decoders and its reader: a chunk
// is taken and given back under the pool's one lock, allocated when none is free, and all are
// freed at once when the source closes. A chunk belongs to the pool or to whoever took it; every
// chunk of one pool has the size its first taker asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace wispmark {

struct ChunkPool {
  std::mutex Lock;
  std::vector<uint8_t*> Free;  // under Lock
  std::vector<uint8_t*> All;   // under Lock; freed by FreeChunkPool
};

[[nodiscard]] inline uint8_t* TakeChunk(ChunkPool& pool, size_t bytes) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  if (!pool.Free.empty()) {
    uint8_t* chunk = pool.Free.back();
    pool.Free.pop_back();
    return chunk;
  }
  auto* chunk = new uint8_t[bytes];
  pool.All.push_back(chunk);
  return chunk;
}

inline void GiveBack(ChunkPool& pool, uint8_t* chunk) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  pool.Free.push_back(chunk);
}

// Once no thread holds a chunk any more.
inline void FreeChunkPool(ChunkPool& pool) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  for (uint8_t* chunk : pool.All) delete[] chunk;
  pool.All.clear();
  pool.Free.clear();
}

}  // namespace wispmark
