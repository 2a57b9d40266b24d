// The whole program on Master-Buffers of 2, 6 and 16 slices: lines that cross from one slice into
// the next, slices without any line feed, and fills that a long line keeps from being split,
// against the shared reference's fills and whole run. Each fill is read and scanned slice by
// slice, so these are the places where a line could be lost, doubled or written out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/driver/console_checks.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/reference/fill_reference.h"
#include "tests/reference/search_reference.h"

namespace {

// Which cases the fixture reached in the fills that split, given that the program reads 256 KiB
// slices behind the carry, the last slice taking the rest.
struct Reached {
  int SlicesWithoutLineFeed = 0;
  int LastSlicesWithoutLineFeed = 0;
  int LaterFailures = 0;  // a fill after the first one that cannot be split
};

void CountReached(const std::string& file, const ReferenceFillPlan& plan, int kilobytes, Reached& reached) {
  const size_t fillBytes = 1024 * static_cast<size_t>(kilobytes);
  const size_t sliceBytes = 256 * 1024;
  const size_t slices = fillBytes / sliceBytes;
  reached.LaterFailures += plan.Failed && plan.FullFills.size() > 1;
  size_t carry = 0;  // in front of the fill: the previous fill's carry
  for (const ReferenceFill& fill : plan.FullFills) {
    if (!fill.Split.Splits) break;
    for (size_t s = 0; s < slices; ++s) {
      const size_t begin = fill.Start + (s == 0 ? 0 : carry + s * sliceBytes);
      const size_t end = s + 1 == slices ? fill.Start + fillBytes : fill.Start + carry + (s + 1) * sliceBytes;
      if (begin < end && std::find(file.begin() + begin, file.begin() + end, '\n') == file.begin() + end) {
        ++reached.SlicesWithoutLineFeed;
        reached.LastSlicesWithoutLineFeed += s + 1 == slices;
      }
    }
    carry = fill.Split.CarryLength;
  }
}

// Mostly short lines, so that every slice boundary falls inside some line; one line in
// `longOneIn` is long (passed over by every regime; longer than a slice, it may leave a slice
// without a line feed or be too long for the split), one in 400 at the exact regime's length
// bound holding the string.
std::string RandomText(std::mt19937& random, size_t bytes, size_t shortestLong, size_t longestLong,
                       unsigned longOneIn) {
  static const std::string alphabet = "abcAB x\t";
  std::string text;
  while (text.size() < bytes) {
    const unsigned kind = random() % 400;
    size_t length = std::uniform_int_distribution<size_t>(0, 60)(random);
    if (random() % longOneIn == 0) length = std::uniform_int_distribution<size_t>(shortestLong, longestLong)(random);
    if (kind == 1) length = 21167 + random() % 2;
    std::string line;
    for (size_t i = 0; i < length; ++i) line += alphabet[random() % alphabet.size()];
    if (kind == 1) line.replace(length / 2, 2, "ab");
    if (random() % 8 == 0 && !line.empty()) line.back() = '\r';
    text += line + '\n';
  }
  return text;
}

// The console's progress lines (one per full fill, the failing one too) and its end; the exit
// code and the whole dump as the reference gives them.
void ExpectRun(const WispmarkRun& run, const std::string& text, const std::vector<std::string>& parameters,
               const ReferenceFillPlan& plan, const std::string& threads, int kilobytes) {
  const ReferenceOutcome expected = ReferenceSearch(text, parameters);
  ExpectConsoleHead(run.Console, threads, kilobytes, static_cast<int>(plan.FullFills.size()));
  EXPECT_EQ(run.ExitCode, expected.ExitCode);
  if (plan.Failed) {
    EXPECT_TRUE(run.Console.ends_with(expected.Message))
        << run.Console.substr(run.Console.size() - std::min<size_t>(run.Console.size(), 200));
  } else {
    EXPECT_TRUE(std::regex_search(run.Console, std::regex(kReportTimingLines)));
  }
  EXPECT_EQ(run.Dump, expected.Dump);
}

TEST(SliceCrossing, EveryRegimeAgainstAModelOfTheFills) {
  std::mt19937 random(4096);
  const struct {
    int Kilobytes;  // odd: bare dump lines
    size_t ShortestLong, LongestLong;
    unsigned LongOneIn;
    const char* Threads;
  } settings[] = {{641, 25000, 50000, 400, "2"},
                  {1537, 55000, 110000, 400, "16"},
                  {4097, 265000, 300000, 300, "5"},
                  {4097, 400000, 600000, 30000, "1"}};
  Reached reached;
  for (const auto& setting : settings) {
    ScratchFolder folder;
    const size_t size = 1024 * static_cast<size_t>(setting.Kilobytes) * 6 + random() % 100000;
    std::string text = RandomText(random, size, setting.ShortestLong, setting.LongestLong, setting.LongOneIn);
    text += "ab unterminated";
    folder.Write("text.txt", text);
    const ReferenceFillPlan plan = ReferenceFills(text, 1024 * static_cast<uint64_t>(setting.Kilobytes));
    CountReached(text, plan, setting.Kilobytes, reached);
    const std::string kilobytes = std::to_string(setting.Kilobytes);
    SCOPED_TRACE(kilobytes + " KB, " + setting.Threads + " threads, " + std::to_string(plan.FullFills.size()) +
                 " fills" + (plan.Failed ? ", the last one failing" : ""));
    const std::vector<std::vector<std::string>> searches = {
        {"ab", "text.txt", kilobytes}, {"*aB*", "text.txt", kilobytes}, {"2", "abcab", "text.txt", kilobytes}};
    for (const std::vector<std::string>& parameters : searches) {
      SCOPED_TRACE(parameters[0]);
      const WispmarkRun run = RunWispmark(folder, parameters, setting.Threads);
      ExpectRun(run, text, parameters, plan, setting.Threads, setting.Kilobytes);
    }
  }
  // The fixture reaches every case that it is meant to.
  EXPECT_GT(reached.SlicesWithoutLineFeed, 0);
  EXPECT_GT(reached.LastSlicesWithoutLineFeed, 0);
  EXPECT_GT(reached.LaterFailures, 0);
}

// A 127-byte fuzzy line early in a fill's first slice, which the writer takes before the rest of
// the fill is read: the run stops there all the same after the fill's progress line, as a plain
// loop that reads a fill, shows its progress and then scans it.
TEST(SliceCrossing, AStopInASliceWrittenEarlyComesAfterItsFillsProgressLine) {
  std::mt19937 random(127);
  const int kilobytes = 1025;
  const size_t fillBytes = 1024 * static_cast<size_t>(kilobytes);
  std::string text = RandomText(random, 2 * fillBytes + 3000, 0, 0, 1u << 30);
  const size_t stopAt = text.size();
  text += std::string(127, 'f') + "\n" + RandomText(random, 3 * fillBytes, 0, 0, 1u << 30);
  ScratchFolder folder;
  folder.Write("text.txt", text);
  const std::vector<std::string> parameters = {"1", "abc", "text.txt", std::to_string(kilobytes)};
  const ReferenceOutcome expected = ReferenceSearch(text, parameters);
  ASSERT_EQ(expected.ExitCode, 2);
  const ReferenceFillPlan plan = ReferenceFills(text, fillBytes);
  const auto fills = static_cast<int>(std::count_if(plan.FullFills.begin(), plan.FullFills.end(),
                                                    [&](const ReferenceFill& fill) { return fill.Start <= stopAt; }));
  ASSERT_EQ(fills, 3);
  for (const char* threads : {"1", "4", "16"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const WispmarkRun run = RunWispmark(folder, parameters, threads);
    ExpectConsoleHead(run.Console, threads, kilobytes, fills);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_TRUE(run.Console.ends_with(expected.Message));
    EXPECT_EQ(run.Dump, expected.Dump);
  }
}

}  // namespace
