// The whole program in the exact regime against a plain line-by-line reference, over small
// fixtures whose tiny Master-Buffer makes many fills, carries and portion splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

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

// Banner through the allocation line, then one progress line per full fill.
void ExpectConsoleHead(const std::string& console, const std::string& threads, int kilobytes, int fills) {
  const std::string head =
      "Wispmark, a superfast exact & wildcards & Levenshtein Distance (Wagner-Fischer) searcher, r. "
      "1-++fix+nowait_critical_nix.\n";
  ASSERT_EQ(console.substr(0, head.size()), head);
  std::string rest = console.substr(head.size());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(rest, match,
                                std::regex("^omp_get_num_procs\\( \\) = [0-9]+\nomp_get_max_threads\\( \\) = ([0-9]+)\n"
                                           "Enforcing HEXADECAD i.e. hexadecuple-threads \\.\\.\\.\n"
                                           "Allocating Master-Buffer ([0-9]+)KB \\.\\.\\. OK\n")))
      << rest;
  if (!threads.empty()) {
    EXPECT_EQ(match[1].str(), threads);
  }
  EXPECT_EQ(match[2].str(), std::to_string(kilobytes));
  rest = match.suffix();
  const std::regex progress("^[|/\\-\\\\]; [0-9]{2},[0-9]{3},[0-9]{3},[0-9]{3} bytes/clock\r");
  const char spinner[] = "|/-\\";
  for (int fill = 0; fill < fills; ++fill) {
    ASSERT_TRUE(std::regex_search(rest, match, progress)) << "fill " << fill << ": " << rest.substr(0, 60);
    EXPECT_EQ(rest[0], spinner[fill % 4]);
    rest = match.suffix();
  }
  EXPECT_EQ(rest[0], '\n') << "no progress line beyond " << fills;
}

void ExpectExactReport(const std::string& console, uint64_t dumped) {
  const std::regex report(
      "\nWispmark: Dumped xgrams: ([0-9,]+)\n"
      "Wispmark: Performance: [0-9,]+ KB/clock\n"
      "Wispmark: Performance: Total/fread\\(\\) clocks: [0-9,]+/[0-9,]+\n"
      "Wispmark: Performance: I/O time, i.e. fread\\(\\) time, is [0-9,]+ percents\n"
      "Wispmark: Performance: RDTSC I/O time, i.e. fread\\(\\) time, is [0-9,]+ ticks\n"
      "Wispmark: Done.\n$");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(console, match, report)) << console;
  std::string digits = match[1].str();
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  EXPECT_EQ(std::stoull(digits), dumped);
}

int CountFullFills(const std::string& file, int kilobytes) {
  const size_t fillBytes = 1024 * static_cast<size_t>(kilobytes);
  size_t fillStart = 0;
  int fills = 0;
  while (file.size() - fillStart >= fillBytes) {
    const size_t lastLineFeed = file.rfind('\n', fillStart + fillBytes - 1);
    fillStart = lastLineFeed + 1;
    ++fills;
  }
  return fills;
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
    int kilobytes;
    int longestLine;
  } settings[] = {{1, 11}, {2, 30}, {3, 40}, {4, 60}};
  for (const auto& setting : settings) {
    for (const char* threads : {"1", "3", "16", ""}) {
      ScratchFolder folder;
      const size_t size = 1024 * setting.kilobytes * (2 + random() % 5) + random() % 3000;
      std::string text = RandomText(random, size, setting.longestLine);
      if (random() % 2) text += "ab cab";  // an unterminated last line
      const std::string pattern = std::string("abc").substr(0, 2 + random() % 2);
      folder.Write("text.txt", text);
      SCOPED_TRACE("buffer " + std::to_string(setting.kilobytes) + " KB, threads '" + threads + "'");
      const WispmarkRun run = RunWispmark(folder, {pattern, "text.txt", std::to_string(setting.kilobytes)}, threads);
      ASSERT_EQ(run.ExitCode, 0) << run.Console;
      std::vector<std::string> expected = ExpectedExactDump(text, pattern);
      ExpectConsoleHead(run.Console, threads, setting.kilobytes, CountFullFills(text, setting.kilobytes));
      ExpectExactReport(run.Console, expected.size());
      // An even size adds the pattern and the file name to every line.
      if (setting.kilobytes % 2 == 0) expected = WithSource(expected, pattern, "text.txt");
      // Portions are written in order after each pass: the dump keeps the file's order.
      EXPECT_EQ(DumpLines(run.Dump), expected);
    }
  }
}

}  // namespace
