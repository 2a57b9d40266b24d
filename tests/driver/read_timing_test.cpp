// The report's read figures are processor time: never more than the run's total, and the
// percent line follows from the two printed clocks, also when many threads block in their
// reads at once on a file that has left the page cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/driver/console_checks.h"
#include "tests/driver/wispmark_runner.h"

namespace {

std::string Lines(size_t bytes) {
  std::mt19937 random(3);
  std::string text;
  while (text.size() < bytes) {
    const int length = static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k) text += static_cast<char>('a' + random() % 26);
    text += '\n';
  }
  return text;
}

TEST(ReadTiming, ReadClocksNeverExceedTheTotal) {
  ScratchFolder folder;
  folder.Write("t.txt", Lines(40u << 20));
  for (const char* threads : {"1", "4", "16"}) {
    for (const std::vector<std::string>& parameters : {std::vector<std::string>{"qqq", "t.txt", "1024"},
                                                       {"*qq*", "t.txt", "7169"},
                                                       {"2", "abcdef", "t.txt", "64"}}) {
      SCOPED_TRACE(std::string("threads ") + threads + ", " + parameters.back());
      const WispmarkRun run = RunWispmark(folder, parameters, threads);
      ASSERT_EQ(run.ExitCode, 0) << run.Console;
      ExpectReadTimesWithinTotal(run.Console);
    }
  }
}

// The pages of a clean file can be dropped by anyone who can read it: no root needed.
TEST(ReadTiming, ReadsThatBlockStayWithinTheTotal) {
  ScratchFolder folder;
  folder.Write("cold.txt", Lines(192u << 20));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int file = open(folder.File("cold.txt").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    fdatasync(file);
    posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
    close(file);
    const WispmarkRun run = RunWispmark(folder, {"qqqq", "cold.txt", "1024"}, "16");
    ASSERT_EQ(run.ExitCode, 0) << run.Console;
    ExpectReadTimesWithinTotal(run.Console);
  }
}

}  // namespace
