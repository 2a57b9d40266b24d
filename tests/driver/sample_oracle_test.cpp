// The whole program on the bundled word list against independent tools: exact searches against
// grep -F, wildcards searches against grep -x -i -E with the pattern turned into a regular
// expression, fuzzy searches against the shared full-table Levenshtein distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/driver/wispmark_runner.h"
#include "tests/reference/levenshtein_reference.h"
#include "tests/support/shell_commands.h"

namespace {

// The suite unpacks the word list once and shares it through static members. Search and Grep both
// return lines, which the tests compare as whole vectors, so order and repeated lines count as
// well as content.
class SampleOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Folder = new ScratchFolder;
    // One pass yields both forms: tee leaves words.txt for the program and grep, while its output
    // becomes Words for the fuzzy test's own loop.
    Words = new std::vector<std::string>(
        CommandOutputLines("gzip -dc " SAMPLES_FOLDER "/english-words.txt.gz | tee " + Folder->File("words.txt")));
  }
  static void TearDownTestSuite() {
    delete Folder;
    delete Words;
  }

  static std::vector<std::string> Search(const std::vector<std::string>& arguments) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    const WispmarkRun run = RunWispmark(*Folder, arguments);
    EXPECT_EQ(run.ExitCode, 0) << run.Console;
    return DumpLines(run.Dump);
  }
  static std::vector<std::string> Grep(const std::string& options, const std::string& expression) {
    Folder->Write("expression", expression + "\n");  // a file: no shell quoting of the expression
    // The C locale makes each byte one character, and -a makes grep print matching lines even if
    // it takes the file for binary.
    return CommandOutputLines("LC_ALL=C grep -a " + options + " -f " + Folder->File("expression") + " " +
                              Folder->File("words.txt"));
  }

  static ScratchFolder* Folder;
  static std::vector<std::string>* Words;
};

ScratchFolder* SampleOracle::Folder = nullptr;
std::vector<std::string>* SampleOracle::Words = nullptr;

// Each wildcard as a POSIX extended expression in the C locale; ordinary bytes are escaped.
std::string ToExtendedRegularExpression(const std::string& pattern) {
  std::string expression;
  for (const char c : pattern) {
    switch (c) {
      case '*':
        expression += ".*";
        break;
      case '.':
        expression += "[A-Za-z]*";
        break;
      case '`':
        expression += "[^A-Za-z]*";
        break;
      case '@':
        expression += ".?";
        break;
      case '^':
        expression += "[A-Za-z]?";
        break;
      case '|':
        expression += "[^A-Za-z]?";
        break;
      case '#':
        expression += ".";
        break;
      case '$':
        expression += "[A-Za-z]";
        break;
      case '~':
        expression += "[^A-Za-z]";
        break;
      default:
        // The wildcard characters in this list are caught by the cases above, so here the
        // backslash mostly serves brackets, braces, plus and question mark. For example, #a$e~*
        // becomes .a[A-Za-z]e[^A-Za-z].* in the end.
        if (std::string("\\[](){}+?|^$.*").find(c) != std::string::npos) expression += '\\';
        expression += c;
    }
  }
  return expression;
}

TEST_F(SampleOracle, ExactAgreesWithGrep) {
  for (const char* string : {"ramjet", "ize", "qu", "Zz", "tion's", "metal fatigue"}) {
    SCOPED_TRACE(string);
    EXPECT_EQ(Search({string, "words.txt", "1537"}), Grep("-F", string));
  }
}

TEST_F(SampleOracle, WildcardsAgreeWithGrep) {
  for (const char* pattern :
       {"out^^^^^^^^^^^^^ize*", "psyched^^^^^^ize^", "*tion", "#a$e~*", "*`*", ".`.", "*q*u*z*", "@@@", "A*'s"}) {
    SCOPED_TRACE(pattern);
    // A wildcard pattern must cover the entire line, hence -x, and ignores case, hence -i; the
    // exact test uses neither, as its string may lie anywhere in a line and keeps its case.
    const std::vector<std::string> expected = Grep("-x -i -E", ToExtendedRegularExpression(pattern));
    EXPECT_EQ(Search({pattern, "words.txt", "1537"}), expected);
  }
}

TEST_F(SampleOracle, FuzzyAgreesWithFullLevenshteinTable) {
  const struct {
    int Bound;
    const char* String;
  } cases[] = {{0, "ramjet"}, {1, "ramjet"}, {2, "Ramjet"}, {3, "metalize"}, {2, "qu"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.String);
    std::vector<std::string> expected;
    // Bound 2 with "qu" admits every word of at most two characters, since two substitutions or
    // insertions suffice, and none longer than four.
    for (const std::string& word : *Words)
      if (ReferenceLevenshtein(word, c.String) <= static_cast<uint32_t>(c.Bound)) expected.push_back(word);
    // Without this, two empty lists would agree and the case would prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Search({std::to_string(c.Bound), c.String, "words.txt", "1536"}), expected);
  }
}

}  // namespace
