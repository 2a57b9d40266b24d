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
constexpr uint64_t kChunkKeys = uint64_t{1} << 16;

// Keys per lane hashed before their slots are staged: the results stay in the core's first cache.
constexpr uint32_t kLaneBatch = 64;

// Keys staged before their increments are applied: about sixteen increments per cache line of
// the tables, so that each line is fetched once per round rather than once per increment. On
// all cores the tables' traffic is what limits the walk, and a round of 2^26 keys (512 MiB of
// staging) is measured 15 to 20 % faster there than one of 2^25.
constexpr uint64_t kRoundKeys = uint64_t{1} << 26;
// Where memory is short the rounds halve down to this (1 MiB of staging plus the chains' ends),
// which still keeps four chunks for the team; below it the increments go straight to the tables.
constexpr uint64_t kMinimumRoundKeys = uint64_t{1} << 18;

// 256 KiB of slots: a region's increments hit the core's own cache, and a staged slot is two bytes.
constexpr int kRegionBits = 16;

// Blocks are aligned to their size, so a cursor at a block boundary means "block full".
constexpr uint32_t kBlockEntries = 512;
constexpr uint32_t kNoBlock = UINT32_MAX;
// Blocks a thread takes from the pool at once: their 16 chain links fill one cache line.
constexpr uint64_t kBlocksPerGrab = 16;
constexpr size_t kHugePage = size_t{2} << 20;

template <typename Entry>
bool AtBlockBoundary(const Entry* cursor) {
  return (reinterpret_cast<uintptr_t>(cursor) & (kBlockEntries * sizeof(Entry) - 1)) == 0;
}

}  // namespace

int StartWalkTeam() {
  // A region with no effect would be left out by the compiler.
  int team = 0;
#pragma omp parallel
  {
#pragma omp master
    team = omp_get_num_threads();
  }
  return team;
}

// One thread's view of the staging in one round.
struct KeyWalk::ThreadStaging {
  StagedSlot** Cursor;  // this thread's row of KeyWalk::Cursor
  // This thread's blocks not yet used: taken from the pool a few at a time, so that the threads
  // seldom meet on the counter and each writes the chain links of its own blocks.
  uint64_t OwnBlock = 0;
  uint64_t OwnEnd = 0;
};

KeyWalk::KeyWalk(const SlotTables& tables, uint64_t stagingBlockLimit, KeyHashing hashing)
    : Tables(tables),
      StagingBlockLimit(stagingBlockLimit),
      Lanes(hashing == KeyHashing::Fastest && FnvLanesSupported()) {
  const int slotBits = std::countr_one(tables.Mask);
  RegionBits = std::min(kRegionBits, slotBits);
  Buckets = kBenchHashCount << (slotBits - RegionBits);
}

KeyWalk::~KeyWalk() { std::free(Workspace); }

bool KeyWalk::Prepare(int threads) {
  if (threads <= Threads) return true;
  std::free(Workspace);
  Workspace = nullptr;
  Threads = 0;
  RoundKeys = 0;
  // A round's slot numbers fill whole blocks, and every chain may end in a part-filled one.
  const uint64_t chains = static_cast<uint64_t>(threads) * static_cast<uint64_t>(Buckets);
  const auto blocksFor = [&](uint64_t roundKeys) {
    return roundKeys * kBenchHashCount / kBlockEntries + chains + static_cast<uint64_t>(threads) * kBlocksPerGrab;
  };
  const uint64_t blockLimit = std::min(StagingBlockLimit, uint64_t{kNoBlock});
  // The largest round whose staging is within the limit and granted.
  for (uint64_t roundKeys = kRoundKeys; roundKeys > kMinimumRoundKeys; roundKeys /= 2)
    if (blocksFor(roundKeys) <= blockLimit && TakeWorkspace(threads, roundKeys, blocksFor(roundKeys))) return true;
  // The smallest round: the staging that the limit leaves, else the bookkeeping alone.
  return TakeWorkspace(threads, kMinimumRoundKeys, std::min(blocksFor(kMinimumRoundKeys), blockLimit)) ||
         TakeWorkspace(threads, kMinimumRoundKeys, 0);
}

bool KeyWalk::TakeWorkspace(int threads, uint64_t roundKeys, uint64_t blocks) {
  const uint64_t chains = static_cast<uint64_t>(threads) * static_cast<uint64_t>(Buckets);
  // The pool first, at the workspace's huge-page aligned start; the bookkeeping behind it.
  const size_t poolBytes = blocks * kBlockEntries * sizeof(StagedSlot);
  const size_t linksAt = poolBytes;
  const size_t cursorsAt = linksAt + ((blocks * sizeof(uint32_t) + 63) & ~size_t{63});
  const size_t statisticsAt = cursorsAt + chains * sizeof(StagedSlot*);
  const size_t end = statisticsAt + static_cast<size_t>(Buckets) * sizeof(SlotStatistics);
  const size_t bytes = (end + kHugePage - 1) & ~(kHugePage - 1);
  void* workspace = std::aligned_alloc(kHugePage, bytes);
  if (workspace == nullptr) return false;
  madvise(workspace, bytes, MADV_HUGEPAGE);  // advice only
  char* base = static_cast<char*>(workspace);
  Workspace = workspace;
  Pool = reinterpret_cast<StagedSlot*>(base);
  PoolBlocks = blocks;
  NextBlock = reinterpret_cast<uint32_t*>(base + linksAt);
  Cursor = reinterpret_cast<StagedSlot**>(base + cursorsAt);
  std::fill(Cursor, Cursor + chains, nullptr);
  RegionStatistics = reinterpret_cast<SlotStatistics*>(base + statisticsAt);
  std::fill(RegionStatistics, RegionStatistics + Buckets, SlotStatistics{});
  Threads = threads;
  RoundKeys = roundKeys;
  return true;
}

bool KeyWalk::HashKeys(uint64_t first, uint64_t count, SlotStatistics* statistics) {
  if (!Prepare(omp_get_max_threads())) return false;
  if (!Crc) Crc.emplace();
  uint64_t done = 0;
  do {
    const uint64_t keys = std::min(RoundKeys, count - done);
    const bool scanRegions = statistics != nullptr && done + keys == count;
    BlocksTaken.store(0, std::memory_order_relaxed);
#pragma omp parallel
    {
      StageKeys(first + done, keys);
      ApplyStagedIncrements(scanRegions);
    }
    done += keys;
  } while (done < count);
  if (statistics == nullptr) return true;
  const int regionsPerTable = Buckets / kBenchHashCount;
  for (int table = 0; table < kBenchHashCount; ++table) {
    statistics[table] = SlotStatistics{};
    for (int region = 0; region < regionsPerTable; ++region)
      MergeStatistics(statistics[table], RegionStatistics[table * regionsPerTable + region]);
  }
  return true;
}

// Stages one slot number in its region's chain; without a free block, increments at once.
inline void KeyWalk::Stage(ThreadStaging& staging, BenchHashId hash, uint32_t slot) {
  const uint32_t table = static_cast<uint32_t>(TableOf(hash));
  const uint32_t regionsPerTable = static_cast<uint32_t>(Buckets / kBenchHashCount);
  const uint32_t regionBits = static_cast<uint32_t>(RegionBits);
  StagedSlot*& at = staging.Cursor[table * regionsPerTable + (slot >> regionBits)];
  if (AtBlockBoundary(at)) {
    if (staging.OwnBlock == staging.OwnEnd) {
      staging.OwnBlock = BlocksTaken.fetch_add(kBlocksPerGrab, std::memory_order_relaxed);
      staging.OwnEnd = staging.OwnBlock + kBlocksPerGrab;
    }
    const uint64_t block = staging.OwnBlock++;
    if (block >= PoolBlocks) {
      __atomic_fetch_add(Tables.Slots[table] + slot, 1u, __ATOMIC_RELAXED);
      return;
    }
    NextBlock[block] = at == nullptr ? kNoBlock : static_cast<uint32_t>((at - 1 - Pool) / kBlockEntries);
    at = Pool + block * kBlockEntries;
  }
  *at++ = static_cast<StagedSlot>(slot & ((1u << regionBits) - 1));
}

// Called by every thread of the team: the round's keys in chunks, each hashed and its slots staged.
void KeyWalk::StageKeys(uint64_t first, uint64_t count) {
  const int64_t chunks = static_cast<int64_t>((count + kChunkKeys - 1) / kChunkKeys);
  ThreadStaging staging{Cursor + static_cast<size_t>(omp_get_thread_num()) * Buckets};
#pragma omp for schedule(dynamic, 1)
  for (int64_t c = 0; c < chunks; ++c) {
    const uint64_t start = first + static_cast<uint64_t>(c) * kChunkKeys;
    const uint64_t keys = std::min(kChunkKeys, first + count - start);
    // Eight runs of consecutive keys, one per lane, then the few keys left over one by one.
    const uint64_t inLanes = Lanes ? keys / kFnvLaneCount * kFnvLaneCount : 0;
    if (inLanes != 0) StageChunkInLanes(staging, start, inLanes);
    if (inLanes != keys) StageChunkKeyByKey(staging, start + inLanes, keys - inLanes);
  }
}

// `keys` is a multiple of kFnvLaneCount: lane r hashes the r-th run of keys / kFnvLaneCount.
void KeyWalk::StageChunkInLanes(ThreadStaging& staging, uint64_t start, uint64_t keys) {
  FnvLaneResults results[kLaneBatch];
  uint32_t crcs[kLaneBatch][kFnvLaneCount];
  const uint32_t mask = Tables.Mask;
  const uint64_t run = keys / kFnvLaneCount;
  for (uint64_t done = 0; done < run; done += kLaneBatch) {
    const uint32_t batch = static_cast<uint32_t>(std::min<uint64_t>(kLaneBatch, run - done));
    uint64_t firsts[kFnvLaneCount];
    for (int r = 0; r < kFnvLaneCount; ++r) firsts[r] = start + static_cast<uint64_t>(r) * run + done;
    HashFnvLanes(firsts, batch, results);
    for (int r = 0; r < kFnvLaneCount; ++r) {
      uint64_t value = firsts[r] * kKeyStep;
      uint32_t high = static_cast<uint32_t>(value >> 32);
      uint32_t crcHigh = Crc->High(high);
      for (uint32_t i = 0; i < batch; ++i, value += kKeyStep) {
        if (static_cast<uint32_t>(value >> 32) != high) {
          high = static_cast<uint32_t>(value >> 32);
          crcHigh = Crc->High(high);
        }
        crcs[i][r] = crcHigh ^ Crc->Low(static_cast<uint32_t>(value));
      }
    }
    // One table at a time, so that only that table's chains are open in the cache.
    for (int f = 0; f < kFnvLaneHashes; ++f)
      for (uint32_t i = 0; i < batch; ++i)
        for (int r = 0; r < kFnvLaneCount; ++r) Stage(staging, BenchHashId{f}, results[i].Hash[f][r] & mask);
    for (uint32_t i = 0; i < batch; ++i)
      for (int r = 0; r < kFnvLaneCount; ++r) Stage(staging, BenchHashId::Crc, crcs[i][r] & mask);
  }
}

void KeyWalk::StageChunkKeyByKey(ThreadStaging& staging, uint64_t start, uint64_t keys) {
  const uint32_t mask = Tables.Mask;
  // Even and odd keys take turns in two texts: a text is hashed one key after it was written,
  // when its stores have retired, since the hashes' word loads straddle them and could not be
  // forwarded from the store buffer.
  KeyText texts[2];
  uint64_t values[2] = {start * kKeyStep, (start + 1) * kKeyStep};
  RenderKeyText(values[0], texts[0]);
  RenderKeyText(values[1], texts[1]);
  for (uint64_t i = 0; i < keys; ++i) {
    KeyText& text = texts[i & 1];
    const uint64_t value = values[i & 1];
    // The CRC of the text is taken from the key value.
    Stage(staging, BenchHashId::Kestrel, FNV1A_Kestrel(text.Bytes, kKeyTextLength) & mask);
    Stage(staging, BenchHashId::Merganser, FNV1A_Merganser(text.Bytes, kKeyTextLength) & mask);
    Stage(staging, BenchHashId::ShearwaterTRIAD, FNV1A_ShearwaterTRIAD(text.Bytes, kKeyTextLength) & mask);
    Stage(staging, BenchHashId::Crc, (*Crc)(value)&mask);
    values[i & 1] = value + 2 * kKeyStep;
    AdvanceKeyText(value, values[i & 1], text);
  }
}

// Called by every thread of the team after the staging's barrier: each region now has one owner,
// so plain increments. The rows of every thread the workspace holds are read; a row of a thread
// that did not stage is all nullptr.
void KeyWalk::ApplyStagedIncrements(bool scanRegions) {
  const uint32_t regionBits = static_cast<uint32_t>(RegionBits);
  const uint32_t regionsPerTable = static_cast<uint32_t>(Buckets / kBenchHashCount);
#pragma omp for schedule(dynamic, 1)
  for (int bucket = 0; bucket < Buckets; ++bucket) {
    uint32_t* region = Tables.Slots[static_cast<uint32_t>(bucket) / regionsPerTable] +
                       (static_cast<uint64_t>(static_cast<uint32_t>(bucket) % regionsPerTable) << regionBits);
    // The region is brought in line by line in address order, which the prefetchers follow at
    // memory's full rate, rather than by its scattered increments, one miss at a time.
    const uint64_t regionSlots = uint64_t{1} << regionBits;
    for (uint64_t line = 0; line < regionSlots; line += 16) __builtin_prefetch(region + line, 1, 2);
    for (int owner = 0; owner < Threads; ++owner) {
      StagedSlot*& at = Cursor[static_cast<size_t>(owner) * Buckets + bucket];
      if (at == nullptr) continue;
      uint32_t block = static_cast<uint32_t>((at - 1 - Pool) / kBlockEntries);
      const StagedSlot* end = at;
      for (; block != kNoBlock; block = NextBlock[block]) {
        const StagedSlot* slots = Pool + static_cast<uint64_t>(block) * kBlockEntries;
        // The chain's next block lies anywhere in the pool: ask for it while this one is applied.
        if (NextBlock[block] != kNoBlock) {
          const char* next =
              reinterpret_cast<const char*>(Pool + static_cast<uint64_t>(NextBlock[block]) * kBlockEntries);
          for (int line = 0; line < static_cast<int>(kBlockEntries * sizeof(StagedSlot)); line += 64)
            __builtin_prefetch(next + line, 0, 2);
        }
        if (end == nullptr) end = slots + kBlockEntries;
        for (; slots != end; ++slots) ++region[*slots];
        end = nullptr;
      }
      at = nullptr;
    }
    if (scanRegions) {
      RegionStatistics[bucket] = SlotStatistics{};
      AddSlotsToStatistics(region, regionSlots, RegionStatistics[bucket]);
    }
  }
}

}  // namespace slotmeter
