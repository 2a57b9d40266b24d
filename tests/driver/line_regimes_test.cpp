// The whole program in the wildcards and fuzzy regimes against the shared reference (the literal
// wildcard rule, the full Levenshtein table) over small fixtures: the dump, the three counts and
// the report lines, with tiny Master-Buffers and 1, 3 and 16 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/driver/console_checks.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/reference/search_reference.h"

namespace {

// The report's shape, and its count line as the reference gives it.
void ExpectLineReport(const std::string& console, const std::string& countLine) {
  // Clock figures differ from run to run, so only their shape is checked. The count line is
  // captured whole and compared as text, its digit grouping included.
  const std::regex report(std::string("\n(Wispmark: Total/Checked/Dumped xgrams: [0-9,]+/[0-9,]+/[0-9,]+)\n"
                                      "Wispmark: Performance: [0-9,]+ KB/clock\n"
                                      "Wispmark: Performance: [0-9,]+ xgrams/clock\n") +
                          kReportTimingLines);
  std::smatch match;
  // On a mismatch this leaves only the helper, before match[1] is used; the caller still goes on
  // to compare the dumps.
  ASSERT_TRUE(std::regex_search(console, match, report)) << console;
  EXPECT_EQ(match[1].str(), countLine);
}

// Words from a small alphabet, so that near misses abound, sometimes sorted like a word list.
std::string RandomLines(std::mt19937& random, size_t bytes, int longestLine, bool sorted) {
  // The alphabet has both cases for the case rules, "*" as an ordinary byte of the text, and a
  // byte above 127, which is negative where char is signed.
  static const std::string alphabet = std::string("abcAB-*1") + '\xE9';
  std::vector<std::string> lines;
  size_t size = 0;
  while (size < bytes) {
    std::string line;
    // About one line in three starts with a piece of the line before it, so neighbours share
    // prefixes. The piece can include that line's carriage return, which then may end up in the
    // middle of the new line.
    if (!lines.empty() && random() % 3 == 0) line = lines.back().substr(0, random() % (lines.back().size() + 1));
    // The length is only a minimum: a 4-byte prefix with a drawn length of 2 stays as it is.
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

// The generator has a fixed seed and the loops a fixed order, so the 18 rounds draw the same
// fixtures in each run. Adding a draw or a round changes all the fixtures after it.
TEST(LineRegimes, RandomFixturesAgainstReferences) {
  std::mt19937 random(77);
  const char* wildcardPatterns[] = {"*", "a*b", "*C", "ab^^", "$$|", "a.c*", "`a#", "@@b*", "~*~", "*a*b*c"};
  const char* fuzzyStrings[] = {"abc", "aB-1", "", "bbbbbb", "*a"};
  // The bound -1 lets very distant lines through: in the edge cases below it dumps 126 letters "f"
  // for the string "f", a distance of 125.
  const int bounds[] = {0, 1, 2, 4, -1};
  int round = 0;
  for (const int kilobytes : {1, 2, 3}) {
    for (const char* threads : {"1", "3", "16"}) {
      for (const bool fuzzy : {false, true}) {
        ++round;
        ScratchFolder folder;
        // `round` is odd for wildcards and even for fuzzy, so the fuzzy fixtures are the sorted
        // ones. The text is 2 to 5 times `kilobytes` KB plus up to 1999 bytes, and a little more
        // to end the last line.
        std::string text = RandomLines(random, 1024 * kilobytes * (2 + random() % 4) + random() % 2000,
                                       kilobytes == 1 ? 10 : 24, round % 2 == 0);
        // Rounds 3, 6, 9 and so on fall on both regimes in turn, so each gets three unterminated
        // files.
        if (round % 3 == 0) text += "abc";  // unterminated: a line as any other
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
        const ReferenceOutcome expected = ReferenceSearch(text, arguments);
        ASSERT_EQ(expected.ExitCode, 0);
        // Wildcard runs were given twice `kilobytes`, so the head and the number of fills must be
        // worked out from the doubled size.
        ExpectConsoleHead(run.Console, threads, fuzzy ? kilobytes : kilobytes * 2,
                          CountFullFills(text, fuzzy ? kilobytes : kilobytes * 2));
        ExpectLineReport(run.Console, expected.CountLine);
        EXPECT_EQ(run.Dump, expected.Dump);
      }
    }
  }
}

// One hand-written fixture with its expected results, which do not come from the reference.
struct LineCase {
  const char* Name;
  std::string Text;
  std::vector<std::string> Arguments;
  int ExitCode;
  std::string Dump;
  std::string Counts;  // "Total/Checked/Dumped", empty for a run that stops
};

std::string Repeat(char byte, size_t count) { return std::string(count, byte); }

// The length limits count a carriage return before the line feed. For wildcards, 21168 letters and
// CR make 21169 bytes and are matched, while 21170 bytes count only in Total, hence 2/1/1. For
// fuzzy, 126 letters and CR make 127 bytes and are checked, 127 and CR make 128 and are passed
// over, but 127 bytes without a CR stop the run with exit code 2.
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
      {"unterminated last line is a line", "ab\nab", {"a*", "t.txt", "1"}, 0, "ab\r\nab\r\n", "2/2/2"},
      {"unterminated fuzzy last line is a line", "ab\nab\r", {"0", "ab", "t.txt", "1"}, 0, "ab\r\nab\r\n", "2/2/2"},
      {"empty file", "", {"2", "x", "t.txt", "1"}, 0, "", "0/0/0"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchFolder folder;
    folder.Write("t.txt", c.Text);
    const WispmarkRun run = RunWispmark(folder, c.Arguments, "3");
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Console;
    EXPECT_EQ(run.Dump, c.Dump);
    // A stopped run prints its refusal in place of the closing report, so there are no counts to
    // compare; the dump check above still requires the lines before the stop.
    if (c.ExitCode == 2) {
      EXPECT_NE(run.Console.find("\nWispmark: Incoming xgram exceeding the limit.\n"), std::string::npos);
      EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos);
    } else {
      // The line feed after the counts keeps 2/2/2 from matching the start of a longer number such
      // as 2/2/21.
      EXPECT_NE(run.Console.find("Wispmark: Total/Checked/Dumped xgrams: " + c.Counts + "\n"), std::string::npos)
          << run.Console;
    }
  }
}

// With no bytes and no lines, the rates and the percentage must still come out as plain zeros.
TEST(LineRegimes, EmptyFileReportsZeros) {
  ScratchFolder folder;
  folder.Write("t.txt", "");
  const WispmarkRun run = RunWispmark(folder, {"*", "t.txt", "1"});
  EXPECT_NE(run.Console.find("\n\nWispmark: Total/Checked/Dumped xgrams: 0/0/0\n"
                             "Wispmark: Performance: 0 KB/clock\n"
                             "Wispmark: Performance: 0 xgrams/clock\n"),
            std::string::npos)
      << run.Console;
  // The text starts at "/0" because only the read clocks are known to be zero; the total before
  // the slash may be any number.
  EXPECT_NE(run.Console.find("/0\nWispmark: Performance: I/O time, i.e. fread() time, is 0 percents\n"
                             "Wispmark: Performance: RDTSC I/O time, i.e. fread() time, is 0 ticks\n"),
            std::string::npos);
}

}  // namespace
