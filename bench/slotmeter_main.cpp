// Slotmeter: walks the unsigned 64-bit range at a fixed step, hashes each value's binary text
// with four hash functions and counts the hits per slot; after every 2^26 keys it reports, per
// function, the deepest slot, how many slots reach it, the free slots and the utilisation.
// Takes no arguments, reads nothing, exits with status 1.
#include <omp.h>

#include <cstdio>
#include <cstdlib>

#include "bench/key_text.h"
#include "bench/key_walk.h"
#include "bench/slot_tables.h"
#include "common/grouped_decimal.h"

namespace slotmeter {
namespace {

constexpr uint64_t ReportAtEvery = SlotsPerTable - 1;

// The program walks from the first key. Only a test build starts later, at the first key of a
// given report, to reach the end of the walk in seconds.
#ifdef SLOTMETER_FIRST_REPORT
constexpr uint64_t FirstReport = SLOTMETER_FIRST_REPORT;
#else
constexpr uint64_t FirstReport = 1;
#endif

constexpr const char* BannerLines[] = {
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

// Each table is one allocation made before the first key; a refusal ends the run.
SlotTables AllocateTables() {
  SlotTables tables{};
  tables.mask = SlotMask;
  common::GroupedDecimalBuffer megabytes;
  for (uint32_t*& table : tables.slots) {
    std::printf("Allocating HASH memory %sMB ... ",
                common::GroupedDecimal(SlotsPerTable * sizeof(uint32_t) >> 20, megabytes));
    std::fflush(stdout);
    table = AllocateSlotTable();
    if (table == nullptr) AllocationDenied();
    std::printf("OK\n");
  }
  return tables;
}

// `keysHashed` is the running count; the key just hashed is number keysHashed - 1.
void PrintReport(uint64_t reportNumber, uint64_t keysHashed, const SlotStatistics (&statistics)[BenchHashCount]) {
  common::GroupedDecimalBuffer number, key;
  std::printf("Keys vs Slots ratio: %s:1\n", common::GroupedDecimalTail(reportNumber, number, 13));
  const uint64_t keyValue = (keysHashed - 1) * KeyStep;
  std::printf("Key DEC: %s\n", common::GroupedDecimalField(keyValue, key));
  KeyText text;
  RenderKeyText(keyValue, text);
  std::printf("Actual Key BIN: %.*s\n", KeyTextLength, text.bytes);
  for (int f = 0; f < BenchHashCount; ++f) {
    const SlotStatistics& table = statistics[f];
    common::GroupedDecimalBuffer count, atMax, max, free, utilisation;
    std::printf(
        "%-22s: BINARY_64bit_derivatives = %s; %s x MAXcollisionsAtSomeSlots = %s; HASHfreeSLOTS = %s; "
        "HashUtilization = %s%%\n",
        BenchHashes[f].name, common::GroupedDecimalField(keysHashed, count),
        common::GroupedDecimalTail(table.atMax, atMax, 11), common::GroupedDecimalTail(table.max, max, 7),
        common::GroupedDecimalTail(table.free, free, 13),
        common::GroupedDecimalTail(Utilisation(table.free), utilisation, 3));
  }
  // Each report is shown as soon as it is complete, also when the output goes to a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

int Main() {
  for (const char* line : BannerLines) std::fputs(line, stdout);
  PrintSettings();
  const SlotTables tables = AllocateTables();
  CRC32C2_8slice_init();
  KeyWalk walk(tables);
  // The walk's staging memory is taken before the first key, like the tables.
  if (!walk.Prepare(omp_get_max_threads())) AllocationDenied();
  common::GroupedDecimalBuffer step;
  std::printf("Hashing all the BINARY 2^64 UNIQUE derivatives at step %s ...\n", common::GroupedDecimal(KeyStep, step));
  std::fflush(stdout);

  // A report follows every key after which the low 26 bits of the running count are all ones.
  // Report 1 covers 2^26 - 1 keys, every later one 2^26.
  uint64_t keysHashed = FirstReport == 1 ? 0 : (FirstReport - 1) * SlotsPerTable - 1;
  for (uint64_t reportNumber = FirstReport;; ++reportNumber) {
    const uint64_t reportAt = reportNumber * SlotsPerTable - 1;
    if (reportAt > WalkKeyCount) {
      if (!walk.HashKeys(keysHashed, WalkKeyCount - keysHashed)) AllocationDenied();
      break;
    }
    SlotStatistics statistics[BenchHashCount];
    if (!walk.HashKeys(keysHashed, reportAt - keysHashed, statistics)) AllocationDenied();
    keysHashed = reportAt;
    PrintReport(reportNumber, keysHashed, statistics);
  }
  return 1;
}

}  // namespace slotmeter

int main() { return slotmeter::Main(); }
