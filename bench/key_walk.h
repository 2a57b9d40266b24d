// The bench's key walk: key number i has the value i * kKeyStep; its 79-byte text is hashed by
// the four bench hashes and each result's slot (result AND mask) is incremented in that hash's
// table. The keys of one call are shared by the OpenMP team; the counts after a call do not
// depend on how they were shared or staged.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "bench/bench_hashes.h"
#include "bench/key_crc.h"
#include "bench/slot_tables.h"

namespace slotmeter {

inline constexpr uint64_t kKeyStep = 111111111;
// Keys 0 to the last value before the step would wrap past 2^64 - 1.
inline constexpr uint64_t kWalkKeyCount = UINT64_MAX / kKeyStep + 1;

// The tables of a walk, indexed by BenchHashId; each has Mask + 1 slots.
struct SlotTables {
  SlotTable Table[kBenchHashCount];
  uint32_t Mask;  // 2^k - 1
};

// How a walk hashes its keys: the FNV variants eight keys at a time where the processor has
// AVX2, or always one key at a time (for the tests of that path).
enum class KeyHashing { Fastest, OneKeyAtATime };

// Starts the OpenMP team that the walk's rounds use. The runtime keeps its threads for the later
// rounds, so their stacks are taken here, before the tables: a team that cannot start is then
// no longer a failure of the walk's first round, after 1 GiB was taken. Gives the team's size.
int StartWalkTeam();

// Time-stamp counter ticks of the team's threads, summed, in the two phases of a walk's calls.
struct WalkTicks {
  uint64_t Partitioning = 0;  // hashing the keys and partitioning their slots
  uint64_t Counting = 0;      // the increments, piece by piece, and the statistics
};

// Scattered increments into tables far larger than the caches are bound by memory latency, so
// a round of keys goes in two phases (radix partitioning with software write-combining, after
// Polychroniou and Ross, SIGMOD 2014). First each thread hashes its keys and partitions their
// slots by piece of a table (2^16 slots, 128 KiB of counts, which a core's cache holds): a
// slot's offset in its piece goes to that piece's cache line in the thread's own lines, and a
// full line is streamed to the piece's chain of staging blocks with non-temporal stores, which
// neither read the staging memory first nor keep it in the cache. Then each piece has one owner,
// who applies its increments while the piece sits in that core's cache.
// The tables' counts stream through memory once per batch, which is two rounds where the staging
// of both is granted: a piece takes the first round's increments, is scanned if a report ends
// there, then takes the second's, all in the cache. Per key that is 8 bytes of counts in and out
// instead of 16, beside the staging's 8 out and 8 back in: 24 bytes of memory traffic, not 32.
// The memory it takes: two rounds of 2^26 keys stage 2^29 slots of 2 bytes (1 GiB), each chain
// may end in a part-filled block of 1 KiB (2 rounds x 15 threads x 4,096 pieces: 120 MiB at
// most), and a block's link is 4 bytes; with the tables' counts (512 MiB; their carries are not
// touched by the program's keys) at most 1.66 GiB (1.79 GB) resident on 15 cores. Teams of more
// than 31 threads stage one round to a batch, so that the program stays below 2 GB.
// A walk owns one workspace (staging blocks and their bookkeeping), taken by Prepare or on first
// use and kept for later rounds. The staging shrinks where memory is short: one round to a batch,
// then rounds of fewer keys, down to a minimum, then a staging block limit below a round's need,
// which sends the remaining increments straight to the tables. The tables must be clear when the walk is made: it keeps
// a bound on each piece's deepest slot, so that only the increments that could carry a count past 65,535 need a check.
// Not for concurrent use.
class KeyWalk {
 public:
  static constexpr uint64_t kUnlimitedStaging = UINT64_MAX;
  // Keys partitioned before their increments are applied: every cache line of the tables is
  // fetched once per batch, and a round of 2^26 keys holds about 32 increments per line of counts.
  static constexpr uint64_t kLargestRoundKeys = uint64_t{1} << 26;

  // Allocates nothing; `tables` is read at each call and must outlive the walk, and its mask is
  // fixed from here on. A largest round other than the program's (a power of two, at least 8)
  // lets the tests reach batches of several rounds with few keys.
  explicit KeyWalk(const SlotTables& tables, uint64_t stagingBlockLimit = kUnlimitedStaging,
                   KeyHashing hashing = KeyHashing::Fastest, uint64_t largestRoundKeys = kLargestRoundKeys);
  ~KeyWalk();
  KeyWalk(const KeyWalk&) = delete;
  KeyWalk& operator=(const KeyWalk&) = delete;

  // Takes the workspace for teams of up to `threads` threads: the largest round whose staging
  // is granted, else the bookkeeping alone (every increment straight to the tables). False if
  // even that is refused (the walk then holds none). A workspace large enough already is kept.
  [[nodiscard]] bool Prepare(int threads);

  // Keys per round of the current workspace (0 before one is taken).
  [[nodiscard]] uint64_t KeysPerRound() const { return RoundKeys; }
  // Rounds staged before the pieces take their increments (0 before a workspace is taken).
  [[nodiscard]] int RoundsPerBatch() const { return BatchRounds; }

  // Hashes the keys numbered first to first + count - 1 into the tables. With `statistics`
  // (one per table), also gives each table's statistics after these keys: every piece is
  // scanned right after its last increments, while it is still in cache. Needs
  // CRC32C2_8slice_init to have run. False, with nothing hashed, if a workspace for the current
  // team size is refused.
  [[nodiscard]] bool HashKeys(uint64_t first, uint64_t count, SlotStatistics* statistics = nullptr);

  // As HashKeys over parts of partKeys[0], partKeys[1], ... keys from `first` on, giving each
  // part's statistics after its last key in statistics[part] (none if null); each part may take
  // several rounds, and two parts may share a batch. False, with nothing hashed, as HashKeys.
  [[nodiscard]] bool HashParts(uint64_t first, std::span<const uint64_t> partKeys,
                               SlotStatistics (*statistics)[kBenchHashCount]);

  // The ticks of all calls so far.
  [[nodiscard]] WalkTicks Ticks() const { return TotalTicks; }

 private:
  // A staged increment is the slot's offset inside its piece, so a piece has at most 2^16 slots.
  using StagedSlot = uint16_t;
  struct ThreadRow;
  struct Chain;
  struct Staging;
  // One round of a batch: its keys, and the part whose statistics its end gives, if any.
  struct Round {
    uint64_t First;
    uint64_t Keys;
    int ReportsPart;  // -1: none
  };
  static constexpr int kMaxBatchRounds = 2;

  [[nodiscard]] bool TakeWorkspace(int threads, int batchRounds, uint64_t roundKeys, uint64_t blocks);
  // A batch's two phases, each called by every thread of one team, with a barrier between
  // them: each round's keys hashed and their slots partitioned, then the increments applied
  // piece by piece, round by round.
  void PartitionKeys(int round, uint64_t first, uint64_t count);
  void CountPieces();
  void PartitionChunkInLanes(const Staging& round, uint64_t start, uint64_t keys);
  void PartitionChunkKeyByKey(const Staging& round, uint64_t start, uint64_t keys);
  void Put(Staging& staging, uint32_t bucket, StagedSlot slot);
  void Flush(Staging& staging, uint32_t bucket, uint32_t entries, __m128i tail);
  void IncrementAtOnce(uint32_t bucket, const StagedSlot* slots, uint32_t entries);
  void CountPiece(uint32_t bucket, int round, uint32_t nextBucket);
  [[nodiscard]] uint32_t PieceLines() const;
  void PrefetchPiece(uint32_t bucket, uint32_t from, uint32_t to) const;

  [[nodiscard]] ThreadRow& Row(int thread) const;
  [[nodiscard]] StagedSlot* Lines(int thread) const;
  // A thread's chains: those of round 0 of a batch for every bucket, then those of round 1.
  [[nodiscard]] Chain* Chains(int thread) const;
  [[nodiscard]] uint32_t* Cursors(int thread) const;

  // Constant after construction.
  const SlotTables& Tables;
  const uint64_t StagingBlockLimit;
  const uint64_t LargestRoundKeys;
  const bool Lanes;
  int RegionBits;
  int Buckets;  // pieces of all tables: bucket = table * piecesPerTable + piece
  // Built at the first call, from the CRC's tables; read by every thread of a round.
  std::optional<KeyCrc> Crc;
  // The workspace, one allocation: the arrays below live in it. Written by Prepare on the
  // calling thread, between rounds.
  int Threads = 0;
  int BatchRounds = 0;
  uint64_t RoundKeys = 0;
  void* Workspace = nullptr;
  StagedSlot* Pool = nullptr;  // staging blocks
  uint64_t PoolBlocks = 0;
  // Chain link of each block, towards older blocks: written by the thread that took the block
  // in the partitioning phase, read in the counting phase, after the barrier.
  uint32_t* NextBlock = nullptr;
  // One row per thread: its write-combining lines, its chains and its ticks. A row
  // is written only by its thread while partitioning; a bucket's chain in every row is read and
  // emptied only by the thread that counts the bucket, after the barrier.
  char* ThreadRows = nullptr;
  size_t RowBytes = 0;
  // The batch's rounds: written by the calling thread before the team starts, then only read.
  Round Batch[kMaxBatchRounds];
  int BatchSize = 0;
  // [round of a batch][bucket]: the piece's statistics after that round, where it ends a part.
  // Then [bucket]: an upper bound of the piece's deepest slot; whether any of its slots has
  // passed 65,535 (its carries are then read too). Each written only by the thread that counts
  // the bucket.
  SlotStatistics* PieceStatistics = nullptr;
  uint32_t* DeepestBound = nullptr;
  uint8_t* Widened = nullptr;
  // The next block of the pool not yet taken: every thread of the partitioning phase takes
  // blocks from it. Relaxed: a block's contents are read only after the phase's barrier.
  std::atomic<uint64_t> BlocksTaken{0};
  // The next piece not yet taken in the counting phase. Relaxed: the chains were written
  // before the phases' barrier.
  std::atomic<uint32_t> PiecesTaken{0};
  // Set when a round sent increments straight to the tables, which the bounds do not cover.
  std::atomic<bool> IncrementedAtOnce{false};
  WalkTicks TotalTicks;
};

}  // namespace slotmeter
