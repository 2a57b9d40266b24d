// The bench's key walk: key number i has the value i * kKeyStep; its 79-byte text is hashed by
// the four bench hashes and each result's slot (result AND mask) is incremented in that hash's
// table. The keys of one call are shared by the OpenMP team; the counts after a call do not
// depend on how they were shared or staged.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "bench/bench_hashes.h"
#include "bench/key_crc.h"
#include "bench/slot_tables.h"

namespace slotmeter {

inline constexpr uint64_t kKeyStep = 111111111;
// Keys 0 to the last value before the step would wrap past 2^64 - 1.
inline constexpr uint64_t kWalkKeyCount = UINT64_MAX / kKeyStep + 1;

struct SlotTables {
  uint32_t* Slots[kBenchHashCount];  // indexed by BenchHashId; Mask + 1 slots each
  uint32_t Mask;                     // 2^k - 1
};

// How a walk hashes its keys: the FNV variants eight keys at a time where the processor has
// AVX2, or always one key at a time (for the tests of that path).
enum class KeyHashing { Fastest, OneKeyAtATime };

// Starts the OpenMP team that the walk's rounds use. The runtime keeps its threads for the later
// rounds, so their stacks are taken here, before the tables: a team that cannot start is then
// no longer a failure of the walk's first round, after 1 GiB was taken. Gives the team's size.
int StartWalkTeam();

// Scattered increments into tables far larger than the caches are bound by memory latency,
// so a walk first stages the slot numbers of a round of keys in small blocks, one chain per
// region of a table, and then applies each region's increments while that region is in cache.
// A walk owns one workspace (staging blocks and their bookkeeping), taken by Prepare or on
// first use and kept for later rounds. The staging shrinks where memory is short: rounds of
// fewer keys, down to a minimum, then a staging block limit below a round's need, which sends
// the remaining increments straight to the tables. Not for concurrent use.
class KeyWalk {
 public:
  static constexpr uint64_t kUnlimitedStaging = UINT64_MAX;

  // Allocates nothing; `tables` is read at each call and must outlive the walk, and its mask is
  // fixed from here on.
  explicit KeyWalk(const SlotTables& tables, uint64_t stagingBlockLimit = kUnlimitedStaging,
                   KeyHashing hashing = KeyHashing::Fastest);
  ~KeyWalk();
  KeyWalk(const KeyWalk&) = delete;
  KeyWalk& operator=(const KeyWalk&) = delete;

  // Takes the workspace for teams of up to `threads` threads: the largest round whose staging
  // is granted, else the bookkeeping alone (every increment straight to the tables). False if
  // even that is refused (the walk then holds none). A workspace large enough already is kept.
  [[nodiscard]] bool Prepare(int threads);

  // Keys per round of the current workspace (0 before one is taken).
  [[nodiscard]] uint64_t KeysPerRound() const { return RoundKeys; }

  // Hashes the keys numbered first to first + count - 1 into the tables. With `statistics`
  // (one per table), also gives each table's statistics after these keys: every region is
  // scanned right after its last increments, while it is still in cache. Needs
  // CRC32C2_8slice_init to have run. False, with nothing hashed, if a workspace for the current
  // team size is refused.
  [[nodiscard]] bool HashKeys(uint64_t first, uint64_t count, SlotStatistics* statistics = nullptr);

 private:
  // A staged increment is the slot's offset inside its region, so a region has at most 2^16 slots.
  using StagedSlot = uint16_t;
  struct ThreadStaging;

  [[nodiscard]] bool TakeWorkspace(int threads, uint64_t roundKeys, uint64_t blocks);
  // The round's two phases, each called by every thread of one team, the first one's closing
  // barrier between them: the keys hashed and their slots staged, then the staged increments
  // applied region by region.
  void StageKeys(uint64_t first, uint64_t count);
  void ApplyStagedIncrements(bool scanRegions);
  void StageChunkInLanes(ThreadStaging& staging, uint64_t start, uint64_t keys);
  void StageChunkKeyByKey(ThreadStaging& staging, uint64_t start, uint64_t keys);
  void Stage(ThreadStaging& staging, BenchHashId hash, uint32_t slot);

  // Constant after construction.
  const SlotTables& Tables;
  const uint64_t StagingBlockLimit;
  const bool Lanes;
  int RegionBits;
  int Buckets;  // regions of all tables: bucket = table * regionsPerTable + region
  // Built at the first call, from the CRC's tables; read by every thread of a round.
  std::optional<KeyCrc> Crc;
  // The workspace, one allocation: the four arrays below live in it. Written by Prepare on the
  // calling thread, between rounds.
  int Threads = 0;
  uint64_t RoundKeys = 0;
  void* Workspace = nullptr;
  StagedSlot* Pool = nullptr;  // staging blocks
  uint64_t PoolBlocks = 0;
  // Chain link of each block, towards older blocks: written by the thread that took the block
  // in the staging phase, read in the applying phase, after the barrier.
  uint32_t* NextBlock = nullptr;
  // [thread][bucket]: one past the newest slot staged, nullptr for an empty chain. A thread's row
  // is written only by that thread while staging; a bucket's column only by the thread that
  // applies the bucket, after the barrier.
  StagedSlot** Cursor = nullptr;
  // [bucket], from the last round of a call; written by the thread that applies the bucket.
  SlotStatistics* RegionStatistics = nullptr;
  // The next block of the pool not yet taken: every thread of the staging phase takes blocks
  // from it. Relaxed: a block's contents are read only after the phase's barrier.
  std::atomic<uint64_t> BlocksTaken{0};
};

}  // namespace slotmeter
