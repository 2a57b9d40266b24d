// Slotmeter as a user runs it: its output up to the first report, and its allocation failure.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

const std::string kBanner =
    "Purpose: to compare FNV1A_Merganser and CRC32 by giving the highest number of collisions i.e. the deepest "
    "nest/layer, the-lesser-the-better.\n"
    "Keys are all BINARY strings from 0..18446744073709551615, i.e. all 64bit values at some step, look the sample "
    "below.\n"
    "1111111111111111111111111111111111111111111111111111111111111111\n"
    "=\n"
    "18446744073709551615\n"
    "                  18,446,744,073,709,551,616 = 2^64\n"
    "                                       thousand\n"
    "                                   million\n"
    "                               billion\n"
    "                           trillion\n"
    "                        quadrillion\n"
    "                    quintillion\n"
    "Note1: On T7500 2200MHz the full cycle took 240h with step 111,111,111:\n"
    "       for (QUADR = 0; QUADR <= ((unsigned long long)1<<32)*((unsigned long long)1<<32)-1; "
    "QUADR=QUADR+3111111111) {...}\n"
    "Note2: The keys look like (at step 3,111,111,111) these:\n"
    "0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000\n"
    "0000,0000,0000,0000,0000,0000,0000,0000,1011,1001,0110,1111,1100,1001,1100,0111 i.e. 3111111111\n"
    "0000,0000,0000,0000,0000,0000,0000,0001,0111,0010,1101,1111,1001,0011,1000,1110 i.e. 6222222222\n"
    "0000,0000,0000,0000,0000,0000,0000,0010,0010,1100,0100,1111,0101,1101,0101,0101\n"
    "0000,0000,0000,0000,0000,0000,0000,0010,1110,0101,1011,1111,0010,0111,0001,1100\n"
    "0000,0000,0000,0000,0000,0000,0000,0011,1001,1111,0010,1110,1111,0000,1110,0011\n"
    "0000,0000,0000,0000,0000,0000,0000,0100,0101,1000,1001,1110,1011,1010,1010,1010\n"
    "...\n"
    "Polynomials used:\n"
    "CRC32C2_8slice: 0x8F6E37A0 \n"
    "HashSizeInBits = 26\n"
    "ReportAtEvery = 67,108,863\n";

const std::string kAllocation = "Allocating HASH memory 256MB ... ";

// The first report; the counts were recorded from a plain single-thread walk with one
// increment at a time.
const std::string kFirstReport =
    "Hashing all the BINARY 2^64 UNIQUE derivatives at step 111,111,111 ...\n"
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

struct ProgramRun {
  std::string output;
  bool exited = false;
  int status = -1;
};

// Starts Slotmeter with an address-space limit (0: none) and collects its output until it
// ends or until `stopAfter` bytes have come, when it is killed. Gives up after two minutes of
// silence.
ProgramRun RunSlotmeter(rlim_t addressSpaceLimit, size_t stopAfter) {
  int pipeEnds[2];
  EXPECT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    if (addressSpaceLimit != 0) {
      const rlimit limit{addressSpaceLimit, addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execl(SLOTMETER_PROGRAM, SLOTMETER_PROGRAM, "ignored", "arguments", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[1]);
  ProgramRun run;
  char buffer[4096];
  for (;;) {
    pollfd ready{pipeEnds[0], POLLIN, 0};
    if (poll(&ready, 1, 120000) <= 0) break;
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
    if (run.output.size() >= stopAfter) break;
  }
  close(pipeEnds[0]);
  kill(child, SIGKILL);  // no effect if it has already ended
  int status = 0;
  waitpid(child, &status, 0);
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Slotmeter, PrintsBannerSettingsAndFirstReport) {
  const std::string expected = kBanner + kAllocation + "OK\n" + kAllocation + "OK\n" + kAllocation + "OK\n" +
                               kAllocation + "OK\n" + kFirstReport;
  const ProgramRun run = RunSlotmeter(0, expected.size());
  EXPECT_EQ(run.output.substr(0, expected.size()), expected);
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
  // staging workspace of a little more than 256 MiB, which comes after the fourth "OK".
  constexpr rlim_t MiB = rlim_t{1} << 20;
  for (int granted = 0; granted <= 4; ++granted) {
    const rlim_t limit = static_cast<rlim_t>(granted) * 256 * MiB + 160 * MiB;
    std::string expected = kBanner;
    for (int t = 0; t < granted; ++t) expected += kAllocation + "OK\n";
    if (granted < 4) expected += kAllocation;
    expected += "\nSlotmeter: Needed memory allocation denied!\n\n";
    const ProgramRun run = RunSlotmeter(limit, SIZE_MAX);
    EXPECT_EQ(run.output, expected) << granted << " allocations granted";
    EXPECT_TRUE(run.exited) << granted << " allocations granted";
    EXPECT_EQ(run.status, 1) << granted << " allocations granted";
  }
#endif
}

}  // namespace
