// wispgrep's whole-line regimes (-W wildcards, -Z fuzzy) against the shared reference: the
// literal wildcard rule and the full Levenshtein table applied line by line, with wispgrep's
// line limits, over random texts for 1 and many threads, tiny and large buffers, LF and CRLF.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/reference/levenshtein_reference.h"
#include "tests/reference/text_reference.h"
#include "tests/reference/wildcard_reference.h"
#include "tests/wispgrep/program_runs.h"

namespace {

const std::string kWispgrep = WISPGREP_BINARY;

// Bytes before the line feed, a carriage return included: lines of 0 bytes, and of at least
// these many, are passed over.
constexpr size_t kWildcardsPassedOver = 21170;
constexpr size_t kFuzzyPassedOver = 127;

struct Expected {
  std::string Out;
  uint64_t Count = 0;
};

// The selected lines as wispgrep prints them: the line as it ends (a CR kept), then "\n".
Expected SelectLines(const std::string& text, const std::string& prefix, bool fuzzy, const std::string& pattern,
                     uint32_t bound) {
  Expected expected;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.size() >= (fuzzy ? kFuzzyPassedOver : kWildcardsPassedOver)) continue;
    const std::string bare = line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    const bool selected = fuzzy ? ReferenceLevenshtein(bare, pattern) <= bound
                                : ReferenceWildcardMatch(LowercaseAscii(pattern), LowercaseAscii(bare));
    if (!selected) continue;
    expected.Out += prefix + line + "\n";
    ++expected.Count;
  }
  return expected;
}

// Short lines over a few letters of both cases, a digit and a non-letter, so that wildcards
// and small distances select a fair share of them; now and then a long line.
std::string RandomText(std::mt19937_64& random, size_t bytes, size_t longestLine, bool carriageReturns) {
  static constexpr char kAlphabet[] = "abAB-1 ";
  std::string text;
  while (text.size() < bytes) {
    const size_t length = random() % 50 == 0 ? longestLine : random() % 9;
    for (size_t k = 0; k < length; ++k) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    text += carriageReturns ? "\r\n" : "\n";
  }
  return text;
}

std::string RandomPattern(std::mt19937_64& random, bool fuzzy) {
  static constexpr char kWildcards[] = "abA-*.`@#^$|~";
  static constexpr char kPlain[] = "abAB-1";
  std::string pattern;
  for (size_t length = 1 + random() % 6; pattern.size() < length;)
    pattern += fuzzy ? kPlain[random() % (sizeof kPlain - 1)] : kWildcards[random() % (sizeof kWildcards - 1)];
  return pattern;
}

struct Setting {
  int Threads;
  int BufferKilobytes;
  bool CarriageReturns;
};
// 1 MiB: fills of four slices; 7168 KB, the default: one final fill as large as the file.
constexpr Setting kSettings[] = {{1, 1, true}, {9, 1, false}, {4, 16, true}, {15, 1024, true}, {1, 7168, false}};

TEST(LineRegimes, WildcardsAndFuzzyMatchTheReference) {
  uint64_t seed = 77;
  for (const Setting& setting : kSettings) {
    std::mt19937_64 random(++seed);
    // A 1 KB buffer splits only fills whose lines are short; a larger one takes lines of every limit.
    const size_t longest = setting.BufferKilobytes == 1 ? 12 : 200;
    const size_t bytes = setting.BufferKilobytes == 1 ? 20000 : setting.BufferKilobytes == 1024 ? 2200000 : 300000;
    ScratchFolder folder;
    const std::string texts[2] = {RandomText(random, bytes, longest, setting.CarriageReturns),
                                  RandomText(random, bytes / 3, longest, setting.CarriageReturns)};
    folder.Write("a.txt", texts[0]);
    folder.Write("b.txt", texts[1]);
    for (int round = 0; round < 8; ++round) {
      const bool fuzzy = round % 2 == 1;
      const std::string pattern = RandomPattern(random, fuzzy);
      const uint32_t bound = static_cast<uint32_t>(random() % 3);
      std::vector<std::string> arguments = {kWispgrep, "-j", std::to_string(setting.Threads), "--buffer-size",
                                            std::to_string(setting.BufferKilobytes)};
      if (fuzzy) {
        arguments.insert(arguments.end(), {"-Z", std::to_string(bound)});
      } else {
        arguments.push_back("-W");
      }
      const bool both = round % 4 >= 2;
      const Expected a = SelectLines(texts[0], both ? folder.File("a.txt") + ":" : "", fuzzy, pattern, bound);
      const Expected b = SelectLines(texts[1], folder.File("b.txt") + ":", fuzzy, pattern, bound);
      arguments.insert(arguments.end(), {"--", pattern, folder.File("a.txt")});
      if (both) arguments.push_back(folder.File("b.txt"));
      const std::string where = "threads " + std::to_string(setting.Threads) + ", buffer " +
                                std::to_string(setting.BufferKilobytes) + ", pattern '" + pattern + "'" +
                                (fuzzy ? " within " + std::to_string(bound) : "");
      const ProgramRun lines = RunProgram(arguments);
      const Expected& last = both ? b : a;
      const bool any = a.Count + (both ? b.Count : 0) > 0;
      ASSERT_EQ(lines.ExitCode, any ? 0 : 1) << where << lines.Err;
      ASSERT_EQ(lines.Out, a.Out + (both ? b.Out : "")) << where;
      arguments.insert(arguments.begin() + 1, "-c");
      const ProgramRun counts = RunProgram(arguments);
      const std::string countA = (both ? folder.File("a.txt") + ":" : "") + std::to_string(a.Count) + "\n";
      ASSERT_EQ(counts.Out, countA + (both ? folder.File("b.txt") + ":" + std::to_string(last.Count) + "\n" : ""))
          << where;
    }
  }
}

// The fuzzy limits at their edges: a line of 126 bytes is searched, one of 126 and a CR or of
// 127 bytes is passed over (where Wispmark stops at a bare 127), and the search goes on behind it.
TEST(LineRegimes, FuzzyLinesAtTheLimitArePassedOver) {
  ScratchFolder folder;
  const std::string a125(125, 'a'), a126(126, 'a'), a127(127, 'a');
  const std::string text = a126 + "\n" + a126 + "\r\n" + a127 + "\n" + a125 + "b\n" + a125 + "\r\n";
  folder.Write("edge.txt", text);
  const ProgramRun run = RunProgram({kWispgrep, "-Z", "1", a126, folder.File("edge.txt")});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, SelectLines(text, "", true, a126, 1).Out);
  EXPECT_EQ(run.Out, a126 + "\n" + a125 + "b\n" + a125 + "\r\n");
}

}  // namespace
