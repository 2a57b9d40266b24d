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

// Everything up to the end of the first report.
std::string NormalStart() {
  std::string expected = kSlotmeterBanner;
  for (int t = 0; t < 4; ++t) expected += kSlotmeterAllocation + "OK\n";
  return expected + kSlotmeterHashingLine + kFirstReport;
}

const std::string kAllocationDenied = "\nSlotmeter: Needed memory allocation denied!\n\n";

TEST(Slotmeter, PrintsBannerSettingsAndFirstReport) {
  const std::string expected = NormalStart();
  SlotmeterStart start;
  start.Enough = [&](const std::string& output) { return output.size() >= expected.size(); };
  const SlotmeterRun run = RunSlotmeter(SLOTMETER_PROGRAM, start);
  EXPECT_EQ(run.Output.substr(0, expected.size()), expected);
  EXPECT_EQ(run.Errors, "");
}

// The team's size changes how keys are shared and staged, never a line: the first five reports
// are the same bytes for every thread count. One run at a time, since each takes 1.6 GiB.
TEST(Slotmeter, FirstReportsAreTheSameForEveryThreadCount) {
  constexpr int kReports = 5;
  std::string oneThread;
  for (const int threads : {1, 2, 7, 15}) {
    SlotmeterStart start;
    start.Threads = threads;
    start.Enough = [](const std::string& output) { return !FirstReports(output, kReports).empty(); };
    const std::string reports = FirstReports(RunSlotmeter(SLOTMETER_PROGRAM, start).Output, kReports);
    ASSERT_FALSE(reports.empty()) << threads << " threads: fewer than " << kReports << " reports";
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

constexpr rlim_t kMiB = rlim_t{1} << 20;

TEST(Slotmeter, RefusedAllocationEndsTheRunWithStatusOne) {
#ifdef SLOTMETER_UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer needs far more address space than any limit that refuses a table";
#else
  // Each table in turn is the one refused; the team is started before them, so its stacks (8 MiB
  // a thread) come first. The walk's staging is taken on the last table's line.
  for (const int threads : {1, 16}) {
    for (int granted = 0; granted < 4; ++granted) {
      const std::string what = std::to_string(threads) + " threads, " + std::to_string(granted) + " tables granted";
      std::string expected = kSlotmeterBanner;
      for (int t = 0; t < granted; ++t) expected += kSlotmeterAllocation + "OK\n";
      expected += kSlotmeterAllocation + kAllocationDenied;
      SlotmeterStart start;
      start.Threads = threads;
      start.AddressSpaceLimit =
          static_cast<rlim_t>(granted) * 256 * kMiB + 48 * kMiB + static_cast<rlim_t>(threads) * 8 * kMiB;
      const SlotmeterRun run = RunSlotmeter(SLOTMETER_PROGRAM, start);
      EXPECT_EQ(run.Output, expected) << what;
      EXPECT_EQ(run.Errors, "") << what;
      EXPECT_TRUE(run.Exited) << what;
      EXPECT_EQ(run.Status, 1) << what;
    }
  }
#endif
}

// Limits around the tables' 1 GiB plus the staging's 512 MiB for one round, 1 GiB for two: the
// run either goes on, with its staging shrunk to what is left and the same reports, or is
// refused on an unfinished allocation line (the tables themselves do not fit beside the team).
// Never a finished line before the refusal, never the runtime's own message. One thread always
// fits beside the tables; the two highest limits leave it one round to a batch, then two.
TEST(Slotmeter, AddressSpaceLimitsGiveTheSameReportsOrTheRefusal) {
#ifdef SLOTMETER_UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer needs far more address space than these limits";
#else
  const std::string normal = NormalStart();
  for (const rlim_t kilobytes : {1150000, 1300000, 1450000, 1700000, 2100000, 2300000}) {
    for (const int threads : {1, 16}) {
      const std::string what = std::to_string(kilobytes) + " KB, " + std::to_string(threads) + " threads";
      SlotmeterStart start;
      start.Threads = threads;
      start.AddressSpaceLimit = kilobytes * 1024;
      start.Enough = [&](const std::string& output) { return output.size() >= normal.size(); };
      const SlotmeterRun run = RunSlotmeter(SLOTMETER_PROGRAM, start);
      EXPECT_EQ(run.Errors, "") << what;
      if (run.Output.size() >= normal.size() || threads == 1) {
        EXPECT_EQ(run.Output.substr(0, normal.size()), normal) << what;
        continue;
      }
      const size_t line = run.Output.rfind(kSlotmeterAllocation + kAllocationDenied);
      ASSERT_NE(line, std::string::npos) << what << ":\n" << run.Output;
      EXPECT_EQ(line + kSlotmeterAllocation.size() + kAllocationDenied.size(), run.Output.size()) << what;
      EXPECT_EQ(run.Output.substr(0, line), normal.substr(0, line)) << what;
      EXPECT_TRUE(run.Exited) << what;
      EXPECT_EQ(run.Status, 1) << what;
    }
  }
#endif
}

// A console that takes nothing ends the run at the first output that does not get through, with
// the reason on standard error and status 1, before any table is taken.
TEST(Slotmeter, UnwritableConsoleEndsTheRun) {
  struct ConsoleCase {
    const char* Name;
    SlotmeterConsole Console;
    const char* Errors;
  };
  const ConsoleCase cases[] = {
      {"full device", SlotmeterConsole::Full, "Slotmeter: Can't write to standard output (No space left on device).\n"},
      {"closed", SlotmeterConsole::Closed, "Slotmeter: Can't write to standard output (Bad file descriptor).\n"},
  };
  for (const ConsoleCase& c : cases) {
    SlotmeterStart start;
    start.Console = c.Console;
    start.Threads = 2;
#ifndef SLOTMETER_UNDER_ADDRESS_SANITIZER
    // Far below the tables: a run that went on past its first output would be refused instead.
    start.AddressSpaceLimit = 256 * kMiB;
#endif
    const SlotmeterRun run = RunSlotmeter(SLOTMETER_PROGRAM, start);
    EXPECT_EQ(run.Errors, c.Errors) << c.Name;
    EXPECT_TRUE(run.Exited) << c.Name;
    EXPECT_EQ(run.Status, 1) << c.Name;
  }
}

}  // namespace
