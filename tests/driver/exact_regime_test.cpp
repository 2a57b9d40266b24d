// The whole program in the exact regime against a plain line-by-line reference, over small
// fixtures whose tiny Master-Buffer makes many fills, carries and portion splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/driver/console_checks.h"
#include "tests/driver/wispmark_runner.h"

namespace {

// Lines of the file as the exact regime sees them: every line, the unterminated last one too.
std::vector<std::string> ExpectedExactDump(const std::string& file, const std::string& pattern) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(start, end - start);
    if (line.size() <= 21167 && line.find(pattern) != std::string::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

std::string RandomText(std::mt19937& random, size_t bytes, int longestLine) {
  static const std::string alphabet = std::string("abcab ") + '\xE9' + '\0' + "\t";
  std::string text;
  while (text.size() < bytes) {
    const int length = std::uniform_int_distribution<int>(0, longestLine)(random);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    if (random() % 4 == 0) text += '\r';
    text += '\n';
  }
  return text;
}

void ExpectExactReport(const std::string& console, uint64_t dumped) {
  const std::regex report(std::string("\nWispmark: Dumped xgrams: ([0-9,]+)\n"
                                      "Wispmark: Performance: [0-9,]+ KB/clock\n") +
                          kReportTimingLines);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(console, match, report)) << console;
  EXPECT_EQ(ParseGrouped(match[1].str()), dumped);
}

std::vector<std::string> WithSource(const std::vector<std::string>& lines, const std::string& pattern,
                                    const std::string& file) {
  std::vector<std::string> formed;
  for (const std::string& line : lines) formed.push_back("[" + pattern + "] " + line + " /" + file + "/");
  return formed;
}

TEST(ExactRegime, RandomFixturesAcrossBufferSizesAndThreadCounts) {
  std::mt19937 random(20261222);
  const struct {
    int Kilobytes;
    int LongestLine;
  } settings[] = {{1, 11}, {2, 30}, {3, 40}, {4, 60}};
  for (const auto& setting : settings) {
    for (const char* threads : {"1", "3", "16", ""}) {
      ScratchFolder folder;
      const size_t size = 1024 * setting.Kilobytes * (2 + random() % 5) + random() % 3000;
      std::string text = RandomText(random, size, setting.LongestLine);
      if (random() % 2) text += "ab cab";  // an unterminated last line
      const std::string pattern = std::string("abc").substr(0, 2 + random() % 2);
      folder.Write("text.txt", text);
      SCOPED_TRACE("buffer " + std::to_string(setting.Kilobytes) + " KB, threads '" + threads + "'");
      const WispmarkRun run = RunWispmark(folder, {pattern, "text.txt", std::to_string(setting.Kilobytes)}, threads);
      ASSERT_EQ(run.ExitCode, 0) << run.Console;
      std::vector<std::string> expected = ExpectedExactDump(text, pattern);
      ExpectConsoleHead(run.Console, threads, setting.Kilobytes, CountFullFills(text, setting.Kilobytes));
      ExpectExactReport(run.Console, expected.size());
      // An even size adds the pattern and the file name to every line.
      if (setting.Kilobytes % 2 == 0) expected = WithSource(expected, pattern, "text.txt");
      // Fills and their slices are written in order: the dump keeps the file's order.
      EXPECT_EQ(DumpLines(run.Dump), expected);
    }
  }
}

}  // namespace
