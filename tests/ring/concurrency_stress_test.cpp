// Many threads dumping at once: most lines match, the Master-Buffer is tiny so that there are
// thousands of fills of one slice each, and most of the team waits for the next fill to open.
// Every dump line must be whole, none lost or doubled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/driver/wispmark_runner.h"

namespace {

struct Fixture {
  std::string Text;
  std::vector<std::string> Matching;  // in file order
};

// Numbered lines, so that a torn, lost or doubled line shows; four in five hold "ab".
Fixture MostlyMatching(int lines) {
  Fixture fixture;
  for (int i = 0; i < lines; ++i) {
    std::string line = std::to_string(i) + (i % 5 ? "-ab" : "-xy") + std::string(i % 7, 'z');
    if (i % 5) fixture.Matching.push_back(line);
    fixture.Text += line + (i % 3 ? "\n" : "\r\n");
  }
  return fixture;
}

TEST(ConcurrencyStress, EveryLineWholeAndOnceInFileOrder) {
  const Fixture fixture = MostlyMatching(150000);
  for (const char* threads : {"16", "24", "64"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    ScratchFolder folder;
    folder.Write("t.txt", fixture.Text);
    const WispmarkRun exact = RunWispmark(folder, {"ab", "t.txt", "1"}, threads);
    ASSERT_EQ(exact.ExitCode, 0) << exact.Console;
    EXPECT_EQ(DumpLines(exact.Dump), fixture.Matching);
    const WispmarkRun wildcards = RunWispmark(folder, {"*ab*", "t.txt", "3"}, threads);
    ASSERT_EQ(wildcards.ExitCode, 0) << wildcards.Console;
    EXPECT_EQ(DumpLines(wildcards.Dump), fixture.Matching);
  }
}

// A file name of about 1000 bytes makes each bracketed line large, so that a slice's buffer
// fills during its scan and goes out early: order across slices may change, nothing else.
TEST(ConcurrencyStress, BuffersWrittenDuringThePassKeepEveryLine) {
  const Fixture fixture = MostlyMatching(60000);
  std::string name;
  for (int i = 0; i < 500; ++i) name += "./";
  name += "t.txt";
  ScratchFolder folder;
  folder.Write("t.txt", fixture.Text);
  const WispmarkRun run = RunWispmark(folder, {"ab", name, "64"}, "16");
  ASSERT_EQ(run.ExitCode, 0) << run.Console;
  std::vector<std::string> expected;
  for (const std::string& line : fixture.Matching) expected.push_back("[ab] " + line + " /" + name + "/");
  std::vector<std::string> dumped = DumpLines(run.Dump);
  std::sort(dumped.begin(), dumped.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dumped, expected);
}

}  // namespace
