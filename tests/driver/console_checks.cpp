/*
 * Checks console text by consuming it from the front: the banner is compared byte for byte, a
 * regular expression takes the OpenMP and allocation lines, and progress lines are then cut off
 * one by one until a bare line feed must follow. The expected number of fills can come from
 * CountFullFills, which replays the fill split on the file's text. The timing check stands apart
 * and recomputes the printed percentage from the printed clocks.
 */
#include "tests/driver/console_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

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
  // match holds iterators into rest, so both groups are read before rest is replaced.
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

int CountFullFills(const std::string& file, int kilobytes) {
  const size_t fillBytes = 1024 * static_cast<size_t>(kilobytes);
  size_t fillStart = 0;
  int fills = 0;
  while (file.size() - fillStart >= fillBytes) {
    // The search starts at the fill's last byte: with the last line feed at 1020 of a 1 KB fill,
    // the next fill starts at 1021 and takes over 3 bytes. A fill must hold a line feed for the
    // start to advance.
    const size_t lastLineFeed = file.rfind('\n', fillStart + fillBytes - 1);
    fillStart = lastLineFeed + 1;
    ++fills;
  }
  return fills;
}

uint64_t ParseGrouped(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return std::stoull(text);
}

void ExpectReadTimesWithinTotal(const std::string& console) {
  auto number = [](const std::string& text) {
    uint64_t value = 0;
    for (char c : text)
      if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
  };
  std::smatch clocks, percents;
  ASSERT_TRUE(std::regex_search(console, clocks, std::regex("Total/fread\\(\\) clocks: ([0-9,]+)/([0-9,]+)\n")))
      << console;
  ASSERT_TRUE(std::regex_search(console, percents, std::regex("fread\\(\\) time, is ([0-9,]+) percents\n"))) << console;
  const uint64_t total = number(clocks[1].str()), reading = number(clocks[2].str());
  EXPECT_LE(reading, total) << console;
  // The product is cut to 32 bits before the division: 50,000,000 of 60,000,000 clocks gives
  // 705,032,704 / 60,000,000 = 11, not 83.
  const uint32_t expected = static_cast<uint32_t>(reading * 100u) / static_cast<uint32_t>(total);
  EXPECT_EQ(number(percents[1].str()), expected) << console;
  EXPECT_LE(number(percents[1].str()), 100u) << console;
}
