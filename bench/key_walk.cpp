#include "bench/key_walk.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "bench/fnv_lanes.h"
#include "bench/key_text.h"

namespace slotmeter {

namespace {

// Keys per unit of hashing work: large enough that rendering a chunk's first key in full costs
// nothing, small enough to even out the threads' finishing times.
constexpr uint64_t ChunkKeys = uint64_t{1} << 16;

// Keys per lane hashed before their slots are staged: the results stay in the core's first cache.
constexpr uint32_t LaneBatch = 64;

// Keys staged before their increments are applied: about sixteen increments per cache line of
// the tables, so that each line is fetched once per round rather than once per increment. On
// all cores the tables' traffic is what limits the walk, and a round of 2^26 keys (512 MiB of
// staging) is measured 15 to 20 % faster there than one of 2^25.
constexpr uint64_t RoundKeys = uint64_t{1} << 26;

// 256 KiB of slots: a region's increments hit the core's own cache, and a staged slot is two bytes.
constexpr int RegionBits = 16;

// Blocks are aligned to their size, so a cursor at a block boundary means "block full".
constexpr uint32_t BlockEntries = 512;
constexpr uint32_t NoBlock = UINT32_MAX;
// Blocks a thread takes from the pool at once: their 16 chain links fill one cache line.
constexpr uint64_t BlocksPerGrab = 16;
constexpr size_t HugePage = size_t{2} << 20;

template <typename Entry>
bool AtBlockBoundary(const Entry* cursor) {
  return (reinterpret_cast<uintptr_t>(cursor) & (BlockEntries * sizeof(Entry) - 1)) == 0;
}

}  // namespace

KeyWalk::KeyWalk(const SlotTables& tables, uint64_t stagingBlockLimit, KeyHashing hashing)
    : tables_(tables),
      stagingBlockLimit_(stagingBlockLimit),
      lanes_(hashing == KeyHashing::Fastest && FnvLanesSupported()) {
  const int slotBits = std::countr_one(tables.mask);
  regionBits_ = std::min(RegionBits, slotBits);
  buckets_ = BenchHashCount << (slotBits - regionBits_);
}

KeyWalk::~KeyWalk() { std::free(workspace_); }

bool KeyWalk::Prepare(int threads) {
  if (threads <= threads_) return true;
  std::free(workspace_);
  workspace_ = nullptr;
  threads_ = 0;
  // A round's slot numbers fill whole blocks, and every chain may end in a part-filled one.
  const uint64_t chains = static_cast<uint64_t>(threads) * static_cast<uint64_t>(buckets_);
  const uint64_t wanted =
      RoundKeys * BenchHashCount / BlockEntries + chains + static_cast<uint64_t>(threads) * BlocksPerGrab;
  const uint64_t blocks = std::min({wanted, stagingBlockLimit_, uint64_t{NoBlock}});
  // The pool first, at the workspace's huge-page aligned start; the bookkeeping behind it.
  const size_t poolBytes = blocks * BlockEntries * sizeof(StagedSlot);
  const size_t linksAt = poolBytes;
  const size_t cursorsAt = linksAt + ((blocks * sizeof(uint32_t) + 63) & ~size_t{63});
  const size_t statisticsAt = cursorsAt + chains * sizeof(StagedSlot*);
  const size_t end = statisticsAt + static_cast<size_t>(buckets_) * sizeof(SlotStatistics);
  const size_t bytes = (end + HugePage - 1) & ~(HugePage - 1);
  void* workspace = std::aligned_alloc(HugePage, bytes);
  if (workspace == nullptr) return false;
  madvise(workspace, bytes, MADV_HUGEPAGE);  // advice only
  char* base = static_cast<char*>(workspace);
  workspace_ = workspace;
  pool_ = reinterpret_cast<StagedSlot*>(base);
  poolBlocks_ = blocks;
  nextBlock_ = reinterpret_cast<uint32_t*>(base + linksAt);
  cursor_ = reinterpret_cast<StagedSlot**>(base + cursorsAt);
  std::fill(cursor_, cursor_ + chains, nullptr);
  regionStatistics_ = reinterpret_cast<SlotStatistics*>(base + statisticsAt);
  std::fill(regionStatistics_, regionStatistics_ + buckets_, SlotStatistics{});
  threads_ = threads;
  return true;
}

bool KeyWalk::HashKeys(uint64_t first, uint64_t count, SlotStatistics* statistics) {
  if (!Prepare(omp_get_max_threads())) return false;
  uint64_t done = 0;
  do {
    const uint64_t keys = std::min(RoundKeys, count - done);
    HashRound(first + done, keys, statistics != nullptr && done + keys == count);
    done += keys;
  } while (done < count);
  if (statistics == nullptr) return true;
  const int regionsPerTable = buckets_ / BenchHashCount;
  for (int table = 0; table < BenchHashCount; ++table) {
    statistics[table] = SlotStatistics{};
    for (int region = 0; region < regionsPerTable; ++region)
      MergeStatistics(statistics[table], regionStatistics_[table * regionsPerTable + region]);
  }
  return true;
}

void KeyWalk::HashRound(uint64_t first, uint64_t count, bool scanRegions) {
  const int64_t chunks = static_cast<int64_t>((count + ChunkKeys - 1) / ChunkKeys);
  const uint32_t regionBits = static_cast<uint32_t>(regionBits_);
  const uint32_t regionMask = (1u << regionBits) - 1;
  const uint32_t regionsPerTable = static_cast<uint32_t>(buckets_ / BenchHashCount);
  blocksTaken_.store(0, std::memory_order_relaxed);
#pragma omp parallel
  {
    StagedSlot** cursor = cursor_ + static_cast<size_t>(omp_get_thread_num()) * buckets_;
    FnvLaneResults results[LaneBatch];
    uint32_t crcs[LaneBatch][FnvLaneCount];

    // This thread's blocks not yet used: taken from the pool a few at a time, so that the
    // threads seldom meet on the counter and each writes the chain links of its own blocks.
    uint64_t ownBlock = 0, ownEnd = 0;

    // Stages one slot number in its region's chain; without a free block, increments at once.
    auto stage = [&](int table, uint32_t slot) {
      StagedSlot*& at = cursor[static_cast<uint32_t>(table) * regionsPerTable + (slot >> regionBits)];
      if (AtBlockBoundary(at)) {
        if (ownBlock == ownEnd) {
          ownBlock = blocksTaken_.fetch_add(BlocksPerGrab, std::memory_order_relaxed);
          ownEnd = ownBlock + BlocksPerGrab;
        }
        const uint64_t block = ownBlock++;
        if (block >= poolBlocks_) {
          __atomic_fetch_add(tables_.slots[table] + slot, 1u, __ATOMIC_RELAXED);
          return;
        }
        nextBlock_[block] = at == nullptr ? NoBlock : static_cast<uint32_t>((at - 1 - pool_) / BlockEntries);
        at = pool_ + block * BlockEntries;
      }
      *at++ = static_cast<StagedSlot>(slot & regionMask);
    };

#pragma omp for schedule(dynamic, 1)
    for (int64_t c = 0; c < chunks; ++c) {
      const uint64_t start = first + static_cast<uint64_t>(c) * ChunkKeys;
      const uint64_t keys = std::min(ChunkKeys, first + count - start);
      const uint32_t mask = tables_.mask;
      uint64_t scalarFrom = start;
      if (lanes_) {
        // Eight runs of consecutive keys, one per lane, then the few keys left over one by one.
        const uint64_t run = keys / FnvLaneCount;
        for (uint64_t done = 0; done < run; done += LaneBatch) {
          const uint32_t batch = static_cast<uint32_t>(std::min<uint64_t>(LaneBatch, run - done));
          uint64_t firsts[FnvLaneCount];
          for (int r = 0; r < FnvLaneCount; ++r) firsts[r] = start + static_cast<uint64_t>(r) * run + done;
          HashFnvLanes(firsts, batch, results);
          for (int r = 0; r < FnvLaneCount; ++r) {
            uint64_t value = firsts[r] * KeyStep;
            uint32_t high = static_cast<uint32_t>(value >> 32);
            uint32_t crcHigh = keyCrc_.High(high);
            for (uint32_t i = 0; i < batch; ++i, value += KeyStep) {
              if (static_cast<uint32_t>(value >> 32) != high) {
                high = static_cast<uint32_t>(value >> 32);
                crcHigh = keyCrc_.High(high);
              }
              crcs[i][r] = crcHigh ^ keyCrc_.Low(static_cast<uint32_t>(value));
            }
          }
          // One table at a time, so that only that table's chains are open in the cache.
          for (int f = 0; f < FnvLaneHashes; ++f)
            for (uint32_t i = 0; i < batch; ++i)
              for (int r = 0; r < FnvLaneCount; ++r) stage(f, results[i].hash[f][r] & mask);
          for (uint32_t i = 0; i < batch; ++i)
            for (int r = 0; r < FnvLaneCount; ++r) stage(3, crcs[i][r] & mask);
        }
        scalarFrom = start + run * FnvLaneCount;
      }
      const uint64_t scalarKeys = start + keys - scalarFrom;
      if (scalarKeys == 0) continue;
      // Even and odd keys take turns in two texts: a text is hashed one key after it was
      // written, when its stores have retired, since the hashes' word loads straddle them and
      // could not be forwarded from the store buffer.
      KeyText texts[2];
      uint64_t values[2] = {scalarFrom * KeyStep, (scalarFrom + 1) * KeyStep};
      RenderKeyText(values[0], texts[0]);
      RenderKeyText(values[1], texts[1]);
      for (uint64_t i = 0; i < scalarKeys; ++i) {
        KeyText& text = texts[i & 1];
        const uint64_t value = values[i & 1];
        // In the order of BenchHashes; the CRC of the text is taken from the key value.
        stage(0, FNV1A_Kestrel(text.bytes, KeyTextLength) & mask);
        stage(1, FNV1A_Merganser(text.bytes, KeyTextLength) & mask);
        stage(2, FNV1A_ShearwaterTRIAD(text.bytes, KeyTextLength) & mask);
        stage(3, keyCrc_(value) & mask);
        values[i & 1] = value + 2 * KeyStep;
        AdvanceKeyText(value, values[i & 1], text);
      }
    }
    // The barrier above ends the staging; each region now has one owner, so plain increments.
    const int team = omp_get_num_threads();
#pragma omp for schedule(dynamic, 1)
    for (int bucket = 0; bucket < buckets_; ++bucket) {
      uint32_t* region = tables_.slots[static_cast<uint32_t>(bucket) / regionsPerTable] +
                         (static_cast<uint64_t>(static_cast<uint32_t>(bucket) % regionsPerTable) << regionBits);
      // The region is brought in line by line in address order, which the prefetchers follow at
      // memory's full rate, rather than by its scattered increments, one miss at a time.
      const uint64_t regionSlots = uint64_t{1} << regionBits;
      for (uint64_t line = 0; line < regionSlots; line += 16) __builtin_prefetch(region + line, 1, 2);
      for (int owner = 0; owner < team; ++owner) {
        StagedSlot*& at = cursor_[static_cast<size_t>(owner) * buckets_ + bucket];
        if (at == nullptr) continue;
        uint32_t block = static_cast<uint32_t>((at - 1 - pool_) / BlockEntries);
        const StagedSlot* end = at;
        for (; block != NoBlock; block = nextBlock_[block]) {
          const StagedSlot* slots = pool_ + static_cast<uint64_t>(block) * BlockEntries;
          // The chain's next block lies anywhere in the pool: ask for it while this one is applied.
          if (nextBlock_[block] != NoBlock) {
            const char* next =
                reinterpret_cast<const char*>(pool_ + static_cast<uint64_t>(nextBlock_[block]) * BlockEntries);
            for (int line = 0; line < static_cast<int>(BlockEntries * sizeof(StagedSlot)); line += 64)
              __builtin_prefetch(next + line, 0, 2);
          }
          if (end == nullptr) end = slots + BlockEntries;
          for (; slots != end; ++slots) ++region[*slots];
          end = nullptr;
        }
        at = nullptr;
      }
      if (scanRegions) {
        regionStatistics_[bucket] = SlotStatistics{};
        AddSlotsToStatistics(region, uint64_t{1} << regionBits, regionStatistics_[bucket]);
      }
    }
  }
}

}  // namespace slotmeter
