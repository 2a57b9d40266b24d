#include "bench/key_walk.h"

#include <immintrin.h>
#include <omp.h>
#include <sys/mman.h>
#include <x86intrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "bench/fnv_lanes.h"
#include "bench/key_text.h"

namespace slotmeter {

namespace {

// Keys per unit of hashing work: large enough that rendering a chunk's first key in full costs
// nothing, small enough to even out the threads' finishing times.
constexpr uint64_t kChunkKeys = uint64_t{1} << 16;

// Keys per lane hashed before their slots are partitioned: the results stay in the core's first cache.
constexpr uint32_t kLaneBatch = 64;

// Where memory is short the rounds halve down to this (1 MiB of staging plus the chains' ends),
// which still keeps four chunks for the team; below it the increments go straight to the tables.
constexpr uint64_t kMinimumRoundKeys = uint64_t{1} << 18;

// 2^16 slots: a piece's 128 KiB of counts sit in the core's second cache beside its share of the
// staging stream, and a staged slot (its offset in the piece) is two bytes.
constexpr int kRegionBits = 16;

// A thread's write-combining line of one piece holds 32 staged slots. Where the next one goes is
// a cursor of its own (the slot's index among the thread's lines, 32 times the bucket plus the
// line's fill), in a small array that stays in the first cache: a slot then costs one load of
// its cursor, its store and the cursor's, and never waits for a line that one table's 64 KiB of
// lines pushed out of a 32 KiB first cache. A block of the staging pool holds 16 such lines.
// Lines go out whole, so a chain's blocks are full but for the newest.
constexpr uint32_t kLineSlots = 64 / sizeof(uint16_t);
constexpr uint32_t kBlockLines = 16;
constexpr uint32_t kBlockSlots = kLineSlots * kBlockLines;
constexpr uint32_t kNoBlock = UINT32_MAX;
constexpr uint32_t kNoBucket = UINT32_MAX;
// Lines of the next piece asked for per block of increments: a round's piece has about 128
// blocks, and its successor 2,048 lines.
constexpr uint32_t kPrefetchLinesPerBlock = 16;
// Blocks a thread takes from the pool at once, so that the threads seldom meet on the counter.
constexpr uint64_t kBlocksPerGrab = 16;
constexpr size_t kHugePage = size_t{2} << 20;
// The most staging that two rounds to a batch may take: 1 GiB of staged slots and the chains'
// part-filled blocks of up to 31 threads. With the tables' 512 MiB of counts and the bookkeeping
// the program then stays below 1.86 GiB (2 GB); more threads than that stage one round at a time.
constexpr uint64_t kTwoRoundStagingBytes = uint64_t{5} << 28;

// A count of 16 bits takes this many increments from 0 before it would carry.
constexpr uint32_t kNarrowLimit = UINT16_MAX;

constexpr size_t RoundUpToLine(size_t bytes) { return (bytes + 63) & ~size_t{63}; }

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

// The head of one thread's row of the workspace.
struct KeyWalk::ThreadRow {
  // This thread's blocks not yet used: taken from the pool a few at a time, so that each thread
  // writes the chain links of its own blocks.
  uint64_t OwnBlock = 0;
  uint64_t OwnEnd = 0;
  WalkTicks Ticks;
};

// One thread's staged slots of one piece in a round: `Entries` slots in its blocks, the newest
// block first; the older blocks are full, and so are all lines but the last. 32 bits hold any
// round's slots of one piece (a round has at most 2^26 keys), and a block's number (the pool has
// fewer than 2^32 blocks).
struct KeyWalk::Chain {
  uint32_t Entries;
  uint32_t Newest;
};

// A thread's row: its head, then a write-combining line per bucket, then its chains.
KeyWalk::ThreadRow& KeyWalk::Row(int thread) const {
  return *reinterpret_cast<ThreadRow*>(ThreadRows + static_cast<size_t>(thread) * RowBytes);
}
KeyWalk::StagedSlot* KeyWalk::Lines(int thread) const {
  return reinterpret_cast<StagedSlot*>(ThreadRows + static_cast<size_t>(thread) * RowBytes + 64);
}
KeyWalk::Chain* KeyWalk::Chains(int thread) const {
  return reinterpret_cast<Chain*>(Lines(thread) + static_cast<size_t>(Buckets) * kLineSlots);
}
uint32_t* KeyWalk::Cursors(int thread) const {
  return reinterpret_cast<uint32_t*>(
      ThreadRows + static_cast<size_t>(thread) * RowBytes + 64 +
      RoundUpToLine(static_cast<size_t>(Buckets) * kLineSlots * sizeof(StagedSlot)) +
      RoundUpToLine(static_cast<size_t>(BatchRounds) * static_cast<size_t>(Buckets) * sizeof(Chain)));
}

KeyWalk::KeyWalk(const SlotTables& tables, uint64_t stagingBlockLimit, KeyHashing hashing, uint64_t largestRoundKeys)
    : Tables(tables),
      StagingBlockLimit(stagingBlockLimit),
      LargestRoundKeys(largestRoundKeys),
      Lanes(hashing == KeyHashing::Fastest && FnvLanesSupported()) {
  const int slotBits = std::countr_one(tables.Mask);
  RegionBits = std::min(kRegionBits, slotBits);
  Buckets = kBenchHashCount << (slotBits - RegionBits);
  static_assert(sizeof(ThreadRow) <= 64);
}

KeyWalk::~KeyWalk() {
  std::free(Workspace);
  std::free(PieceStatistics);
}

bool KeyWalk::Prepare(int threads) {
  // The pieces' state lives as long as the walk, since the tables keep their counts.
  if (PieceStatistics == nullptr) {
    const size_t buckets = static_cast<size_t>(Buckets);
    void* state =
        std::calloc(1, buckets * (kMaxBatchRounds * sizeof(SlotStatistics) + sizeof(uint32_t) + sizeof(uint8_t)));
    if (state == nullptr) return false;
    PieceStatistics = static_cast<SlotStatistics*>(state);
    DeepestBound = reinterpret_cast<uint32_t*>(PieceStatistics + kMaxBatchRounds * buckets);
    Widened = reinterpret_cast<uint8_t*>(DeepestBound + buckets);
  }
  if (threads <= Threads) return true;
  std::free(Workspace);
  Workspace = nullptr;
  Threads = 0;
  BatchRounds = 0;
  RoundKeys = 0;
  // A batch's slots fill whole blocks, every chain of each of its rounds may end in a
  // part-filled one, and each thread may leave part of its last grab unused. So a pool of this
  // many blocks never runs out within a batch: only a smaller one sends increments straight to
  // the tables, and only with one round to a batch, so that a round's statistics never see the
  // next round's increments.
  const uint64_t chains = static_cast<uint64_t>(threads) * static_cast<uint64_t>(Buckets);
  const auto blocksFor = [&](int rounds, uint64_t roundKeys) {
    const uint64_t batchRounds = static_cast<uint64_t>(rounds);
    return (batchRounds * roundKeys * kBenchHashCount + kBlockSlots - 1) / kBlockSlots + batchRounds * chains +
           static_cast<uint64_t>(threads) * kBlocksPerGrab;
  };
  const uint64_t blockLimit = std::min(StagingBlockLimit, uint64_t{kNoBlock});
  // Two of the largest rounds to a batch, if their staging is within the limit and granted. Two
  // rounds of half the size would cost the tables' traffic of one of the largest, in more memory.
  const uint64_t largest = LargestRoundKeys;
  const uint64_t batchBlocks = blocksFor(kMaxBatchRounds, largest);
  if (batchBlocks <= blockLimit && batchBlocks * kBlockSlots * sizeof(StagedSlot) <= kTwoRoundStagingBytes &&
      TakeWorkspace(threads, kMaxBatchRounds, largest, batchBlocks))
    return true;
  // Else one round to a batch: the largest whose staging is within the limit and granted.
  const uint64_t smallest = std::min(kMinimumRoundKeys, largest);
  for (uint64_t roundKeys = largest; roundKeys > smallest; roundKeys /= 2)
    if (blocksFor(1, roundKeys) <= blockLimit && TakeWorkspace(threads, 1, roundKeys, blocksFor(1, roundKeys)))
      return true;
  // The smallest round: the staging that the limit leaves, else the bookkeeping alone.
  return TakeWorkspace(threads, 1, smallest, std::min(blocksFor(1, smallest), blockLimit)) ||
         TakeWorkspace(threads, 1, smallest, 0);
}

bool KeyWalk::TakeWorkspace(int threads, int batchRounds, uint64_t roundKeys, uint64_t blocks) {
  const size_t buckets = static_cast<size_t>(Buckets);
  const size_t rowBytes = 64 + buckets * kLineSlots * sizeof(StagedSlot) +
                          RoundUpToLine(static_cast<size_t>(batchRounds) * buckets * sizeof(Chain)) +
                          RoundUpToLine(buckets * sizeof(uint32_t));
  // The pool first, at the workspace's huge-page aligned start; the bookkeeping behind it.
  const size_t poolBytes = blocks * kBlockSlots * sizeof(StagedSlot);
  const size_t linksAt = poolBytes;
  const size_t rowsAt = linksAt + RoundUpToLine(blocks * sizeof(uint32_t));
  const size_t end = rowsAt + static_cast<size_t>(threads) * rowBytes;
  const size_t bytes = (end + kHugePage - 1) & ~(kHugePage - 1);
  void* workspace = std::aligned_alloc(kHugePage, bytes);
  if (workspace == nullptr) return false;
  madvise(workspace, bytes, MADV_HUGEPAGE);  // advice only
  char* base = static_cast<char*>(workspace);
  Workspace = workspace;
  Pool = reinterpret_cast<StagedSlot*>(base);
  PoolBlocks = blocks;
  NextBlock = reinterpret_cast<uint32_t*>(base + linksAt);
  ThreadRows = base + rowsAt;
  RowBytes = rowBytes;
  BatchRounds = batchRounds;
  // Empty lines and chains in every row, each cursor at the start of its line; the rounds leave
  // them so.
  std::memset(ThreadRows, 0, static_cast<size_t>(threads) * rowBytes);
  for (int thread = 0; thread < threads; ++thread)
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) Cursors(thread)[bucket] = bucket * kLineSlots;
  Threads = threads;
  RoundKeys = roundKeys;
  return true;
}

bool KeyWalk::HashKeys(uint64_t first, uint64_t count, SlotStatistics* statistics) {
  const uint64_t parts[1] = {count};
  SlotStatistics partStatistics[1][kBenchHashCount];
  if (!HashParts(first, parts, statistics == nullptr ? nullptr : partStatistics)) return false;
  if (statistics != nullptr) std::copy(partStatistics[0], partStatistics[0] + kBenchHashCount, statistics);
  return true;
}

bool KeyWalk::HashParts(uint64_t first, std::span<const uint64_t> partKeys,
                        SlotStatistics (*statistics)[kBenchHashCount]) {
  if (!Prepare(omp_get_max_threads())) return false;
  if (!Crc) Crc.emplace();
  const int piecesPerTable = Buckets / kBenchHashCount;
  size_t part = 0;
  uint64_t partDone = 0, next = first;
  while (part < partKeys.size()) {
    // Rounds up to the batch's size; a part's end ends a round, a part of no keys is one round.
    BatchSize = 0;
    while (BatchSize < BatchRounds && part < partKeys.size()) {
      const uint64_t keys = std::min(RoundKeys, partKeys[part] - partDone);
      partDone += keys;
      const bool endsPart = partDone == partKeys[part];
      Batch[BatchSize++] = Round{next, keys, endsPart && statistics != nullptr ? static_cast<int>(part) : -1};
      next += keys;
      if (endsPart) {
        ++part;
        partDone = 0;
      }
    }
    BlocksTaken.store(0, std::memory_order_relaxed);
    PiecesTaken.store(0, std::memory_order_relaxed);
    IncrementedAtOnce.store(false, std::memory_order_relaxed);
#pragma omp parallel
    {
      // Each phase's ticks stop before its barrier, so that a thread's waiting is left out.
      const int thread = omp_get_thread_num();
      WalkTicks& ticks = Row(thread).Ticks;
      Row(thread).OwnBlock = Row(thread).OwnEnd = 0;
      const uint64_t partitionStart = __rdtsc();
      for (int round = 0; round < BatchSize; ++round) PartitionKeys(round, Batch[round].First, Batch[round].Keys);
      ticks.Partitioning += __rdtsc() - partitionStart;
#pragma omp barrier
      const uint64_t countStart = __rdtsc();
      CountPieces();
      ticks.Counting += __rdtsc() - countStart;
    }
    for (int round = 0; round < BatchSize; ++round) {
      if (Batch[round].ReportsPart < 0) continue;
      SlotStatistics* out = statistics[Batch[round].ReportsPart];
      const SlotStatistics* pieces = PieceStatistics + static_cast<size_t>(round) * static_cast<size_t>(Buckets);
      for (int table = 0; table < kBenchHashCount; ++table) {
        out[table] = SlotStatistics{};
        for (int piece = 0; piece < piecesPerTable; ++piece)
          MergeStatistics(out[table], pieces[table * piecesPerTable + piece]);
      }
    }
  }
  for (int thread = 0; thread < Threads; ++thread) {
    WalkTicks& ticks = Row(thread).Ticks;
    TotalTicks.Partitioning += ticks.Partitioning;
    TotalTicks.Counting += ticks.Counting;
    ticks = WalkTicks{};
  }
  return true;
}

// One thread's staging in one round, where its hot loop finds it: its lines, their cursors and
// the round's chains.
struct KeyWalk::Staging {
  int Thread;
  StagedSlot* Lines;
  uint32_t* Cursors;
  Chain* Chains;
};

// Adds one staged slot to its piece's line. The slot that fills a line goes out with it from a
// register: a load of the line's last 16 bytes could not take it from the store buffer, and
// would wait for the store to reach the cache.
inline void KeyWalk::Put(Staging& staging, uint32_t bucket, StagedSlot slot) {
  const uint32_t at = staging.Cursors[bucket];
  const uint32_t next = at + 1;
  if (next % kLineSlots == 0) {
    const uint32_t lineAt = next - kLineSlots;
    const __m128i tail =
        _mm_insert_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(staging.Lines + lineAt) + 3), slot, 7);
    Flush(staging, bucket, kLineSlots, tail);
    staging.Cursors[bucket] = lineAt;
  } else {
    staging.Lines[at] = slot;
    staging.Cursors[bucket] = next;
  }
}

// Streams a thread's line of one piece (`entries` slots, the last 16 bytes given) to the newest
// block of its chain, taking a new block when that one is full; without a free block,
// increments at once.
void KeyWalk::Flush(Staging& staging, uint32_t bucket, uint32_t entries, __m128i tail) {
  Chain& chain = staging.Chains[bucket];
  StagedSlot* line = staging.Lines + static_cast<size_t>(bucket) * kLineSlots;
  const uint32_t lineInBlock = chain.Entries / kLineSlots % kBlockLines;
  if (lineInBlock == 0) {
    ThreadRow& row = Row(staging.Thread);
    if (row.OwnBlock == row.OwnEnd) {
      row.OwnBlock = BlocksTaken.fetch_add(kBlocksPerGrab, std::memory_order_relaxed);
      row.OwnEnd = row.OwnBlock + kBlocksPerGrab;
    }
    const uint64_t block = row.OwnBlock++;
    if (block >= PoolBlocks) {
      _mm_store_si128(reinterpret_cast<__m128i*>(line) + 3, tail);
      IncrementAtOnce(bucket, line, entries);
      return;
    }
    NextBlock[block] = chain.Entries == 0 ? kNoBlock : chain.Newest;
    chain.Newest = static_cast<uint32_t>(block);
  }
  // The whole line, also past `entries`: a write of all 64 bytes is combined in the processor
  // and goes to memory without a read of the old line.
  const __m128i* from = reinterpret_cast<const __m128i*>(line);
  __m128i* to =
      reinterpret_cast<__m128i*>(Pool + static_cast<uint64_t>(chain.Newest) * kBlockSlots + lineInBlock * kLineSlots);
  for (int part = 0; part < 3; ++part) _mm_stream_si128(to + part, _mm_load_si128(from + part));
  _mm_stream_si128(to + 3, tail);
  chain.Entries += entries;
}

// Without staging the threads share the tables: each increment is atomic, and so is its carry.
void KeyWalk::IncrementAtOnce(uint32_t bucket, const StagedSlot* slots, uint32_t entries) {
  const uint32_t piecesPerTable = static_cast<uint32_t>(Buckets / kBenchHashCount);
  const SlotTable& table = Tables.Table[bucket / piecesPerTable];
  const uint64_t first = static_cast<uint64_t>(bucket % piecesPerTable) << RegionBits;
  IncrementedAtOnce.store(true, std::memory_order_relaxed);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t slot = first + slots[i];
    if (__atomic_fetch_add(table.Counts + slot, 1, __ATOMIC_RELAXED) == UINT16_MAX) {
      __atomic_fetch_add(table.Carries + slot, 1, __ATOMIC_RELAXED);
      __atomic_store_n(Widened + bucket, 1, __ATOMIC_RELAXED);
    }
  }
}

// Called by every thread of the team for each round of the batch: the round's keys in chunks,
// each hashed and its slots partitioned into the round's chains; then the thread's part-filled
// lines go out, and its streamed stores are made visible before the barrier.
void KeyWalk::PartitionKeys(int round, uint64_t first, uint64_t count) {
  const int thread = omp_get_thread_num();
  Staging staging{thread, Lines(thread), Cursors(thread),
                  Chains(thread) + static_cast<size_t>(round) * static_cast<size_t>(Buckets)};
  const int64_t chunks = static_cast<int64_t>((count + kChunkKeys - 1) / kChunkKeys);
#pragma omp for schedule(dynamic, 1) nowait
  for (int64_t c = 0; c < chunks; ++c) {
    const uint64_t start = first + static_cast<uint64_t>(c) * kChunkKeys;
    const uint64_t keys = std::min(kChunkKeys, first + count - start);
    // Eight runs of consecutive keys, one per lane, then the few keys left over one by one.
    const uint64_t inLanes = Lanes ? keys / kFnvLaneCount * kFnvLaneCount : 0;
    if (inLanes != 0) PartitionChunkInLanes(staging, start, inLanes);
    if (inLanes != keys) PartitionChunkKeyByKey(staging, start + inLanes, keys - inLanes);
  }
  for (uint32_t bucket = 0; bucket < static_cast<uint32_t>(Buckets); ++bucket) {
    const uint32_t fill = staging.Cursors[bucket] % kLineSlots;
    if (fill == 0) continue;
    const StagedSlot* line = staging.Lines + static_cast<size_t>(bucket) * kLineSlots;
    Flush(staging, bucket, fill, _mm_load_si128(reinterpret_cast<const __m128i*>(line) + 3));
    staging.Cursors[bucket] = bucket * kLineSlots;
  }
  _mm_sfence();
}

namespace {

// Where eight results each of `count` keys go, at `stride` words from one key's results to the
// next: each one's bucket and its offset in its piece, as Put takes them. All eight lanes at
// once, so that the loop of stores does no more.
__attribute__((target("avx2"))) void SplitSlots(const uint32_t* results, uint32_t stride, uint32_t count, uint32_t mask,
                                                uint32_t regionBits, uint32_t firstBucket, uint32_t* buckets,
                                                uint16_t* offsets) {
  const __m256i slotMask = _mm256_set1_epi32(static_cast<int>(mask));
  const __m256i offsetMask = _mm256_set1_epi32(static_cast<int>((1u << regionBits) - 1));
  const __m256i first = _mm256_set1_epi32(static_cast<int>(firstBucket));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(regionBits));
  for (uint32_t i = 0; i < count; ++i) {
    const __m256i slots =
        _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(results + i * stride)), slotMask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buckets + 8 * i),
                        _mm256_add_epi32(_mm256_srl_epi32(slots, shift), first));
    const __m256i offset = _mm256_and_si256(slots, offsetMask);
    // Each offset fits 16 bits: pack the eight into one 16-byte store.
    const __m256i packed = _mm256_packus_epi32(offset, _mm256_permute2x128_si256(offset, offset, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + 8 * i), _mm256_castsi256_si128(packed));
  }
}

}  // namespace

// `keys` is a multiple of kFnvLaneCount: lane r hashes the r-th run of keys / kFnvLaneCount.
void KeyWalk::PartitionChunkInLanes(const Staging& round, uint64_t start, uint64_t keys) {
  // A copy of its own, which no store of the loop can reach, so that its pointers stay in registers.
  Staging staging = round;
  const uint32_t mask = Tables.Mask;
  const uint32_t regionBits = static_cast<uint32_t>(RegionBits);
  const uint32_t piecesPerTable = static_cast<uint32_t>(Buckets / kBenchHashCount);
  FnvLaneResults results[kLaneBatch];
  alignas(32) uint32_t crcs[kLaneBatch][kFnvLaneCount];
  uint32_t buckets[kLaneBatch * kFnvLaneCount];
  StagedSlot offsets[kLaneBatch * kFnvLaneCount];
  const uint64_t run = keys / kFnvLaneCount;
  for (uint64_t done = 0; done < run; done += kLaneBatch) {
    const uint32_t batch = static_cast<uint32_t>(std::min<uint64_t>(kLaneBatch, run - done));
    uint64_t firsts[kFnvLaneCount], values[kFnvLaneCount];
    for (int r = 0; r < kFnvLaneCount; ++r) {
      firsts[r] = start + static_cast<uint64_t>(r) * run + done;
      values[r] = firsts[r] * kKeyStep;
    }
    HashFnvLanes(firsts, batch, results);
    Crc->Lanes(values, kKeyStep, batch, crcs);
    // One table at a time, so that only that table's lines are open in the cache.
    const uint32_t entries = batch * kFnvLaneCount;
    for (uint32_t f = 0; f < kBenchHashCount; ++f) {
      if (f < kFnvLaneHashes)
        SplitSlots(results[0].Hash[f], sizeof(FnvLaneResults) / sizeof(uint32_t), batch, mask, regionBits,
                   f * piecesPerTable, buckets, offsets);
      else
        SplitSlots(crcs[0], kFnvLaneCount, batch, mask, regionBits, f * piecesPerTable, buckets, offsets);
      for (uint32_t e = 0; e < entries; ++e) Put(staging, buckets[e], offsets[e]);
    }
  }
}

void KeyWalk::PartitionChunkKeyByKey(const Staging& round, uint64_t start, uint64_t keys) {
  Staging staging = round;
  const uint32_t mask = Tables.Mask;
  const uint32_t regionBits = static_cast<uint32_t>(RegionBits);
  const uint32_t offsetMask = (1u << regionBits) - 1;
  const uint32_t piecesPerTable = static_cast<uint32_t>(Buckets / kBenchHashCount);
  const auto put = [&](BenchHashId hash, uint32_t result) {
    const uint32_t slot = result & mask;
    Put(staging, static_cast<uint32_t>(TableOf(hash)) * piecesPerTable + (slot >> regionBits),
        static_cast<StagedSlot>(slot & offsetMask));
  };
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
    put(BenchHashId::Kestrel, FNV1A_Kestrel(text.Bytes, kKeyTextLength));
    put(BenchHashId::Merganser, FNV1A_Merganser(text.Bytes, kKeyTextLength));
    put(BenchHashId::ShearwaterTRIAD, FNV1A_ShearwaterTRIAD(text.Bytes, kKeyTextLength));
    // The CRC of the text is taken from the key value.
    put(BenchHashId::Crc, (*Crc)(value));
    values[i & 1] = value + 2 * kKeyStep;
    AdvanceKeyText(value, values[i & 1], text);
  }
}

// Called by every thread of the team after the partitioning's barrier: each piece now has one
// owner, so plain increments, the batch's rounds in order while the piece stays in the cache.
// A thread takes its pieces one ahead, so that the next piece's counts come in while this one's
// last round of increments is applied.
void KeyWalk::CountPieces() {
  const uint32_t buckets = static_cast<uint32_t>(Buckets);
  uint32_t bucket = PiecesTaken.fetch_add(1, std::memory_order_relaxed);
  if (bucket < buckets) PrefetchPiece(bucket, 0, PieceLines());
  while (bucket < buckets) {
    const uint32_t next = PiecesTaken.fetch_add(1, std::memory_order_relaxed);
    for (int round = 0; round < BatchSize; ++round)
      CountPiece(bucket, round, round == BatchSize - 1 && next < buckets ? next : kNoBucket);
    bucket = next;
  }
}

uint32_t KeyWalk::PieceLines() const { return ((1u << RegionBits) + kLineSlots - 1) / kLineSlots; }

// Asks for lines [from, to) of a piece's counts, to be written.
void KeyWalk::PrefetchPiece(uint32_t bucket, uint32_t from, uint32_t to) const {
  const uint32_t piecesPerTable = static_cast<uint32_t>(Buckets / kBenchHashCount);
  const uint16_t* counts =
      Tables.Table[bucket / piecesPerTable].Counts + (static_cast<uint64_t>(bucket % piecesPerTable) << RegionBits);
  for (uint32_t line = from; line < to; ++line) __builtin_prefetch(counts + line * kLineSlots, 1, 2);
}

// The chains of every thread the workspace holds are read; a chain of a thread that did not
// partition is empty. Counts are 16 bits wide: the piece's bound on its deepest slot says how
// many increments it takes before any count could pass 65,535; those go unchecked, and each
// one after them checks for the carry into the slot's high half.
void KeyWalk::CountPiece(uint32_t bucket, int round, uint32_t nextBucket) {
  const uint64_t roundKeys = Batch[round].Keys;
  const bool scanPiece = Batch[round].ReportsPart >= 0;
  const size_t roundChains = static_cast<size_t>(round) * static_cast<size_t>(Buckets);
  const uint32_t piecesPerTable = static_cast<uint32_t>(Buckets / kBenchHashCount);
  const SlotTable& table = Tables.Table[bucket / piecesPerTable];
  const uint64_t first = static_cast<uint64_t>(bucket % piecesPerTable) << RegionBits;
  uint16_t* counts = table.Counts + first;
  uint16_t* carries = table.Carries + first;
  const uint64_t pieceSlots = uint64_t{1} << RegionBits;
  // The next piece's counts are asked for a few lines per block of this one's increments.
  const uint32_t pieceLines = nextBucket == kNoBucket ? 0 : PieceLines();
  uint32_t nextLine = 0;
  // Increments sent straight to the tables in this round are not within the bound.
  uint32_t unchecked = 0;
  if (!IncrementedAtOnce.load(std::memory_order_relaxed) && DeepestBound[bucket] < kNarrowLimit)
    unchecked = kNarrowLimit - DeepestBound[bucket];
  bool carried = false;
  const auto apply = [&](const StagedSlot* slots, uint32_t entries) {
    const uint32_t plain = std::min(entries, unchecked);
    unchecked -= plain;
    for (uint32_t i = 0; i < plain; ++i) ++counts[slots[i]];
    for (uint32_t i = plain; i < entries; ++i) {
      if (++counts[slots[i]] != 0) continue;
      ++carries[slots[i]];
      carried = true;
    }
  };
  for (int owner = 0; owner < Threads; ++owner) {
    Chain& chain = Chains(owner)[roundChains + bucket];
    uint32_t left = chain.Entries;
    if (left == 0) continue;
    uint32_t block = chain.Newest;
    uint32_t entries = left - (left - 1) / kBlockSlots * kBlockSlots;  // in the newest block
    for (;;) {
      const StagedSlot* slots = Pool + static_cast<uint64_t>(block) * kBlockSlots;
      left -= entries;
      // The chain's next block lies anywhere in the pool: ask for it while this one is applied,
      // and for its link too, so that the walk along the chain never waits for memory.
      if (left != 0) {
        const uint32_t nextBlock = NextBlock[block];
        const char* next = reinterpret_cast<const char*>(Pool + static_cast<uint64_t>(nextBlock) * kBlockSlots);
        for (uint32_t line = 0; line < kBlockLines; ++line) __builtin_prefetch(next + 64 * line, 0, 0);
        __builtin_prefetch(NextBlock + nextBlock, 0, 0);
      }
      if (nextLine < pieceLines) {
        const uint32_t to = std::min(pieceLines, nextLine + kPrefetchLinesPerBlock);
        PrefetchPiece(nextBucket, nextLine, to);
        nextLine = to;
      }
      for (; entries > kLineSlots; entries -= kLineSlots, slots += kLineSlots) apply(slots, kLineSlots);
      apply(slots, entries);
      if (left == 0) break;
      block = NextBlock[block];
      entries = kBlockSlots;
    }
    chain.Entries = 0;
  }
  if (nextLine < pieceLines) PrefetchPiece(nextBucket, nextLine, pieceLines);
  if (carried) Widened[bucket] = 1;
  if (!scanPiece) {
    DeepestBound[bucket] = static_cast<uint32_t>(std::min<uint64_t>(DeepestBound[bucket] + roundKeys, UINT32_MAX));
    return;
  }
  SlotStatistics& statistics = PieceStatistics[roundChains + bucket];
  statistics = SlotStatistics{};
  if (Widened[bucket] != 0)
    AddWideCountsToStatistics(counts, carries, pieceSlots, statistics);
  else
    AddCountsToStatistics(counts, pieceSlots, statistics);
  DeepestBound[bucket] = statistics.max;
}

}  // namespace slotmeter
