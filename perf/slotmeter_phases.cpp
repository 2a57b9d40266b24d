// Where Slotmeter's time goes, beside what the memory can do: the machine's copy rate on all
// cores; on one thread, time-stamp counter ticks per key for hashing (the four hashes alone),
// partitioning (the walk's first phase less the hashing) and counting (its second phase, the
// statistics included); on all cores, keys per second and the memory traffic that they imply.
// The walk is the program's own, over real reports of the walk after a first one that faults
// its memory in.
//
//   slotmeter_phases [REPORTS_ONE_THREAD [REPORTS_ALL_CORES]]   (defaults 4 and 20, even)
//
// perf/slotmeter.sh builds it against the program's library and runs it.
#include <omp.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bench/crc32c2_8slice.h"
#include "bench/fnv_lanes.h"
#include "bench/key_crc.h"
#include "bench/key_walk.h"

using namespace slotmeter;

namespace {

constexpr uint64_t kReportKeys = uint64_t{1} << 26;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// GB/s copied (each byte read once and written once) by the whole team, the best of three
// copies of 1 GiB, each thread its own share.
double CopyRate() {
  constexpr size_t kBytes = size_t{1} << 30;
  char* from = static_cast<char*>(std::aligned_alloc(64, kBytes));
  char* to = static_cast<char*>(std::aligned_alloc(64, kBytes));
  if (from == nullptr || to == nullptr) return 0;
  std::memset(from, 1, kBytes);
  std::memset(to, 2, kBytes);
  double best = 0;
  for (int copy = 0; copy < 3; ++copy) {
    const auto start = std::chrono::steady_clock::now();
#pragma omp parallel
    {
      const size_t share = kBytes / static_cast<size_t>(omp_get_num_threads());
      const size_t first = share * static_cast<size_t>(omp_get_thread_num());
      std::memcpy(to + first, from + first, share);
    }
    best = std::max(best, static_cast<double>(kBytes) / Seconds(start) / 1e9);
  }
  std::free(from);
  std::free(to);
  return best;
}

// Ticks per key of the four hashes alone, as the walk computes them: eight runs of keys in
// batches of 64, on the calling thread.
double HashingTicks(const KeyCrc& crc) {
  constexpr uint64_t kKeys = uint64_t{1} << 24;
  constexpr uint32_t kBatch = 64;
  FnvLaneResults results[kBatch];
  alignas(32) uint32_t crcs[kBatch][kFnvLaneCount];
  uint32_t sink = 0;
  const uint64_t start = __rdtsc();
  const uint64_t run = kKeys / kFnvLaneCount;
  for (uint64_t done = 0; done < run; done += kBatch) {
    uint64_t firsts[kFnvLaneCount], values[kFnvLaneCount];
    for (int r = 0; r < kFnvLaneCount; ++r) {
      firsts[r] = kReportKeys + static_cast<uint64_t>(r) * run + done;
      values[r] = firsts[r] * kKeyStep;
    }
    HashFnvLanes(firsts, kBatch, results);
    crc.Lanes(values, kKeyStep, kBatch, crcs);
    // Both are calls into the library, which no compiler leaves out; one result of each is kept.
    sink += results[kBatch - 1].Hash[2][7] ^ crcs[kBatch - 1][7];
  }
  const uint64_t ticks = __rdtsc() - start;
  if (sink == 1) std::printf(" ");
  return static_cast<double>(ticks) / static_cast<double>(kKeys);
}

struct WalkFigures {
  double KeysPerSecond;
  double PartitioningTicks;  // per key, summed over the threads
  double CountingTicks;
};

// `reports` reports of the walk on `threads` threads, from report `first` on, two to a call as
// the program asks for them.
bool Walk(KeyWalk& walk, int threads, uint64_t first, int reports, WalkFigures& figures) {
  omp_set_num_threads(threads);
  constexpr int kReportsPerCall = 2;
  const uint64_t partKeys[kReportsPerCall] = {kReportKeys, kReportKeys};
  SlotStatistics statistics[kReportsPerCall][kBenchHashCount];
  const WalkTicks before = walk.Ticks();
  const auto start = std::chrono::steady_clock::now();
  for (int report = 0; report < reports; report += kReportsPerCall) {
    const size_t parts = static_cast<size_t>(std::min(kReportsPerCall, reports - report));
    if (!walk.HashParts((first + static_cast<uint64_t>(report)) * kReportKeys - 1,
                        std::span<const uint64_t>(partKeys, parts), statistics))
      return false;
  }
  const double seconds = Seconds(start);
  const WalkTicks after = walk.Ticks();
  const double keys = static_cast<double>(reports) * static_cast<double>(kReportKeys);
  figures.KeysPerSecond = keys / seconds;
  figures.PartitioningTicks = static_cast<double>(after.Partitioning - before.Partitioning) / keys;
  figures.CountingTicks = static_cast<double>(after.Counting - before.Counting) / keys;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Whole batches: even counts of reports, an odd one taken one higher.
  const auto wholeBatches = [](int reports) { return std::max(2, reports + reports % 2); };
  const int reportsOneThread = wholeBatches(argc > 1 ? std::atoi(argv[1]) : 4);
  const int reportsAllCores = wholeBatches(argc > 2 ? std::atoi(argv[2]) : 20);
  const int cores = omp_get_max_threads();
  CRC32C2_8slice_init();
  const KeyCrc crc;
  if (!FnvLanesSupported()) std::printf("(no AVX2: the walk hashes one key at a time)\n");

  const double copy = CopyRate();
  SlotTables tables{};
  tables.Mask = kSlotMask;
  for (SlotTable& table : tables.Table)
    if (!AllocateSlotTable(table)) return 1;
  KeyWalk walk(tables);
  // The first two reports, a whole batch of the staging, fault the tables and the staging in;
  // they are not measured.
  const uint64_t firstParts[2] = {kReportKeys - 1, kReportKeys};
  SlotStatistics statistics[2][kBenchHashCount];
  if (!walk.Prepare(cores) || !walk.HashParts(0, firstParts, statistics)) return 1;

  const double hashing = HashingTicks(crc);
  WalkFigures one{}, all{};
  if (!Walk(walk, 1, 3, reportsOneThread, one)) return 1;
  if (!Walk(walk, cores, 3 + static_cast<uint64_t>(reportsOneThread), reportsAllCores, all)) return 1;

  // Each key's four staged slots (2 bytes each) stream out and back in, and every table's 2^26
  // counts of 2 bytes in and out once per batch of rounds of 2^26 keys: 16 + 16 / rounds bytes.
  const double rounds = walk.RoundsPerBatch();
  const double roundShare = static_cast<double>(walk.KeysPerRound()) / static_cast<double>(kReportKeys);
  const double bytesPerKey = 4 * 2 * 2 + 4 * 2 * 2 / (rounds * roundShare);
  std::printf("memory copy, %d threads: %.1f GB/s copied (%.1f GB/s of traffic)\n", cores, copy, 2 * copy);
  std::printf("batches of %.0f rounds of %.0f keys: %.0f bytes of memory traffic per key\n", rounds,
              static_cast<double>(walk.KeysPerRound()), bytesPerKey);
  std::printf("one thread, ticks per key: hashing %.1f, partitioning %.1f, counting %.1f (all %.1f); %.1f M keys/s\n",
              hashing, one.PartitioningTicks - hashing, one.CountingTicks, one.PartitioningTicks + one.CountingTicks,
              one.KeysPerSecond / 1e6);
  std::printf(
      "%d threads: %.0f M keys/s (%.1f M per thread), ticks per key summed over threads: first phase %.1f, "
      "counting %.1f; memory traffic %.1f GB/s, %.0f%% of the copy's\n",
      cores, all.KeysPerSecond / 1e6, all.KeysPerSecond / 1e6 / cores, all.PartitioningTicks, all.CountingTicks,
      all.KeysPerSecond * bytesPerKey / 1e9, 100 * all.KeysPerSecond * bytesPerKey / 1e9 / (2 * copy));
  std::printf("a full run (166,020,696,830 keys) at that rate: %.0f s\n",
              static_cast<double>(kWalkKeyCount) / all.KeysPerSecond);
  return 0;
}
