#include "searcher/kernels/wildcard_match.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/reference/wildcard_classes.h"
#include "tests/reference/wildcard_reference.h"

using namespace wispmark;

namespace {

// ---- Helpers ----

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t Length(const std::string& s) { return static_cast<int32_t>(s.size()); }

std::string SwapCase(std::string s) {
  for (char& c : s) {
    if (IsAlphaByte(static_cast<uint8_t>(c))) c ^= 0x20;
  }
  return s;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Every entry point on the text as given and with its letters' case swapped.
void ExpectMatcherGives(const std::string& pattern, const std::string& text, bool expected) {
  WildcardProgram program;
  CompileWildcardProgram(Bytes(pattern), Length(pattern), program);
  for (const std::string& subject : {text, SwapCase(text)}) {
    EXPECT_EQ(WildcardMatch(Bytes(pattern), Length(pattern), Bytes(subject), Length(subject)), expected)
        << "pattern '" << Printable(pattern) << "' text '" << Printable(subject) << "'";
    EXPECT_EQ(MatchWildcardProgram(program, Bytes(subject), Length(subject)), expected)
        << "compiled pattern '" << Printable(pattern) << "' text '" << Printable(subject) << "'";
  }
}

const std::string kWildcards = "*.`@^|#$~";
// Letters of both cases, a digit, space, NUL, bytes of 0x80 and above, and every wildcard byte.
const std::string kTextAlphabet = std::string("aAbBz1 \xE9\xC9") + std::string(1, '\0') + kWildcards;
const std::string kOrdinaryAlphabet = std::string("aBz1 \xE9\xC9") + std::string(1, '\0');

char Pick(std::mt19937& random, const std::string& alphabet) {
  return alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
}

char PickInClass(std::mt19937& random, uint8_t wildcard) {
  for (;;) {
    const char c = Pick(random, kTextAlphabet);
    if (InClass(wildcard, static_cast<uint8_t>(c))) return c;
  }
}

// A text the pattern describes (each wildcard given a random fill), then perhaps one or two
// edits, so that matches and near misses are both common.
std::string TextFromPattern(std::mt19937& random, const std::string& pattern) {
  std::string text;
  for (char w : pattern) {
    const uint8_t wildcard = static_cast<uint8_t>(w);
    if (kWildcards.find(w) == std::string::npos) {
      text += random() % 2 ? SwapCase(std::string(1, w)) : std::string(1, w);
    } else if (w == '*' || w == '.' || w == '`') {
      for (int n = random() % 4; n > 0; --n) text += PickInClass(random, wildcard);
    } else if (w == '@' || w == '^' || w == '|') {
      if (random() % 2) text += PickInClass(random, wildcard);
    } else {
      text += PickInClass(random, wildcard);
    }
  }
  for (int edits = random() % 3; edits > 0; --edits) {
    const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 3) {
      case 0:
        text.insert(at, 1, Pick(random, kTextAlphabet));
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = Pick(random, kTextAlphabet);
        break;
    }
  }
  return text;
}

std::string RandomText(std::mt19937& random, size_t maximumLength) {
  std::string text(random() % (maximumLength + 1), ' ');
  for (char& c : text) c = Pick(random, kTextAlphabet);
  return text;
}

// ---- Tests ----

struct Case {
  std::string Pattern;
  std::string Text;
  bool Matches;
};

const std::string kThirteen = "out^^^^^^^^^^^^^ize*";

const Case kEdgeCases[] = {
    // The empty text: only run and optional-one wildcards can match nothing.
    {"*", "", true},
    {".", "", true},
    {"`", "", true},
    {"@", "", true},
    {"^", "", true},
    {"|", "", true},
    {"*.`@^|", "", true},
    {"#", "", false},
    {"$", "", false},
    {"~", "", false},
    {"a", "", false},
    {"*a", "", false},
    {"@^|#", "", false},
    // The pattern covers the whole line.
    {"abc#", "abcde", false},
    {"abc*", "abcde", true},
    {"*abc", "xyzabc", true},
    {"*abc", "abcx", false},
    {"abc", "abc", true},
    {"abc", "abcd", false},
    {"abc@", "abc", true},
    {"abc|", "abc", true},
    // Classes: digits, space, punctuation and high bytes are NON-ALPHA.
    {"~", "1", true},
    {"|", "1", true},
    {"~", "\xE9", true},
    {"|", "\xE9", true},
    {"$", "1", false},
    {"^", "1", false},
    {"$", "\xE9", false},
    {"^", "\xE9", false},
    {"^", "q", true},
    {"^", "ab", false},
    {".", "abcXYZ", true},
    {".", "ab1", false},
    {"`", "1 -\xE9", true},
    {"`", "1a", false},
    // Case: letters fold, bytes of 0x80 and above do not.
    {"b*d", "BXD", true},
    {"b*d", "bxd", true},
    {"\xC9", "\xE9", false},
    {"\xE9", "\xC9", false},
    {"\xE9*", "\xE9z", true},
    {"a\x01", "A\x01", true},
    {"[", "{", false},
    {"@", "@", true},
    // The usage example with thirteen '^'.
    {kThirteen, "outhyperbolize", true},
    {kThirteen, "outsize", true},
    {kThirteen, "outsized", true},
    {kThirteen, "outstrategize", true},
    {kThirteen, "outtyrannize", true},
    {kThirteen, "outize", true},
    {kThirteen, "OutSize", true},
    {kThirteen, "out-size", false},
    {kThirteen, "outabcdefghijklmize", true},
    {kThirteen, "outabcdefghijklmnize", false},
    // Wildcard bytes in the text are matched by wildcards only.
    {"a#b", "a*b", true},
    {"a~b", "a*b", true},
    {"a*b", "a*b", true},
    {"a`b", "a*b", true},
    {"a$b", "a*b", false},
    {"a^b", "a*b", false},
    // NUL is an ordinary byte like any other.
    {std::string("a\0*", 3), std::string("A\0zz", 4), true},
    {"a~", std::string("a\0", 2), true},
    // Literal ends longer than one word, and patterns that are all literal.
    {"abcdefghijk*", "ABCDEFGHIJKzz", true},
    {"abcdefghijk*", "abcdefghijXzz", false},
    {"*abcdefghijk", "zzABCDEFGHIJK", true},
    {"*abcdefghijk", "zzaBCDEFGHIJx", false},
    {"*abcdefghijk", "zzXbcdefghijk", false},
    {"abcdefghij#klmnopqrstu", "ABCDEFGHIJ-KLMNOPQRSTU", true},
    {"ab*cd", "abcd", true},
    {"ab*cd", "abc", false},
    {"ab*ba", "aba", false},
};

TEST(WildcardMatch, EdgeCases) {
  for (const Case& c : kEdgeCases) {
    EXPECT_EQ(ReferenceWildcardMatch(c.Pattern, c.Text), c.Matches)
        << "twin: pattern '" << Printable(c.Pattern) << "' text '" << Printable(c.Text) << "'";
    ExpectMatcherGives(c.Pattern, c.Text, c.Matches);
  }
}

// Every pattern of up to three bytes against every text of up to three bytes, over small alphabets.
TEST(WildcardMatch, AllShortPatternsAndTextsAgreeWithTheRule) {
  const std::string patternAlphabet = kWildcards + "aB\xE9";
  const std::string textAlphabet = std::string("aA1\xE9*") + std::string(1, '\0');
  auto allStrings = [](const std::string& alphabet, size_t maximumLength) {
    std::vector<std::string> strings = {""};
    for (size_t from = 0; from < strings.size(); ++from) {
      if (strings[from].size() == maximumLength) continue;
      for (char c : alphabet) strings.push_back(strings[from] + c);
    }
    return strings;
  };
  const std::vector<std::string> texts = allStrings(textAlphabet, 3);
  for (const std::string& pattern : allStrings(patternAlphabet, 3)) {
    if (pattern.empty()) continue;
    WildcardProgram program;
    CompileWildcardProgram(Bytes(pattern), Length(pattern), program);
    for (const std::string& text : texts) {
      ASSERT_EQ(MatchWildcardProgram(program, Bytes(text), Length(text)), ReferenceWildcardMatch(pattern, text))
          << "pattern '" << Printable(pattern) << "' text '" << Printable(text) << "'";
    }
  }
}

// Short random patterns, texts made from them and plain random texts; one compiled program per
// pattern serves all its texts, as it serves all lines of a run.
TEST(WildcardMatch, RandomShortPatternsAgreeWithTheRule) {
  std::mt19937 random(20240601);
  int matches = 0, total = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string pattern(1 + random() % 10, ' ');
    for (char& c : pattern) c = random() % 2 ? Pick(random, kWildcards) : Pick(random, kOrdinaryAlphabet);
    WildcardProgram program;
    CompileWildcardProgram(Bytes(pattern), Length(pattern), program);
    for (int k = 0; k < 12; ++k) {
      const std::string text = k % 3 == 2 ? RandomText(random, 12) : TextFromPattern(random, pattern);
      const bool expected = ReferenceWildcardMatch(pattern, text);
      matches += expected, ++total;
      ASSERT_EQ(MatchWildcardProgram(program, Bytes(text), Length(text)), expected)
          << "pattern '" << Printable(pattern) << "' text '" << Printable(text) << "'";
      ASSERT_EQ(MatchWildcardProgram(program, Bytes(SwapCase(text)), Length(text)), expected)
          << "pattern '" << Printable(pattern) << "' swapped text '" << Printable(SwapCase(text)) << "'";
      ASSERT_EQ(WildcardMatch(Bytes(pattern), Length(pattern), Bytes(text), Length(text)), expected);
    }
  }
  // Both outcomes must be common, or the comparison proves little.
  EXPECT_GT(matches, total / 5);
  EXPECT_LT(matches, total * 4 / 5);
}

// Long patterns up to the 126-byte limit: the automaton needs two words, and a block of
// optional-one or run wildcards is placed across the word boundary so the carry must cross it.
// Few branching wildcards keep the memoryless twin fast.
TEST(WildcardMatch, RandomLongPatternsAgreeWithTheRule) {
  std::mt19937 random(77);
  const std::string fixed = kOrdinaryAlphabet + "aBz#$~";
  const std::string optional = "@^|", runs = "*.`";
  int matches = 0, total = 0;
  for (int round = 0; round < 600; ++round) {
    const size_t length = 60 + random() % 67;
    std::string pattern(length, ' ');
    for (char& c : pattern) c = Pick(random, fixed);
    const size_t firstWildcard = random() % 2 ? 0 : random() % 12;  // also sets the middle's offset
    pattern[firstWildcard] = Pick(random, optional);
    const size_t block = firstWildcard + 58 + random() % 10;
    for (size_t i = block; i < block + 1 + random() % 6 && i < length; ++i) pattern[i] = Pick(random, optional);
    for (int n = random() % 3; n > 0; --n) pattern[random() % length] = Pick(random, runs);
    for (int n = random() % 3; n > 0; --n) pattern[random() % length] = Pick(random, optional);
    WildcardProgram program;
    CompileWildcardProgram(Bytes(pattern), Length(pattern), program);
    for (int k = 0; k < 6; ++k) {
      const std::string text = TextFromPattern(random, pattern);
      const bool expected = ReferenceWildcardMatch(pattern, text);
      matches += expected, ++total;
      ASSERT_EQ(MatchWildcardProgram(program, Bytes(text), Length(text)), expected)
          << "pattern '" << Printable(pattern) << "' text '" << Printable(text) << "'";
      ASSERT_EQ(MatchWildcardProgram(program, Bytes(SwapCase(text)), Length(text)), expected);
    }
  }
  EXPECT_GT(matches, total / 5);
  EXPECT_LT(matches, total * 4 / 5);
}

// The case that made the memoryless rule unusable: it must simply answer.
TEST(WildcardMatch, ManyRunsAgainstALongLineAnswerAtOnce) {
  const std::string pattern = "*a*a*a*a*a*a*a*a*b";
  const std::string allA(20000, 'a');
  ExpectMatcherGives(pattern, allA, false);
  ExpectMatcherGives(pattern, allA + "B", true);
  ExpectMatcherGives(pattern, allA + "b" + allA, false);
  std::string wide;  // 126 bytes, so the two-word automaton sees the same line
  while (wide.size() + 2 <= 124) wide += ".a";
  wide += "*b";
  ExpectMatcherGives(wide, std::string(21169, 'a'), false);
  ExpectMatcherGives(wide, std::string(21168, 'a') + "b", true);
}

}  // namespace
