// Hand cases for the slow twins themselves, where a twin could be wrong: every other test trusts
// them. The wildcard table is also checked against the rule's step-by-step backtracking over all
// short patterns and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/reference/fill_reference.h"
#include "tests/reference/levenshtein_reference.h"
#include "tests/reference/search_reference.h"
#include "tests/reference/text_reference.h"
#include "tests/reference/wildcard_classes.h"
#include "tests/reference/wildcard_reference.h"

namespace {

using namespace std::string_literals;

// From is the offset where the search begins, while the result counts from the start of the
// haystack: "bc" in "abcabc" from 2 is found at 4. An empty needle is found at From itself, even
// at the end of the text. The strings with a NUL need the s suffix, as a plain literal would end
// at the NUL.
TEST(ReferenceText, FindAndLowercase) {
  const struct {
    std::string Haystack, Needle;
    size_t From, Expected;
  } cases[] = {
      {"abcabc", "bc", 0, 1},
      {"abcabc", "bc", 2, 4},
      {"abcabc", "bc", 5, std::string::npos},
      {"aaa", "aa", 1, 1},
      {"ab", "abc", 0, std::string::npos},
      {"ab", "", 2, 2},
      {"x\ny\nx\ny", "\ny", 2, 5},
      {"a\0b"s, "\0b"s, 0, 1},
      {"", "a", 0, std::string::npos},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReferenceFind(c.Haystack, c.Needle, c.From), c.Expected) << c.Haystack << " / " << c.Needle;
  EXPECT_TRUE(ReferenceContains("metal fatigue", "l f"));
  EXPECT_FALSE(ReferenceContains("metal fatigue", "Metal"));
  // The bytes '@', '[', '`' and '{' sit directly beside the two letter ranges and would change if
  // a bound were off by one. Bytes of 0x80 and above stay as they are.
  EXPECT_EQ(LowercaseAscii("AZaz@[`{\xC9\xE9"), "azaz@[`{\xC9\xE9");
}

// The rule as its steps say, backtracking without memory: the run and optional-one wildcards
// try their shorter choice first and nest only on the pattern position.
bool Backtracking(const std::string& pattern, const std::string& text, size_t pi, size_t ti) {
  for (;;) {
    // The end of the pattern is a match only when the text is used up too, since a pattern covers
    // the whole line.
    if (pi == pattern.size()) return ti == text.size();
    const uint8_t w = pattern[pi];
    const bool has = ti < text.size();
    // The 0 is a filler when the text has ended. A NUL in the text gives the same value, so the
    // cases below test has before they look at t.
    const uint8_t t = has ? text[ti] : 0;
    switch (w) {
      case '*':
      case '.':
      case '`':
        // Tries the rest of the pattern with the run ended here, then takes one more byte and
        // stays on the same wildcard. For "*b" on "ab" the first try compares 'b' with 'a' and
        // fails; after one byte is taken, the second try matches.
        if (Backtracking(pattern, text, pi + 1, ti)) return true;
        if (!has || !InClass(w, t)) return false;
        ti += 1;
        break;
      case '@':
      case '^':
      case '|':
        // Tries to match nothing first. If that fails, the wildcard takes one byte and the pattern
        // moves on, so unlike a run it cannot take a second one.
        if (Backtracking(pattern, text, pi + 1, ti)) return true;
        if (!has || !InClass(w, t)) return false;
        pi += 1, ti += 1;
        break;
      case '#':
      case '$':
      case '~':
        if (!has || !InClass(w, t)) return false;
        pi += 1, ti += 1;
        break;
      default:
        if (!has || Fold(t) != Fold(w)) return false;
        pi += 1, ti += 1;
    }
  }
}

// In "psychedelicize" four of the six '^' take "elic" and two match nothing; the last '^' covers
// the optional 's'. "outabcdefghijklmnize" has fourteen letters where thirteen '^' stand, so it
// fails. ".`." fails on "ab-c-d" because the middle run would have to cover "-c-", which holds a
// letter.
TEST(ReferenceWildcards, UsageExamplesAndEdgeCases) {
  const std::string thirteen = "out^^^^^^^^^^^^^ize*";
  const struct {
    std::string Pattern, Text;
    bool Matches;
  } cases[] = {
      {thirteen, "outhyperbolize", true},
      {thirteen, "outsize", true},
      {thirteen, "outsized", true},
      {thirteen, "outstrategize", true},
      {thirteen, "outtyrannize", true},
      {thirteen, "outize", true},
      {thirteen, "out-size", false},
      {thirteen, "outabcdefghijklmnize", false},
      {"psyched^^^^^^ize^", "psychedelicize", true},
      {"psyched^^^^^^ize^", "psychedelicizes", true},
      {"*", "", true},
      {"@^|*.`", "", true},
      {"#", "", false},
      {"$", "", false},
      {"~", "", false},
      {"abc#", "abcde", false},
      {"abc*", "abcde", true},
      {"*abc", "xxabc", true},
      {"~", "1", true},
      {"|", "\xE9", true},
      {"$", "1", false},
      {"^", "\xE9", false},
      {"^", "ab", false},
      {"b*d", "bxd", true},
      {"\xC9", "\xE9", false},
      {"a#b", "a*b", true},
      {"a~b", "a*b", true},
      {"a*b", "a*b", true},
      {"a$b", "a*b", false},
      {"a~"s, "a\0"s, true},
      {".`.", "ab-cd", true},
      {".`.", "ab-c-d", false},
      {"*a*a*b", std::string(3000, 'a'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReferenceWildcardMatch(c.Pattern, c.Text), c.Matches) << c.Pattern << " / " << c.Text;
}

TEST(ReferenceWildcards, TableAgreesWithBacktrackingOnAllShortCases) {
  auto allStrings = [](const std::string& alphabet, size_t longest) {
    std::vector<std::string> strings = {""};
    // The vector grows while it is walked, so strings come out in order of length. An index is
    // needed here, as push_back may move the elements and leave iterators invalid.
    for (size_t from = 0; from < strings.size(); ++from)
      if (strings[from].size() < longest)
        for (char c : alphabet) strings.push_back(strings[from] + c);
    return strings;
  };
  // A letter, a digit, a wildcard byte, a high byte and NUL, up to four long: 1 + 5 + 25 + 125 +
  // 625 = 781 texts. They meet 10 + 100 + 1000 = 1110 patterns.
  const std::vector<std::string> texts = allStrings("a1*\xE9"s + '\0', 4);
  for (const std::string& pattern : allStrings("*.`@^|#$~a", 3)) {
    if (pattern.empty()) continue;
    for (const std::string& text : texts)
      ASSERT_EQ(ReferenceWildcardMatch(pattern, text), Backtracking(pattern, text, 0, 0)) << pattern << " / " << text;
  }
}

// Swapping neighbours is not an edit of its own, so "ab" to "ba" costs 2. "abcdef" to "azced"
// costs 3: 'b' becomes 'z', 'd' is dropped and 'f' becomes 'd'.
TEST(ReferenceLevenshtein, HandCases) {
  const struct {
    std::string A, B;
    uint32_t Distance;
  } cases[] = {
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"", "abc", 3},
      {"abc", "", 3},
      {"", "", 0},
      {"ramjet", "Ramjet", 1},
      {"psychedelicize", "psychedlicize", 1},
      {"a\0b"s, "a\0c"s, 1},
      {"\xE9", "\xC9", 1},
      {"ab", "ba", 2},
      {"abcdef", "azced", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReferenceLevenshtein(c.A, c.B), c.Distance) << c.A << " / " << c.B;
    // Exchanging the strings turns insertions into deletions, so the distance must stay the same.
    EXPECT_EQ(ReferenceLevenshtein(c.B, c.A), c.Distance) << c.B << " / " << c.A;
  }
}

// A fill of 1024 bytes: stride 64, reach 56, so boundary k is searched at k * 64 - 1 .. k * 64 + 54.
TEST(ReferenceFills, SplitOfOneKilobyte) {
  std::string even;  // sixteen lines of 63 bytes: each boundary search meets a line feed at once
  for (int k = 0; k < 16; ++k) even += std::string(63, 'a') + "\n";
  const ReferenceSplit split = ReferenceSplitFill(even);
  ASSERT_TRUE(split.Splits);
  EXPECT_EQ(split.CarryLength, 0u);
  // Ends are inclusive: boundary 1 finds the line feed at 63, so portion 0 ends there and portion
  // 1 starts at 64.
  for (size_t k = 1; k < 16; ++k) {
    EXPECT_EQ(split.PortionEnd[k - 1], k * 64 - 1);
    EXPECT_EQ(split.PortionStart[k], k * 64);
  }
  EXPECT_EQ(split.PortionEnd[15], 1023u);

  std::string carried = even;
  // The replacement is 24 bytes for 24, so the fill keeps its size. It overwrites the line feed at
  // 1023 and leaves the last one at 1000, which makes the carry 1023 - 1000 = 23 bytes.
  carried.replace(1000, 24, "\n" + std::string(23, 'c'));  // the last line unfinished: carried
  EXPECT_TRUE(ReferenceSplitFill(carried).Splits);
  EXPECT_EQ(ReferenceSplitFill(carried).CarryLength, 23u);
  EXPECT_EQ(ReferenceSplitFill(carried).PortionEnd[15], 1000u);
  std::string longCarry = even;  // the carry is longer than a stride: portion 15 would be empty
  // The last line feed is now at 959, where the search for boundary 15 begins. It is found, but
  // the last portion would start at 960, behind its own end.
  longCarry[1023] = 'c';
  EXPECT_FALSE(ReferenceSplitFill(longCarry).Splits);
  EXPECT_EQ(ReferenceSplitFill(longCarry).LongLineStart, 960u);  // the carried line

  EXPECT_FALSE(ReferenceSplitFill(std::string(1024, 'x')).Splits);  // no line feed
  std::string straddling = even;
  // The line feed at 127 is gone, so the search for boundary 2 finds nothing through 182. Walking
  // back from 127 stops behind the line feed at 63, which gives 64. The feed written at 190 lies
  // beyond the search and does not help.
  straddling.replace(127, 64, std::string(64, 'b'));  // no line feed from 127 through 182
  straddling[190] = '\n';
  EXPECT_FALSE(ReferenceSplitFill(straddling).Splits);
  EXPECT_EQ(ReferenceSplitFill(straddling).LongLineStart, 64u);  // the line over boundary 2's search
  std::string shortLast = std::string(1022, 'a') + "\n\n";       // ... but every window needs one too
  for (size_t k = 1; k < 16; ++k) shortLast[k * 64 - 1] = '\n';
  shortLast[959] = 'a', shortLast[1021] = 'a';
  shortLast[1022] = '\n';  // boundary 15 finds offset 1022, the last line feed but one: one byte left
  // Boundary 15 is searched from 959 through 1014, and behind offset 895 the line feeds are at
  // 1022 and 1023. The search fails, and the walk back from 959 ends at 896.
  EXPECT_FALSE(ReferenceSplitFill(shortLast).Splits);
  EXPECT_EQ(ReferenceSplitFill(shortLast).LongLineStart, 896u);  // the line over boundary 15 (959 is no line feed)
}

TEST(ReferenceFills, FillsAndTheirStop) {
  std::string lines;
  while (lines.size() < 3000) lines += "0123456789abcd\n";  // 15-byte lines
  // The text is 200 lines, 3000 bytes. The first fill holds 68 whole lines, 1020 bytes, and
  // carries 4, so the second starts at 1020 and the final one at 2040. The 960 bytes left are too
  // few for a third full fill.
  const ReferenceFillPlan plan = ReferenceFills(lines, 1024);
  ASSERT_FALSE(plan.Failed);
  ASSERT_EQ(plan.FullFills.size(), 2u);
  EXPECT_EQ(plan.FullFills[1].Start, 1024 - plan.FullFills[0].Split.CarryLength);
  EXPECT_EQ(plan.StopOrFinalStart, plan.FullFills[1].Start + 1024 - plan.FullFills[1].Split.CarryLength);

  // 1500 bytes are exactly 100 lines, so the long line starts at 1500. The second fill starts at
  // 1020 and has its last line feed at its offset 479. Boundary 8 would be searched from 511, so
  // the fill fails with its long line at 480, and 1020 + 480 = 1500.
  const std::string failing = lines.substr(0, 1500) + std::string(2000, 'x') + "\n";
  const ReferenceFillPlan stopped = ReferenceFills(failing, 1024);
  ASSERT_TRUE(stopped.Failed);
  // The stop is the long line's start: the fill's lines before it are searched.
  EXPECT_EQ(stopped.StopOrFinalStart, 1500u);
  EXPECT_TRUE(ReferenceFills("", 1024).FullFills.empty());
}

// One whole run: the searched file's bytes, the arguments and what must come out.
struct SearchCase {
  const char* Name;
  std::string File;
  // The string, the file's name and the buffer size in KB; a fuzzy search has its distance bound
  // in front as a fourth argument.
  std::vector<std::string> Parameters;
  int ExitCode;
  // The count line when ExitCode is 0, otherwise the failure message.
  std::string CountOrMessage;
  std::string Dump;
};

TEST(ReferenceSearch, HandCases) {
  const std::string tooLong = "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n";
  // 10 lines of 4 bytes and 90 of 5 make 490 bytes. In a fill of 1024 the last line feed is then
  // at 489, before the search for boundary 8 at 511, so the run stops at 490 with these lines
  // dumped.
  const std::string many = [] {
    std::string text;
    for (int k = 0; k < 100; ++k) text += "ab" + std::to_string(k) + "\n";
    return text;
  }();
  // An even buffer size brackets the dumped lines of exact and wildcard searches, and an odd one
  // leaves them bare. A line is dumped once however often it holds the string, as "abab" shows.
  // Empty lines count in Total but not in Checked, hence 4/3/2. With a bound of 0, "ramjets" and
  // "ram" are left out of Checked too, hence 4/2/1. The size " +2kb" is read as 2: the space and
  // sign are accepted and reading stops at 'k'.
  const SearchCase cases[] = {
      {"exact, bracketed with an even size",
       "xab\r\nab\nzz\nabab",
       {"ab", "t.txt", "2"},
       0,
       "Wispmark: Dumped xgrams: 3",
       "[ab] xab /t.txt/\r\n[ab] ab /t.txt/\r\n[ab] abab /t.txt/\r\n"},
      {"exact, bare with an odd size, case kept",
       "AB\nab\n",
       {"ab", "t.txt", "3"},
       0,
       "Wispmark: Dumped xgrams: 1",
       "ab\r\n"},
      {"exact, a string across a line feed dumps the line where it starts",
       "x\ny\nzx\nyx\n",
       {"x\ny", "t", "1"},
       0,
       "Wispmark: Dumped xgrams: 2",
       "x\r\nzx\r\n"},
      {"exact, 21167 bytes dumped, 21168 passed over",
       std::string(21166, 'a') + "b\n" + std::string(21167, 'a') + "b\n",
       {"ab", "t", "63"},
       0,
       "Wispmark: Dumped xgrams: 1",
       std::string(21166, 'a') + "b\r\n"},
      {"exact, a NUL inside a line is dumped",
       "a\0b ab\n"s,
       {"ab", "t", "1"},
       0,
       "Wispmark: Dumped xgrams: 1",
       "a\0b ab\r\n"s},
      {"wildcards, lowercased string, line in its own case",
       "OUTSIZE\n\n\rx\nout\n",
       {"OUT*", "t", "2"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 4/3/2",
       "[out*] OUTSIZE /t/\r\n[out*] out /t/\r\n"},
      {"wildcards, an unterminated last line is a line",
       "ab\nab",
       {"a*", "t", "1"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 2/2/2",
       "ab\r\nab\r\n"},
      {"fuzzy, an unterminated last line is a line, its carriage return stripped",
       "ramjet\nramjet\r",
       {"0", "ramjet", "t", "1"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 2/2/2",
       "ramjet\r\nramjet\r\n"},
      {"fuzzy, bare whatever the parity, case-sensitive",
       "ramjet\nRamjet\nramjets\nram\n",
       {"0", "ramjet", "t", "2"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 4/2/1",
       "ramjet\r\n"},
      {"fuzzy, a negative bound is no bound",
       "a\n" + std::string(126, 'z') + "\n",
       {"-1", "q", "t", "1"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 2/2/2",
       "a\r\n" + std::string(126, 'z') + "\r\n"},
      {"fuzzy, 127 bytes before a bare line feed stop the run, earlier lines kept",
       "ab\n" + std::string(127, 'f') + "\nab\n",
       {"1", "ab", "t", "1"},
       2,
       "\nWispmark: Incoming xgram exceeding the limit.\n",
       "ab\r\n"},
      {"fuzzy, 127 bytes before CR LF are passed over",
       std::string(127, 'f') + "\r\nab\n",
       {"1", "ab", "t", "1"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 2/1/1",
       "ab\r\n"},
      {"a fill that cannot split keeps every line before its long line",
       many + std::string(1100, 'x') + "\nab\n",
       {"ab", "t", "1"},
       1,
       tooLong,
       [&] {
         std::string dump;
         for (int k = 0; k < 100; ++k) dump += "ab" + std::to_string(k) + "\r\n";
         return dump;
       }()},
      {"string of 127 bytes",
       "",
       {std::string(127, 'a'), "t", "1"},
       1,
       "Wispmark: Incoming xgram exceeding the limit.\n",
       ""},
      {"exact string of one byte",
       "",
       {"a", "t", "1"},
       1,
       "Wispmark: Incoming xgram should be longer than 1 char.\n",
       ""},
      {"one wildcard byte is a wildcards search",
       "a\n",
       {"*", "t", "1"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 1/1/1",
       "a\r\n"},
      {"a MasterBufferSize that is no number",
       "",
       {"ab", "t", "x1"},
       1,
       "Wispmark: MasterBufferSize must be from 1 to 2097151 (KB).\n",
       ""},
      {"a MasterBufferSize too large",
       "",
       {"2", "ab", "t", "2097152"},
       1,
       "Wispmark: MasterBufferSize must be from 1 to 2097151 (KB).\n",
       ""},
      {"a MasterBufferSize read like atoi",
       "ab\n",
       {"ab", "t", " +2kb"},
       0,
       "Wispmark: Dumped xgrams: 1",
       "[ab] ab /t/\r\n"},
      {"counts are grouped",
       std::string(1234, '\n'),
       {"*", "t", "64"},
       0,
       "Wispmark: Total/Checked/Dumped xgrams: 1,234/0/0",
       ""},
  };
  for (const SearchCase& c : cases) {
    // Adds the case's name to a failure message, since the cases share the same checks.
    SCOPED_TRACE(c.Name);
    const ReferenceOutcome outcome = ReferenceSearch(c.File, c.Parameters);
    EXPECT_EQ(outcome.ExitCode, c.ExitCode);
    EXPECT_EQ(c.ExitCode == 0 ? outcome.CountLine : outcome.Message, c.CountOrMessage);
    // Compared after failures too, because a run that stops midway keeps the lines it had already
    // dumped.
    EXPECT_EQ(outcome.Dump, c.Dump);
  }
}

}  // namespace
