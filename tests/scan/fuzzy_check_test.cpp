#include "searcher/scan/fuzzy_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/reference/levenshtein_reference.h"

using namespace wispmark;

namespace {

FuzzyOutcome ExpectedOutcome(const std::string& string, uint32_t bound, const std::string& line) {
  const int64_t gap = static_cast<int64_t>(string.size()) - static_cast<int64_t>(line.size());
  if (static_cast<uint64_t>(gap < 0 ? -gap : gap) > bound) return {false, false};
  return {true, ReferenceLevenshtein(string, line) <= bound};
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// One portion's state, as the line loop keeps it: borders once, a restart per portion scan.
class Portion {
 public:
  Portion() : State(std::make_unique<FuzzyScanState>()) { SetLevenshteinBorders(*State); }

  void Restart(const std::string& string, uint32_t bound) {
    String = string;
    Fuzzy = {Bytes(String), static_cast<int32_t>(String.size()), bound};
    RestartFuzzyState(*State);
  }

  // The line is handed over in a buffer of exactly its size, so any read past it is caught
  // by AddressSanitizer.
  FuzzyOutcome Check(const std::string& line) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[line.size()]);
    std::copy(line.begin(), line.end(), exact.get());
    return FuzzyCheck(Fuzzy, *State, exact.get(), static_cast<int32_t>(line.size()));
  }

 private:
  std::unique_ptr<FuzzyScanState> State;
  std::string String;
  FuzzyString Fuzzy{};
};

std::string Repeat(char byte, size_t count) { return std::string(count, byte); }

struct Step {
  std::string Line;
  bool Checked;
  bool Within;
};

struct Case {
  const char* Name;
  std::string String;
  int32_t Bound;  // AtMostLevenshteinDistance as given on the command line
  std::vector<Step> Steps;
};

// Each case runs its lines in order through one state, so the later lines meet the rows that the
// earlier ones left behind.
std::vector<Case> EdgeCases() {
  const std::string high = "caf\xC3\xA9\xFF\x80";
  const std::string withNul = std::string("ab\0cd", 5);
  const std::string longest = Repeat('q', 125) + "z";
  // clang-format off
  return {
      {"OneLetterOfAnotherCaseIsDistanceOne", "Ramjet", 0,
       {{"ramjet", true, false}, {"Ramjet", true, true}}},
      {"OneLetterOfAnotherCaseWithinBoundOne", "Ramjet", 1,
       {{"ramjet", true, true}, {"RAMJET", true, false}}},
      {"EqualLineWithHighBytesAtBoundZero", high, 0,
       {{high, true, true}, {high, true, true}}},
      {"EqualLineWithHighBytesAtBoundThree", high, 3,
       {{high, true, true}}},
      {"HighBytesAreNotFoldedOrSigned", "\xE9", 0,
       {{"\xC9", true, false}, {"\x69", true, false}, {"\xE9", true, true}}},
      {"NulIsAnOrdinaryByte", withNul, 0,
       {{withNul, true, true}, {std::string("ab\0ce", 5), true, false}}},
      {"NulLineAfterShorterNulLine", "x", 2,
       {{std::string("\0", 1), true, true}, {std::string("\0\0\0", 3), true, false}}},
      {"LengthFilterPassesOverWithoutChecking", "ramjet", 1,
       {{"ram", false, false}, {"ramjetsss", false, false}}},
      {"IdenticalLineTwiceAfterFullRows", "psychedelicize", 2,
       {{"psychedlicize", true, true}, {"psychedlicize", true, true}}},
      {"IdenticalLineTwiceAfterCutOff", "psychedelicize", 2,
       {{"xyzzyplughabcd", true, false}, {"xyzzyplughabcd", true, false}}},
      {"PrefixOfThePreviousLineUsesItsRow", "abcdef", 2,
       {{"abcdefgh", true, true}, {"abcdefg", true, true}, {"abcd", true, true}, {"abc", false, false}}},
      {"PrefixOfThePreviousLineOutOfReach", "abcdef", 1,
       {{"abcxyz", true, false}, {"abcxy", true, false}, {"abcde", true, true}}},
      {"CutOffThenSameFirstBytes", "hydraulic", 1,
       {{"hyxxxxlic", true, false}, {"hyxraulic", true, true}, {"hyxxaulic", true, false}, {"hydraulic", true, true}}},
      {"CutOffThenLongerLineWithSameFirstBytes", "metal", 1,
       {{"mxxxx", true, false}, {"mxxxxx", true, false}, {"metals", true, true}}},
      {"FilteredLineKeepsThePreviousRows", "abcdefgh", 1,
       {{"abcdefgx", true, true}, {"ab", false, false}, {"abcdefg", true, true}, {"abcdefgh", true, true}}},
      {"BoundZeroOnlyEqualLines", "fatigue", 0,
       {{"fatigue", true, true}, {"fatigues", false, false}, {"fatiguE", true, false}, {"fatigue", true, true}}},
      {"EmptyStringWithinWhenLineIsShort", "", 2,
       {{"a", true, true}, {"ab", true, true}, {"abc", false, false}}},
      {"EmptyStringAtBoundZero", "", 0,
       {{"a", false, false}}},
      {"NegativeBoundIsNoBound", "a", -1,
       {{Repeat('z', 126), true, true}, {"b", true, true}}},
      {"MostNegativeBoundIsNoBound", "", INT32_MIN,
       {{Repeat('z', 126), true, true}}},
      {"OneByteLines", "a", 1,
       {{"a", true, true}, {"b", true, true}, {"bc", true, false}}},
      {"LongestLineEqual", longest, 0,
       {{longest, true, true}, {Repeat('q', 126), true, false}}},
      {"LongestLineOneEditAway", longest, 1,
       {{Repeat('q', 126), true, true}, {Repeat('q', 125), true, true}}},
      {"LongestLineWholeRows", longest, 9,
       {{Repeat('q', 117) + "rrrrrrrrr", true, true}, {Repeat('q', 116) + "rrrrrrrrrr", true, false}}},
      {"BoundAtTheLongerLengthAcceptsEveryCheckedLine", "abc", 5,
       {{"xyzuv", true, true}, {"xyzuvw", true, false}, {"xyzuvwabc", false, false}}},
  };
  // clang-format on
}

TEST(FuzzyCheck, EdgeCases) {
  Portion portion;
  for (const Case& c : EdgeCases()) {
    const uint32_t bound = static_cast<uint32_t>(c.Bound);
    portion.Restart(c.String, bound);
    for (size_t k = 0; k < c.Steps.size(); ++k) {
      const Step& step = c.Steps[k];
      const FuzzyOutcome outcome = portion.Check(step.Line);
      EXPECT_EQ(outcome.Checked, step.Checked) << c.Name << ", line " << k;
      EXPECT_EQ(outcome.Within, step.Within) << c.Name << ", line " << k;
      // The table itself is checked against the slow twin, so a wrong expectation cannot hide.
      const FuzzyOutcome expected = ExpectedOutcome(c.String, bound, step.Line);
      EXPECT_EQ(expected.Checked, step.Checked) << c.Name << ", line " << k << " (table)";
      EXPECT_EQ(expected.Within, step.Within) << c.Name << ", line " << k << " (table)";
    }
  }
}

// Random lines over small alphabets, so that near misses, shared prefixes and repeats are common.
class LineSource {
 public:
  LineSource(uint32_t seed, std::string alphabet) : Random(seed), Alphabet(std::move(alphabet)) {}

  size_t Below(size_t limit) { return std::uniform_int_distribution<size_t>(0, limit - 1)(Random); }
  char Byte() { return Alphabet[Below(Alphabet.size())]; }

  std::string Fresh(size_t length) {
    std::string text;
    for (size_t k = 0; k < length; ++k) text += Byte();
    return text;
  }

  // A few substitutions, insertions and deletions; edits near the end keep a long shared prefix.
  std::string Edited(std::string text, size_t edits, bool nearEnd) {
    for (size_t e = 0; e < edits; ++e) {
      const size_t span = nearEnd ? std::min<size_t>(text.size() + 1, 4) : text.size() + 1;
      const size_t at = text.size() + 1 - span + Below(span);
      const size_t kind = Below(3);
      if (kind == 0 && at < text.size()) {
        text[at] = Byte();
      } else if (kind == 1 && text.size() < 126) {
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), Byte());
      } else if (at < text.size()) {
        text.erase(text.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    return text;
  }

  // The next line after `previous`: a repeat, a prefix, an extension, an edit near the end, a
  // near copy of the string, or something new.
  std::string Next(const std::string& previous, const std::string& string, size_t longest) {
    std::string line;
    switch (Below(7)) {
      case 0:
        line = previous;
        break;
      case 1:
        line = previous.substr(0, Below(previous.size() + 1));
        break;
      case 2:
        line = previous + Fresh(1 + Below(4));
        break;
      case 3:
        line = Edited(previous, 1 + Below(3), true);
        break;
      case 4:
      case 5:
        line = Edited(string, Below(6), Below(2) == 0);
        break;
      default:
        line = Fresh(1 + Below(longest));
        break;
    }
    if (line.size() > 126) line.resize(126);
    if (line.empty()) line = Fresh(1);
    return line;
  }

 private:
  std::mt19937 Random;
  std::string Alphabet;
};

// The distances do not depend on the bound, so one sequence and its distances serve every bound.
struct Sequence {
  std::string String;
  std::vector<std::string> Lines;
  std::vector<int32_t> Distances;

  Sequence(std::string text, std::vector<std::string> all) : String(std::move(text)), Lines(std::move(all)) {
    for (const std::string& line : Lines) Distances.push_back(static_cast<int32_t>(ReferenceLevenshtein(String, line)));
  }
};

void CheckSequence(Portion& portion, const Sequence& sequence, uint32_t bound, const std::string& label) {
  portion.Restart(sequence.String, bound);
  for (size_t k = 0; k < sequence.Lines.size(); ++k) {
    const std::string& line = sequence.Lines[k];
    const int64_t gap = static_cast<int64_t>(sequence.String.size()) - static_cast<int64_t>(line.size());
    const bool checked = static_cast<uint64_t>(gap < 0 ? -gap : gap) <= bound;
    const FuzzyOutcome outcome = portion.Check(line);
    ASSERT_EQ(outcome.Checked, checked) << label << ", line " << k;
    ASSERT_EQ(outcome.Within, checked && static_cast<uint32_t>(sequence.Distances[k]) <= bound)
        << label << ", line " << k << ": distance " << sequence.Distances[k];
  }
}

bool BytewiseLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
}

const std::vector<int32_t> kBounds = {0, 1, 2, 3, 4, 5, 7, 8, 12, -1, INT32_MIN};
const std::vector<std::string> kAlphabets = {"ab", "abc", std::string("aA\0\x80\xFF", 5), "etaoinshrdlu"};

// Sequences in the order they come, and sorted as a word list is, over all bounds and alphabets;
// the string is short, medium or the longest there is.
TEST(FuzzyCheck, AgreesWithFullTableOverRandomSequences) {
  Portion portion;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    for (const std::string& alphabet : kAlphabets) {
      LineSource source(seed * 7919 + static_cast<uint32_t>(alphabet.size()), alphabet);
      const size_t lengths[] = {0, 1, 2, 5, 9, 16, 40, 126};
      const size_t longest = lengths[seed % 8];
      const std::string string = source.Fresh(longest);
      std::vector<std::string> lines;
      std::string previous = string;
      for (int k = 0; k < 300; ++k) {
        previous = source.Next(previous, string, std::max<size_t>(longest + 4, 6));
        lines.push_back(previous);
      }
      const Sequence unsorted(string, lines);
      std::sort(lines.begin(), lines.end(), BytewiseLess);
      const Sequence sorted(string, lines);
      for (const int32_t bound : kBounds) {
        const std::string label = "seed " + std::to_string(seed) + ", bound " + std::to_string(bound) +
                                  ", string length " + std::to_string(string.size());
        CheckSequence(portion, unsorted, static_cast<uint32_t>(bound), label + ", unsorted");
        CheckSequence(portion, sorted, static_cast<uint32_t>(bound), label + ", sorted");
      }
    }
  }
}

// Every line of up to 5 bytes over {a, b} against every string of up to 4 bytes, in sorted order,
// so each prefix relation between neighbours occurs.
TEST(FuzzyCheck, AgreesWithFullTableOnAllShortLines) {
  std::vector<std::string> all;
  for (size_t length = 1; length <= 5; ++length) {
    for (uint32_t bits = 0; bits < (1u << length); ++bits) {
      std::string text;
      for (size_t k = 0; k < length; ++k) text += ((bits >> (length - 1 - k)) & 1) ? 'b' : 'a';
      all.push_back(text);
    }
  }
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  Portion portion;
  for (const std::string& string : all) {
    if (string.size() > 4) continue;
    const Sequence inSortedOrder(string, sorted);
    const Sequence byLength(string, all);
    for (const int32_t bound : {0, 1, 2, 3}) {
      CheckSequence(portion, inSortedOrder, static_cast<uint32_t>(bound), "string " + string);
      CheckSequence(portion, byLength, static_cast<uint32_t>(bound), "string " + string + ", by length");
    }
  }
}

// A restart forgets the previous portion's lines, even when the next portion begins with a line
// that shares a prefix with them and the string has changed meanwhile.
TEST(FuzzyCheck, RestartForgetsThePreviousPortion) {
  Portion portion;
  const Case portions[] = {
      {"first", "abcdef", 1, {{"abcdxx", true, false}, {"abcdef", true, true}}},
      {"second", "abxdef", 1, {{"abcdef", true, true}, {"abcdxx", true, false}}},
      {"third", "abxdef", 8, {{"abcdxx", true, true}}},
      {"fourth", "zzzzzzzzzzzzzzzzzzzz", 8, {{"abcdxxyzzzzzzzzzzz", true, false}, {"abcdxxzzzzzzzzzzzz", true, true}}},
  };
  for (const Case& c : portions) {
    portion.Restart(c.String, static_cast<uint32_t>(c.Bound));
    for (const Step& step : c.Steps) {
      const FuzzyOutcome outcome = portion.Check(step.Line);
      EXPECT_EQ(outcome.Checked, step.Checked) << c.Name << ": " << step.Line;
      EXPECT_EQ(outcome.Within, step.Within) << c.Name << ": " << step.Line;
    }
  }
}

}  // namespace
