// Slotmeter as a user runs it: its output up to the first reports, for any thread count, and
// its allocation failures.
#include <gtest/gtest.h>

#include <string>

#include "tests/bench/slotmeter_runs.h"

namespace {

// The first report; the counts were recorded from a plain single-thread walk with one
// increment at a time.
const std::string kFirstReport =
    "Keys vs Slots ratio: 0,000,000,001:1\n"
    "Key DEC: 00,007,456,540,214,765,682\n"
    "Actual Key BIN: 0000,0000,0001,1010,0111,1101,1010,1111,0000,1110,1100,0001,0010,1000,0111,0010\n"
    "FNV1A_Kestrel         : BINARY_64bit_derivatives = 00,000,000,000,067,108,863; 000,000,005 x "
    "MAXcollisionsAtSomeSlots = 000,010; HASHfreeSLOTS = 0,024,686,924; HashUtilization = 063%\n"
    "FNV1A_Merganser       : BINARY_64bit_derivatives = 00,000,000,000,067,108,863; 000,000,012 x "
    "MAXcollisionsAtSomeSlots = 000,010; HASHfreeSLOTS = 0,024,864,423; HashUtilization = 062%\n"
    "FNV1A_ShearwaterTRIAD : BINARY_64bit_derivatives = 00,000,000,000,067,108,863; 000,000,001 x "
    "MAXcollisionsAtSomeSlots = 000,011; HASHfreeSLOTS = 0,024,782,399; HashUtilization = 063%\n"
    "CRC32C2_8slice        : BINARY_64bit_derivatives = 00,000,000,000,067,108,863; 000,000,006 x "
    "MAXcollisionsAtSomeSlots = 000,010; HASHfreeSLOTS = 0,024,686,433; HashUtilization = 063%\n";

TEST(Slotmeter, PrintsBannerSettingsAndFirstReport) {
  std::string expected = kSlotmeterBanner;
  for (int t = 0; t < 4; ++t) expected += kSlotmeterAllocation + "OK\n";
  expected += kSlotmeterHashingLine + kFirstReport;
  SlotmeterStart start;
  start.enough = [&](const std::string& output) { return output.size() >= expected.size(); };
  const SlotmeterRun run = RunSlotmeter(SLOTMETER_PROGRAM, start);
  EXPECT_EQ(run.output.substr(0, expected.size()), expected);
}

// The team's size changes how keys are shared and staged, never a line: the first five reports
// are the same bytes for every thread count. One run at a time, since each takes 1.5 GiB.
TEST(Slotmeter, FirstReportsAreTheSameForEveryThreadCount) {
  constexpr int Reports = 5;
  std::string oneThread;
  for (const int threads : {1, 2, 7, 15}) {
    SlotmeterStart start;
    start.threads = threads;
    start.enough = [](const std::string& output) { return !FirstReports(output, Reports).empty(); };
    const std::string reports = FirstReports(RunSlotmeter(SLOTMETER_PROGRAM, start).output, Reports);
    ASSERT_FALSE(reports.empty()) << threads << " threads: fewer than " << Reports << " reports";
    if (threads == 1)
      oneThread = reports;
    else
      EXPECT_EQ(reports, oneThread) << threads << " threads against 1";
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define SLOTMETER_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLOTMETER_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

TEST(Slotmeter, RefusedAllocationEndsTheRunWithStatusOne) {
#ifdef SLOTMETER_UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer needs far more address space than any limit that refuses a table";
#else
  // Each allocation in turn is the one refused: the four tables of 256 MiB, then the walk's
  // staging workspace of a little more than 512 MiB, which comes after the fourth "OK".
  constexpr rlim_t MiB = rlim_t{1} << 20;
  for (int granted = 0; granted <= 4; ++granted) {
    const rlim_t limit = static_cast<rlim_t>(granted) * 256 * MiB + 160 * MiB;
    std::string expected = kSlotmeterBanner;
    for (int t = 0; t < granted; ++t) expected += kSlotmeterAllocation + "OK\n";
    if (granted < 4) expected += kSlotmeterAllocation;
    expected += "\nSlotmeter: Needed memory allocation denied!\n\n";
    SlotmeterStart start;
    start.addressSpaceLimit = limit;
    const SlotmeterRun run = RunSlotmeter(SLOTMETER_PROGRAM, start);
    EXPECT_EQ(run.output, expected) << granted << " allocations granted";
    EXPECT_TRUE(run.exited) << granted << " allocations granted";
    EXPECT_EQ(run.status, 1) << granted << " allocations granted";
  }
#endif
}

}  // namespace
