#include "tests/driver/console_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace {

// Plain readers of the console's text: each takes what it expects from the front of `rest` and
// says whether it was there. No std::regex: GCC reports false positives inside it under the
// sanitizers, and the console's lines are simple enough to read by hand.
bool TakeText(std::string_view& rest, std::string_view text) {
  if (!rest.starts_with(text)) return false;
  rest.remove_prefix(text.size());
  return true;
}

// One or more digits; `digits` gets them.
bool TakeDigits(std::string_view& rest, std::string& digits) {
  size_t count = 0;
  while (count < rest.size() && rest[count] >= '0' && rest[count] <= '9') ++count;
  if (count == 0) return false;
  digits.assign(rest.substr(0, count));
  rest.remove_prefix(count);
  return true;
}

// Digits and commas, beginning with a digit.
bool TakeGrouped(std::string_view& rest, std::string& grouped) {
  size_t count = 0;
  while (count < rest.size() && ((rest[count] >= '0' && rest[count] <= '9') || (count > 0 && rest[count] == ',')))
    ++count;
  if (count == 0) return false;
  grouped.assign(rest.substr(0, count));
  rest.remove_prefix(count);
  return true;
}

// A progress line: a spinner character, "; ", the rate as 14 grouped digits, " bytes/clock\r".
bool TakeProgressLine(std::string_view& rest) {
  if (rest.empty() || std::string_view("|/-\\").find(rest[0]) == std::string_view::npos) return false;
  std::string_view line = rest.substr(1);
  if (!TakeText(line, "; ")) return false;
  // "dd,ddd,ddd,ddd": two digits, then three groups of three.
  for (size_t k = 0; k < 14; ++k) {
    const char expected = k == 2 || k == 6 || k == 10 ? ',' : '0';
    if (k >= line.size()) return false;
    const bool digit = line[k] >= '0' && line[k] <= '9';
    if (expected == ',' ? line[k] != ',' : !digit) return false;
  }
  line.remove_prefix(14);
  if (!TakeText(line, " bytes/clock\r")) return false;
  rest = line;
  return true;
}

// The number after `label` on the first line of the console that holds it, with its commas.
bool FindGroupedAfter(std::string_view console, std::string_view label, std::string& grouped) {
  const size_t at = console.find(label);
  if (at == std::string_view::npos) return false;
  std::string_view rest = console.substr(at + label.size());
  return TakeGrouped(rest, grouped);
}

}  // namespace

// Banner through the allocation line, then one progress line per full fill.
void ExpectConsoleHead(const std::string& console, const std::string& threads, int kilobytes, int fills) {
  const std::string head =
      "Wispmark, a superfast exact & wildcards & Levenshtein Distance (Wagner-Fischer) searcher, r. "
      "1-++fix+nowait_critical_nix.\n";
  ASSERT_EQ(console.substr(0, head.size()), head);
  std::string_view rest = std::string_view(console).substr(head.size());
  std::string processors, team, allocated;
  const bool read = TakeText(rest, "omp_get_num_procs( ) = ") && TakeDigits(rest, processors) &&
                    TakeText(rest, "\nomp_get_max_threads( ) = ") && TakeDigits(rest, team) &&
                    TakeText(rest, "\nEnforcing HEXADECAD i.e. hexadecuple-threads ...\nAllocating Master-Buffer ") &&
                    TakeDigits(rest, allocated) && TakeText(rest, "KB ... OK\n");
  ASSERT_TRUE(read) << console.substr(head.size());
  if (!threads.empty()) {
    EXPECT_EQ(team, threads);
  }
  EXPECT_EQ(allocated, std::to_string(kilobytes));
  const char spinner[] = "|/-\\";
  for (int fill = 0; fill < fills; ++fill) {
    ASSERT_FALSE(rest.empty()) << "fill " << fill << ": the console ends";
    EXPECT_EQ(rest[0], spinner[fill % 4]);
    ASSERT_TRUE(TakeProgressLine(rest)) << "fill " << fill << ": " << rest.substr(0, 60);
  }
  ASSERT_FALSE(rest.empty()) << "the console ends after the progress lines";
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
  std::string total, reading, percents;
  ASSERT_TRUE(FindGroupedAfter(console, "Total/fread() clocks: ", total)) << console;
  const std::string_view after =
      std::string_view(console).substr(console.find("Total/fread() clocks: ") + 22 + total.size());
  ASSERT_TRUE(after.starts_with("/")) << console;
  std::string_view rest = after.substr(1);
  ASSERT_TRUE(TakeGrouped(rest, reading) && rest.starts_with("\n")) << console;
  ASSERT_TRUE(FindGroupedAfter(console, "fread() time, is ", percents)) << console;
  ASSERT_NE(console.find("fread() time, is " + percents + " percents\n"), std::string::npos) << console;
  const uint64_t totalClocks = ParseGrouped(total), readingClocks = ParseGrouped(reading);
  EXPECT_LE(readingClocks, totalClocks) << console;
  const uint32_t expected = static_cast<uint32_t>(readingClocks * 100u) / static_cast<uint32_t>(totalClocks);
  EXPECT_EQ(ParseGrouped(percents), expected) << console;
  EXPECT_LE(ParseGrouped(percents), 100u) << console;
}
