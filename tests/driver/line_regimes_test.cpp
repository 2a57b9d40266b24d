// The whole program in the wildcards and fuzzy regimes against plain references (the literal
// wildcard rule, the full Levenshtein table) over small fixtures: the dump, the three counts and
// the report lines, with tiny Master-Buffers and 1, 3 and 16 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/driver/console_checks.h"
#include "tests/reference/wildcard_classes.h"
#include "tests/driver/wispmark_runner.h"

namespace {

// The matching rule read literally, memoised on (pattern position, text position).
struct WildcardReference {
  const std::string& pattern;
  const std::string& text;
  std::vector<signed char> memo;

  bool Match(size_t pi, size_t ti) {
    signed char& known = memo[pi * (text.size() + 1) + ti];
    if (known >= 0) return known;
    known = Decide(pi, ti) ? 1 : 0;
    return known;
  }
  bool Decide(size_t pi, size_t ti) {
    if (pi == pattern.size()) return ti == text.size();
    const uint8_t w = pattern[pi];
    const bool has = ti < text.size();
    const uint8_t t = has ? text[ti] : 0;
    auto in = [&](uint8_t wildcard) { return has && InClass(wildcard, t); };
    switch (w) {
      case '*': case '.': case '`':
        return Match(pi + 1, ti) || (in(w) && Match(pi, ti + 1));
      case '@': case '^': case '|':
        return Match(pi + 1, ti) || (in(w) && Match(pi + 1, ti + 1));
      case '#': case '$': case '~':
        return in(w) && Match(pi + 1, ti + 1);
      default:
        return has && Fold(t) == Fold(w) && Match(pi + 1, ti + 1);
    }
  }
};

bool WildcardReferenceMatch(const std::string& pattern, const std::string& text) {
  WildcardReference reference{pattern, text, std::vector<signed char>((pattern.size() + 1) * (text.size() + 1), -1)};
  return reference.Match(0, 0);
}

uint32_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<std::vector<uint32_t>> d(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
  return d[a.size()][b.size()];
}

struct Expected {
  uint64_t total = 0, checked = 0;
  std::vector<std::string> dump;
};

// Only lines ended by a line feed count; a final carriage return is not part of the line.
Expected ExpectedLineRegime(const std::string& file, const std::string& typed, bool fuzzy, uint32_t bound) {
  Expected expected;
  std::string lowered = typed;
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  size_t start = 0, end;
  while ((end = file.find('\n', start)) != std::string::npos) {
    std::string line = file.substr(start, end - start);
    start = end + 1;
    ++expected.total;
    if (line.empty() || line.size() >= (fuzzy ? 128u : 21170u)) continue;
    if (line.back() == '\r') line.pop_back();
    if (fuzzy) {
      const uint32_t gap =
          static_cast<uint32_t>(std::max(line.size(), typed.size()) - std::min(line.size(), typed.size()));
      if (gap > bound) continue;
      ++expected.checked;
      if (Levenshtein(line, typed) <= bound) expected.dump.push_back(line);
    } else {
      ++expected.checked;
      if (WildcardReferenceMatch(lowered, line)) expected.dump.push_back("[" + lowered + "] " + line + " /t.txt/");
    }
  }
  return expected;
}

void ExpectLineReport(const std::string& console, const Expected& expected) {
  const std::regex report(std::string("\nWispmark: Total/Checked/Dumped xgrams: ([0-9,]+)/([0-9,]+)/([0-9,]+)\n"
                                      "Wispmark: Performance: [0-9,]+ KB/clock\n"
                                      "Wispmark: Performance: [0-9,]+ xgrams/clock\n") +
                          kReportTimingLines);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(console, match, report)) << console;
  EXPECT_EQ(ParseGrouped(match[1].str()), expected.total);
  EXPECT_EQ(ParseGrouped(match[2].str()), expected.checked);
  EXPECT_EQ(ParseGrouped(match[3].str()), expected.dump.size());
}

// Words from a small alphabet, so that near misses abound, sometimes sorted like a word list.
std::string RandomLines(std::mt19937& random, size_t bytes, int longestLine, bool sorted) {
  static const std::string alphabet = std::string("abcAB-*1") + '\xE9';
  std::vector<std::string> lines;
  size_t size = 0;
  while (size < bytes) {
    std::string line;
    if (!lines.empty() && random() % 3 == 0) line = lines.back().substr(0, random() % (lines.back().size() + 1));
    const int length = std::uniform_int_distribution<int>(0, longestLine)(random);
    while (static_cast<int>(line.size()) < length) line += alphabet[random() % alphabet.size()];
    if (random() % 5 == 0) line += '\r';
    size += line.size() + 1;
    lines.push_back(line);
  }
  if (sorted) std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(LineRegimes, RandomFixturesAgainstReferences) {
  std::mt19937 random(77);
  const char* wildcardPatterns[] = {"*", "a*b", "*C", "ab^^", "$$|", "a.c*", "`a#", "@@b*", "~*~", "*a*b*c"};
  const char* fuzzyStrings[] = {"abc", "aB-1", "", "bbbbbb", "*a"};
  const int bounds[] = {0, 1, 2, 4, -1};
  int round = 0;
  for (const int kilobytes : {1, 2, 3}) {
    for (const char* threads : {"1", "3", "16"}) {
      for (const bool fuzzy : {false, true}) {
        ++round;
        ScratchFolder folder;
        std::string text = RandomLines(random, 1024 * kilobytes * (2 + random() % 4) + random() % 2000,
                                       kilobytes == 1 ? 10 : 24, round % 2 == 0);
        if (round % 3 == 0) text += "abc";  // unterminated: neither counted nor matched
        folder.Write("t.txt", text);
        std::string typed;
        std::vector<std::string> arguments;
        int bound = 0;
        if (fuzzy) {
          typed = fuzzyStrings[random() % 5];
          bound = bounds[random() % 5];
          arguments = {std::to_string(bound), typed, "t.txt", std::to_string(kilobytes)};
        } else {
          typed = wildcardPatterns[random() % 10];
          arguments = {typed, "t.txt", std::to_string(kilobytes * 2)};  // even: bracketed lines
        }
        SCOPED_TRACE(std::string(fuzzy ? "fuzzy " : "wildcards ") + "'" + typed + "' bound " + std::to_string(bound) +
                     ", " + std::to_string(kilobytes) + " KB, threads " + threads);
        const WispmarkRun run = RunWispmark(folder, arguments, threads);
        ASSERT_EQ(run.ExitCode, 0) << run.Console;
        const Expected expected = ExpectedLineRegime(text, typed, fuzzy, static_cast<uint32_t>(bound));
        ExpectConsoleHead(run.Console, threads, fuzzy ? kilobytes : kilobytes * 2,
                          CountFullFills(text, fuzzy ? kilobytes : kilobytes * 2));
        ExpectLineReport(run.Console, expected);
        EXPECT_EQ(DumpLines(run.Dump), expected.dump);
      }
    }
  }
}

struct LineCase {
  const char* name;
  std::string text;
  std::vector<std::string> arguments;
  int exitCode;
  std::string dump;
  std::string counts;  // "Total/Checked/Dumped", empty for a run that stops
};

std::string Repeat(char byte, size_t count) { return std::string(count, byte); }

TEST(LineRegimes, EdgeCases) {
  const LineCase cases[] = {
      {"capitals match a lowercase pattern and are dumped in capitals",
       "OUTSIZE\nout-size\nOutize\n",
       {"out^^^^^^^^^^^^^ize*", "t.txt", "1"},
       0,
       "OUTSIZE\r\nOutize\r\n",
       "3/3/2"},
      {"bracketed form shows the lowercased pattern",
       "OUTSIZE\n",
       {"OUT^ize*", "t.txt", "2"},
       0,
       "[out^ize*] OUTSIZE /t.txt/\r\n",
       "1/1/1"},
      {"empty line counts only in Total, a lone CR is the empty line",
       "\n\r\nab\n",
       {"*", "t.txt", "1"},
       0,
       "\r\nab\r\n",
       "3/2/2"},
      {"a CR inside the line stays part of it", "a\rb\r\n", {"a~b", "t.txt", "1"}, 0, "a\rb\r\n", "1/1/1"},
      {"wildcards: 21169 bytes are matched, 21170 passed over",
       Repeat('w', 21168) + "\r\n" + Repeat('w', 21170) + "\n",
       {"w*", "t.txt", "63"},
       0,
       Repeat('w', 21168) + "\r\n",
       "2/1/1"},
      {"fuzzy: 126 bytes before CR LF are checked, 128 passed over",
       Repeat('f', 126) + "\r\n" + Repeat('f', 128) + "\n",
       {"-1", "f", "t.txt", "3"},
       0,
       Repeat('f', 126) + "\r\n",
       "2/1/1"},
      {"fuzzy: 127 bytes before CR LF are passed over silently",
       Repeat('f', 127) + "\r\n",
       {"-1", "f", "t.txt", "3"},
       0,
       "",
       "1/0/0"},
      {"fuzzy: 127 bytes before a bare LF stop the run",
       "ff\n" + Repeat('f', 127) + "\nff\n",
       {"-1", "ff", "t.txt", "3"},
       2,
       "ff\r\n",
       ""},
      {"fuzzy lines are bare whatever the parity",
       "ramjet\nramjets\n",
       {"1", "ramjet", "t.txt", "2"},
       0,
       "ramjet\r\nramjets\r\n",
       "2/2/2"},
      {"fuzzy is case-sensitive", "Ramjet\nramjet\n", {"0", "ramjet", "t.txt", "1"}, 0, "ramjet\r\n", "2/2/1"},
      {"unterminated last line is neither counted nor matched", "ab\nab", {"a*", "t.txt", "1"}, 0, "ab\r\n", "1/1/1"},
      {"empty file", "", {"2", "x", "t.txt", "1"}, 0, "", "0/0/0"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    folder.Write("t.txt", c.text);
    const WispmarkRun run = RunWispmark(folder, c.arguments, "3");
    EXPECT_EQ(run.ExitCode, c.exitCode) << run.Console;
    EXPECT_EQ(run.Dump, c.dump);
    if (c.exitCode == 2) {
      EXPECT_NE(run.Console.find("\nWispmark: Incoming xgram exceeding the limit.\n"), std::string::npos);
      EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos);
    } else {
      EXPECT_NE(run.Console.find("Wispmark: Total/Checked/Dumped xgrams: " + c.counts + "\n"), std::string::npos)
          << run.Console;
    }
  }
}

TEST(LineRegimes, EmptyFileReportsZeros) {
  ScratchFolder folder;
  folder.Write("t.txt", "");
  const WispmarkRun run = RunWispmark(folder, {"*", "t.txt", "1"});
  EXPECT_NE(run.Console.find("\n\nWispmark: Total/Checked/Dumped xgrams: 0/0/0\n"
                             "Wispmark: Performance: 0 KB/clock\n"
                             "Wispmark: Performance: 0 xgrams/clock\n"),
            std::string::npos)
      << run.Console;
  EXPECT_NE(run.Console.find("/0\nWispmark: Performance: I/O time, i.e. fread() time, is 0 percents\n"
                             "Wispmark: Performance: RDTSC I/O time, i.e. fread() time, is 0 ticks\n"),
            std::string::npos);
}

}  // namespace
