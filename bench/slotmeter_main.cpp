// Slotmeter: walks the unsigned 64-bit range at a fixed step, hashes each value's binary text
// with four hash functions and counts the hits per slot; after every 2^26 keys it reports, per
// function, the deepest slot, how many slots reach it, the free slots and the utilisation.
// Takes no arguments, reads nothing, exits with status 1.
#include <omp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bench/key_text.h"
#include "bench/key_walk.h"
#include "bench/slot_tables.h"
#include "common/grouped_decimal.h"

namespace slotmeter {
namespace {

constexpr uint64_t ReportAtEvery = kSlotsPerTable - 1;

// The program walks from the first key. Only a test build starts later, at the first key of a
// given report, to reach the end of the walk in seconds.
#ifdef SLOTMETER_FIRST_REPORT
constexpr uint64_t kFirstReport = SLOTMETER_FIRST_REPORT;
#else
constexpr uint64_t kFirstReport = 1;
#endif

constexpr const char* kBannerLines[] = {
    "Purpose: to compare FNV1A_Merganser and CRC32 by giving the highest number of collisions i.e. the deepest "
    "nest/layer, the-lesser-the-better.\n",
    "Keys are all BINARY strings from 0..18446744073709551615, i.e. all 64bit values at some step, look the sample "
    "below.\n",
    "1111111111111111111111111111111111111111111111111111111111111111\n",
    "=\n",
    "18446744073709551615\n",
    "                  18,446,744,073,709,551,616 = 2^64\n",
    "                                       thousand\n",
    "                                   million\n",
    "                               billion\n",
    "                           trillion\n",
    "                        quadrillion\n",
    "                    quintillion\n",
    "Note1: On T7500 2200MHz the full cycle took 240h with step 111,111,111:\n",
    "       for (QUADR = 0; QUADR <= ((unsigned long long)1<<32)*((unsigned long long)1<<32)-1; "
    "QUADR=QUADR+3111111111) {...}\n",
    "Note2: The keys look like (at step 3,111,111,111) these:\n",
    "0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000\n",
    "0000,0000,0000,0000,0000,0000,0000,0000,1011,1001,0110,1111,1100,1001,1100,0111 i.e. 3111111111\n",
    "0000,0000,0000,0000,0000,0000,0000,0001,0111,0010,1101,1111,1001,0011,1000,1110 i.e. 6222222222\n",
    "0000,0000,0000,0000,0000,0000,0000,0010,0010,1100,0100,1111,0101,1101,0101,0101\n",
    "0000,0000,0000,0000,0000,0000,0000,0010,1110,0101,1011,1111,0010,0111,0001,1100\n",
    "0000,0000,0000,0000,0000,0000,0000,0011,1001,1111,0010,1110,1111,0000,1110,0011\n",
    "0000,0000,0000,0000,0000,0000,0000,0100,0101,1000,1001,1110,1011,1010,1010,1010\n",
    "...\n",
    "Polynomials used:\n",
    "CRC32C2_8slice: 0x8F6E37A0 \n",
};

void PrintSettings() {
  common::GroupedDecimalBuffer buffer;
  std::printf("HashSizeInBits = %s\n", common::GroupedDecimal(HashSizeInBits, buffer));
  std::printf("ReportAtEvery = %s\n", common::GroupedDecimal(ReportAtEvery, buffer));
}

// Every refused allocation ends the run the same way; the leading line end closes the line of
// the allocation, if one is open.
[[noreturn]] void AllocationDenied() {
  std::printf("\nSlotmeter: Needed memory allocation denied!\n\n");
  std::exit(1);
}

// Shows what is printed so far, also when the output goes to a pipe or a file. A console that
// cannot take it (a full disk, a closed descriptor) ends the run here: the reports are all the
// bench gives, and a run is hours of work.
void ShowConsole() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const int error = errno;
  std::fprintf(stderr, "Slotmeter: Can't write to standard output (%s).\n", std::strerror(error));
  std::exit(1);
}

// Each table is one allocation made before the first key; so is the walk's staging, taken on
// the line of the last table, so that a refusal of either closes an unfinished allocation line.
// A refusal ends the run.
void AllocateTables(SlotTables& tables, KeyWalk& walk) {
  common::GroupedDecimalBuffer megabytes;
  for (int f = 0; f < kBenchHashCount; ++f) {
    std::printf("Allocating HASH memory %sMB ... ",
                common::GroupedDecimal(kSlotsPerTable * (sizeof(uint16_t) + sizeof(uint16_t)) >> 20, megabytes));
    ShowConsole();
    const bool lastLine = f == kBenchHashCount - 1;
    if (!AllocateSlotTable(tables.Table[f]) || (lastLine && !walk.Prepare(omp_get_max_threads()))) AllocationDenied();
    std::printf("OK\n");
  }
}

// `keysHashed` is the running count; the key just hashed is number keysHashed - 1.
void PrintReport(uint64_t reportNumber, uint64_t keysHashed, const SlotStatistics (&statistics)[kBenchHashCount]) {
  common::GroupedDecimalBuffer number, key;
  std::printf("Keys vs Slots ratio: %s:1\n", common::GroupedDecimalTail(reportNumber, number, 13));
  const uint64_t keyValue = (keysHashed - 1) * kKeyStep;
  std::printf("Key DEC: %s\n", common::GroupedDecimalField(keyValue, key));
  KeyText text;
  RenderKeyText(keyValue, text);
  std::printf("Actual Key BIN: %.*s\n", kKeyTextLength, text.Bytes);
  for (int f = 0; f < kBenchHashCount; ++f) {
    const SlotStatistics& table = statistics[f];
    common::GroupedDecimalBuffer count, atMax, max, free, utilisation;
    std::printf(
        "%-22s: BINARY_64bit_derivatives = %s; %s x MAXcollisionsAtSomeSlots = %s; HASHfreeSLOTS = %s; "
        "HashUtilization = %s%%\n",
        kBenchHashes[f].Name, common::GroupedDecimalField(keysHashed, count),
        common::GroupedDecimalTail(table.atMax, atMax, 11), common::GroupedDecimalTail(table.max, max, 7),
        common::GroupedDecimalTail(table.free, free, 13),
        common::GroupedDecimalTail(Utilisation(table.free), utilisation, 3));
  }
  ShowConsole();
}

}  // namespace

int Main() {
  for (const char* line : kBannerLines) std::fputs(line, stdout);
  PrintSettings();
  // The threads first, then the tables: what memory there is goes to the team before 1 GiB of
  // tables, so that a shortage shows as a refused allocation.
  StartWalkTeam();
  SlotTables tables{};
  tables.Mask = kSlotMask;
  KeyWalk walk(tables);
  AllocateTables(tables, walk);
  CRC32C2_8slice_init();
  common::GroupedDecimalBuffer step;
  std::printf("Hashing all the BINARY 2^64 UNIQUE derivatives at step %s ...\n",
              common::GroupedDecimal(kKeyStep, step));
  ShowConsole();

  // A report follows every key after which the low 26 bits of the running count are all ones.
  // Report 1 covers 2^26 - 1 keys, every later one 2^26.
  // Two reports to a call, so that the walk can stage both before the tables take them.
  uint64_t keysHashed = kFirstReport == 1 ? 0 : (kFirstReport - 1) * kSlotsPerTable - 1;
  for (uint64_t reportNumber = kFirstReport;;) {
    constexpr int kReportsPerCall = 2;
    uint64_t partKeys[kReportsPerCall];
    int reports = 0;
    for (uint64_t end = keysHashed; reports < kReportsPerCall; ++reports) {
      const uint64_t reportAt = (reportNumber + static_cast<uint64_t>(reports)) * kSlotsPerTable - 1;
      if (reportAt > kWalkKeyCount) break;
      partKeys[reports] = reportAt - end;
      end = reportAt;
    }
    if (reports == 0) {
      if (!walk.HashKeys(keysHashed, kWalkKeyCount - keysHashed)) AllocationDenied();
      break;
    }
    SlotStatistics statistics[kReportsPerCall][kBenchHashCount];
    if (!walk.HashParts(keysHashed, std::span<const uint64_t>(partKeys, static_cast<size_t>(reports)), statistics))
      AllocationDenied();
    for (int report = 0; report < reports; ++report, ++reportNumber) {
      keysHashed += partKeys[report];
      PrintReport(reportNumber, keysHashed, statistics[report]);
    }
  }
  return 1;
}

}  // namespace slotmeter

int main() { return slotmeter::Main(); }
