// The bench's key walk: key number i has the value i * KeyStep; its 79-byte text is hashed by
// the four bench hashes and each result's slot (result AND mask) is incremented in that hash's
// table. The keys of one call are shared by the OpenMP team; the counts after a call do not
// depend on how they were shared or staged.
#pragma once

#include <atomic>
#include <cstdint>

#include "bench/bench_hashes.h"
#include "bench/key_crc.h"
#include "bench/slot_tables.h"

namespace slotmeter {

inline constexpr uint64_t KeyStep = 111111111;
// Keys 0 to the last value before the step would wrap past 2^64 - 1.
inline constexpr uint64_t WalkKeyCount = UINT64_MAX / KeyStep + 1;

struct SlotTables {
  uint32_t* slots[BenchHashCount];  // in the order of BenchHashes; mask + 1 slots each
  uint32_t mask;                    // 2^k - 1
};

// How a walk hashes its keys: the FNV variants eight keys at a time where the processor has
// AVX2, or always one key at a time (for the tests of that path).
enum class KeyHashing { Fastest, OneKeyAtATime };

// Scattered increments into tables far larger than the caches are bound by memory latency,
// so a walk first stages the slot numbers of a round of keys in small blocks, one chain per
// region of a table, and then applies each region's increments while that region is in cache.
// A walk owns one workspace (staging blocks and their bookkeeping), taken by Prepare or on
// first use and kept for later rounds; a staging block limit below a round's need sends the
// remaining increments straight to the tables. Not for concurrent use.
class KeyWalk {
 public:
  static constexpr uint64_t UnlimitedStaging = UINT64_MAX;

  // Needs CRC32C2_8slice_init to have run. Allocates nothing.
  explicit KeyWalk(const SlotTables& tables, uint64_t stagingBlockLimit = UnlimitedStaging,
                   KeyHashing hashing = KeyHashing::Fastest);
  ~KeyWalk();
  KeyWalk(const KeyWalk&) = delete;
  KeyWalk& operator=(const KeyWalk&) = delete;

  // Takes the workspace for teams of up to `threads` threads; false if it is refused (the walk
  // then holds none). A workspace large enough already is kept.
  [[nodiscard]] bool Prepare(int threads);

  // Hashes the keys numbered first to first + count - 1 into the tables. With `statistics`
  // (one per table), also gives each table's statistics after these keys: every region is
  // scanned right after its last increments, while it is still in cache. False, with nothing
  // hashed, if a workspace for the current team size is refused.
  [[nodiscard]] bool HashKeys(uint64_t first, uint64_t count, SlotStatistics* statistics = nullptr);

 private:
  void HashRound(uint64_t first, uint64_t count, bool scanRegions);

  SlotTables tables_;
  KeyCrc keyCrc_;
  uint64_t stagingBlockLimit_;
  bool lanes_;
  int regionBits_;
  int buckets_;  // regions of all tables: bucket = table * regionsPerTable + region
  int threads_ = 0;
  // A staged increment is the slot's offset inside its region, so a region has at most 2^16 slots.
  using StagedSlot = uint16_t;
  // The workspace, one allocation: the four arrays below live in it.
  void* workspace_ = nullptr;
  StagedSlot* pool_ = nullptr;  // staging blocks
  uint64_t poolBlocks_ = 0;
  uint32_t* nextBlock_ = nullptr;  // chain link of each block, towards older blocks
  // [thread][bucket]: one past the newest slot staged, nullptr for an empty chain.
  StagedSlot** cursor_ = nullptr;
  SlotStatistics* regionStatistics_ = nullptr;  // [bucket], from the last round of a call
  std::atomic<uint64_t> blocksTaken_{0};
};

}  // namespace slotmeter
