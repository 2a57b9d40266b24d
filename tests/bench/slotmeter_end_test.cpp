// The end of Slotmeter's walk: a build of the program that starts at the first key of report
// 2,471 runs to the last key. Its tables start empty there, so its slot figures are checked
// against a plain loop over the same keys from empty tables, and everything else against
// values computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_hashes.h"
#include "bench/key_text.h"
#include "bench/key_walk.h"
#include "tests/bench/bench_twins.h"
#include "tests/bench/slotmeter_runs.h"

using namespace slotmeter;

namespace {

constexpr uint64_t kFirstReport = 2471;
constexpr uint64_t kLastReport = 2473;
constexpr uint64_t kKeysPerReport = uint64_t{1} << 26;

// 26 characters: the value's 20 decimal digits, zero-padded, with a comma before every group
// of three from the right.
std::string Field(uint64_t value) {
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020" PRIu64, value);
  std::string field;
  for (int i = 0; i < 20; ++i) {
    if (i != 0 && (20 - i) % 3 == 0) field += ',';
    field += digits[i];
  }
  return field;
}

std::string Tail(uint64_t value, size_t width) { return Field(value).substr(26 - width); }

// The walk from key number `firstKey` to its last key: each key's text rendered and the four
// functions called on it, then one increment per result. A batch of keys goes function by
// function and table by table, so that independent keys and the misses into the large tables
// overlap. Counts of one byte are
// enough for a few reports' keys over 2^26 slots; a slot that reached 255 fails the test.
// Gives the statistics at every report.
std::vector<std::vector<SlotStatistics>> PlainWalkToTheEnd(uint64_t firstKey) {
  CRC32C2_8slice_init();
  std::vector<uint8_t> tables[kBenchHashCount];
  for (auto& table : tables) table.assign(kSlotsPerTable, 0);
  constexpr uint64_t kBatchKeys = 1 << 16;
  std::vector<uint32_t> slots[kBenchHashCount];
  for (auto& batch : slots) batch.resize(kBatchKeys);
  std::vector<KeyText> texts(kBatchKeys);
  std::vector<std::vector<SlotStatistics>> reports;
  for (uint64_t key = firstKey; key < kWalkKeyCount;) {
    // A batch never crosses a report: report r ends after key r * 2^26 - 2.
    const uint64_t reportEnd = (key + 2) / kKeysPerReport * kKeysPerReport + kKeysPerReport - 2;
    const uint64_t end = std::min({key + kBatchKeys, reportEnd + 1, kWalkKeyCount});
    // Each pass renders all the batch's texts, then one function hashes them all: the keys of
    // a pass are independent, so their hashes overlap in the processor.
    for (uint64_t k = key; k < end; ++k) RenderKeyText(k * kKeyStep, texts[k - key]);
    for (uint64_t i = 0; i < end - key; ++i) slots[0][i] = FNV1A_Kestrel(texts[i].Bytes, kKeyTextLength) & kSlotMask;
    for (uint64_t i = 0; i < end - key; ++i) slots[1][i] = FNV1A_Merganser(texts[i].Bytes, kKeyTextLength) & kSlotMask;
    for (uint64_t i = 0; i < end - key; ++i)
      slots[2][i] = FNV1A_ShearwaterTRIAD(texts[i].Bytes, kKeyTextLength) & kSlotMask;
    for (uint64_t i = 0; i < end - key; ++i) slots[3][i] = CRC32C2_8slice(texts[i].Bytes, kKeyTextLength) & kSlotMask;
    for (int f = 0; f < kBenchHashCount; ++f)
      for (uint64_t i = 0; i < end - key; ++i) ++tables[f][slots[f][i]];
    key = end;
    if (end != reportEnd + 1) continue;
    reports.emplace_back();
    for (const auto& table : tables) {
      reports.back().push_back(TwoPasses(table));
      EXPECT_LT(reports.back().back().max, 255u) << "a count of one byte overflowed";
    }
  }
  return reports;
}

TEST(SlotmeterEnd, LastReportsAndNothingAfterThem) {
  // Report 1 covers 2^26 - 1 keys and every later one 2^26: report r ends after key r * 2^26 - 2.
  const uint64_t firstKey = (kFirstReport - 1) * kKeysPerReport - 1;
  SlotmeterRun run;
  std::thread program([&] { run = RunSlotmeter(SLOTMETER_END_PROGRAM, SlotmeterStart{}); });
  const std::vector<std::vector<SlotStatistics>> plain = PlainWalkToTheEnd(firstKey);
  program.join();
  ASSERT_EQ(plain.size(), kLastReport - kFirstReport + 1);

  std::string expected;
  for (uint64_t report = kFirstReport; report <= kLastReport; ++report) {
    const uint64_t count = report * kKeysPerReport - 1;
    const uint64_t value = (count - 1) * kKeyStep;
    expected += "Keys vs Slots ratio: " + Tail(report, 13) + ":1\n";
    expected += "Key DEC: " + Field(value) + "\n";
    expected += "Actual Key BIN: " + LiteralKeyText(value) + "\n";
    for (int f = 0; f < kBenchHashCount; ++f) {
      const SlotStatistics& s = plain[report - kFirstReport][f];
      const uint64_t used = (kSlotsPerTable - s.free) * 100 / kSlotsPerTable;
      std::string label = kBenchHashes[f].Name;
      label.resize(22, ' ');
      expected += label + ": BINARY_64bit_derivatives = " + Field(count) + "; " + Tail(s.atMax, 11) +
                  " x MAXcollisionsAtSomeSlots = " + Tail(s.max, 7) + "; HASHfreeSLOTS = " + Tail(s.free, 13) +
                  "; HashUtilization = " + Tail(used, 3) + "%\n";
    }
  }
  // The last key is 18,446,744,073,664,367,019: the next step would wrap.
  EXPECT_EQ((kWalkKeyCount - 1) * kKeyStep, 18446744073664367019u);
  EXPECT_LT(UINT64_MAX - (kWalkKeyCount - 1) * kKeyStep, kKeyStep);

  std::string start = kSlotmeterBanner;
  for (int t = 0; t < 4; ++t) start += kSlotmeterAllocation + "OK\n";
  start += kSlotmeterHashingLine;
  EXPECT_EQ(run.Output, start + expected);
  EXPECT_TRUE(run.Exited);
  EXPECT_EQ(run.Status, 1);
}

}  // namespace
