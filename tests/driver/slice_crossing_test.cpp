// The whole program on Master-Buffers of 2, 6 and 16 slices: lines that cross from one slice into
// the next, slices without any line feed, and fills that a long line keeps from being split,
// against a plain model of the fills. Each fill is read and scanned slice by slice, so these are
// the places where a line could be lost, doubled or written out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "searcher/driver/portion_split.h"
#include "tests/driver/console_checks.h"
#include "tests/driver/wispmark_runner.h"

namespace {

struct Line {
  std::string Text;    // without its line feed
  bool Terminated;
};

std::vector<Line> SplitLines(const std::string& file, size_t end) {
  std::vector<Line> lines;
  for (size_t start = 0; start < end;) {
    const size_t lineFeed = file.find('\n', start);
    if (lineFeed == std::string::npos || lineFeed >= end) {
      lines.push_back({file.substr(start, end - start), false});
      break;
    }
    lines.push_back({file.substr(start, lineFeed - start), true});
    start = lineFeed + 1;
  }
  return lines;
}

// Where the run ends: the file offset up to which lines are written, and whether a fill's split
// failed there (after `fills` progress lines). The counts say which cases the fixture reached in
// the fills that split, given that the program reads 256 KiB slices behind the carry, the last
// slice taking the rest.
struct FillOutcome {
  size_t WrittenEnd;
  int Fills;
  bool Failed;
  int SlicesWithoutLineFeed = 0;
  int LastSlicesWithoutLineFeed = 0;
};

FillOutcome ModelFills(const std::string& file, int kilobytes) {
  const size_t fillBytes = 1024 * static_cast<size_t>(kilobytes);
  const size_t sliceBytes = 256 * 1024;
  const size_t slices = fillBytes / sliceBytes;
  FillOutcome outcome{file.size(), 0, false};
  size_t fillStart = 0;
  size_t carry = 0;
  while (file.size() - fillStart >= fillBytes) {
    ++outcome.Fills;
    FillSplit split;
    if (!SplitFill(reinterpret_cast<const uint8_t*>(file.data() + fillStart), static_cast<int32_t>(fillBytes), split))
      return {fillStart, outcome.Fills, true, outcome.SlicesWithoutLineFeed, outcome.LastSlicesWithoutLineFeed};
    for (size_t s = 0; s < slices; ++s) {
      const size_t begin = fillStart + (s == 0 ? 0 : carry + s * sliceBytes);
      const size_t end = s + 1 == slices ? fillStart + fillBytes : fillStart + carry + (s + 1) * sliceBytes;
      if (begin < end && std::find(file.begin() + begin, file.begin() + end, '\n') == file.begin() + end) {
        ++outcome.SlicesWithoutLineFeed;
        outcome.LastSlicesWithoutLineFeed += s + 1 == slices;
      }
    }
    carry = static_cast<size_t>(split.CarryLength);
    fillStart += fillBytes - carry;
  }
  return outcome;
}

std::string Lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

std::string WithoutCarriageReturn(std::string text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

uint32_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<uint32_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    uint32_t diagonal = row[0];
    row[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const uint32_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diagonal = above;
    }
  }
  return row[b.size()];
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

void ExpectFailureOrReport(const WispmarkRun& run, const FillOutcome& outcome, const std::string& threads,
                           int kilobytes) {
  ExpectConsoleHead(run.Console, threads, kilobytes, outcome.Fills);
  if (outcome.Failed) {
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Console.ends_with("\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n"))
        << run.Console.substr(run.Console.size() - std::min<size_t>(run.Console.size(), 200));
  } else {
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(std::regex_search(run.Console, std::regex(kReportTimingLines)));
  }
}

TEST(SliceCrossing, EveryRegimeAgainstAModelOfTheFills) {
  std::mt19937 random(4096);
  const struct {
    int kilobytes;  // odd: bare dump lines
    size_t shortestLong, longestLong;
    unsigned longOneIn;
    const char* threads;
  } settings[] = {{641, 25000, 50000, 400, "2"},
                  {1537, 55000, 110000, 400, "16"},
                  {4097, 265000, 300000, 300, "5"},
                  {4097, 400000, 600000, 30000, "1"}};
  FillOutcome reached{0, 0, false};
  int laterFailures = 0;
  for (const auto& setting : settings) {
    ScratchFolder folder;
    const size_t size = 1024 * static_cast<size_t>(setting.kilobytes) * 6 + random() % 100000;
    std::string text = RandomText(random, size, setting.shortestLong, setting.longestLong, setting.longOneIn);
    text += "ab unterminated";
    folder.Write("text.txt", text);
    const FillOutcome outcome = ModelFills(text, setting.kilobytes);
    const std::vector<Line> lines = SplitLines(text, outcome.WrittenEnd);
    reached.SlicesWithoutLineFeed += outcome.SlicesWithoutLineFeed;
    reached.LastSlicesWithoutLineFeed += outcome.LastSlicesWithoutLineFeed;
    laterFailures += outcome.Failed && outcome.Fills > 1;
    const std::string kilobytes = std::to_string(setting.kilobytes);
    SCOPED_TRACE(kilobytes + " KB, " + setting.threads + " threads, " + std::to_string(outcome.Fills) + " fills" +
                 (outcome.Failed ? ", the last one failing" : ""));

    std::vector<std::string> exact, wildcards, fuzzy;
    for (const Line& line : lines) {
      const std::string text = WithoutCarriageReturn(line.Text);
      if (line.Text.size() <= 21167 && line.Text.find("ab") != std::string::npos) exact.push_back(text);
      if (!line.Terminated || line.Text.empty()) continue;
      if (line.Text.size() < 21170 && Lowered(text).find("ab") != std::string::npos) wildcards.push_back(text);
      if (line.Text.size() < 128 && Levenshtein(text, "abcab") <= 2) fuzzy.push_back(text);
    }

    {
      SCOPED_TRACE("exact");
      const WispmarkRun run = RunWispmark(folder, {"ab", "text.txt", kilobytes}, setting.threads);
      ExpectFailureOrReport(run, outcome, setting.threads, setting.kilobytes);
      EXPECT_EQ(DumpLines(run.Dump), exact);
    }
    {
      SCOPED_TRACE("wildcards");
      const WispmarkRun run = RunWispmark(folder, {"*aB*", "text.txt", kilobytes}, setting.threads);
      ExpectFailureOrReport(run, outcome, setting.threads, setting.kilobytes);
      EXPECT_EQ(DumpLines(run.Dump), wildcards);
    }
    {
      SCOPED_TRACE("fuzzy");
      const WispmarkRun run = RunWispmark(folder, {"2", "abcab", "text.txt", kilobytes}, setting.threads);
      ExpectFailureOrReport(run, outcome, setting.threads, setting.kilobytes);
      EXPECT_EQ(DumpLines(run.Dump), fuzzy);
    }
  }
  // The fixture reaches every case that it is meant to.
  EXPECT_GT(reached.SlicesWithoutLineFeed, 0);
  EXPECT_GT(reached.LastSlicesWithoutLineFeed, 0);
  EXPECT_GT(laterFailures, 0);
}

}  // namespace
