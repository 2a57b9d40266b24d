// wispgrep's command line read as grep reads one: grouped letters, values joined or apart,
// options after the pattern and the files, "--" before a pattern that starts with '-'.
#include "searcher/wispgrep/grep_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wispmark::FileNames;
using wispmark::GrepOptions;
using wispmark::GrepOutput;
using wispmark::Regime;

// Puts the program's name in front, as in a real argv, and parses the result. Each call overwrites
// the strings that the previous call's options point into, so a test must finish with one result
// before it calls this again.
GrepOptions Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "wispgrep");
  static std::vector<std::string> kept;  // the options point into the arguments
  kept = arguments;
  std::vector<char*> vector;
  // Pointers are taken only once `kept` is filled, since copying strings into it later could move
  // their bytes. The pointer array itself ends with this call.
  for (std::string& argument : kept) vector.push_back(argument.data());
  return wispmark::ParseGrepOptions(static_cast<int>(vector.size()), vector.data());
}

// Each case lists the fields expected from one command line, defaults included: 0 threads where -j
// is absent, and "-" as the only file where none is named.
TEST(GrepOptions, ReadsTheFormsGrepUsersType) {
  struct Case {
    std::vector<std::string> Arguments;
    Regime SearchRegime;
    int32_t Bound;
    GrepOutput Output;
    FileNames Names;
    int32_t Threads;
    std::string Pattern;
    std::vector<std::string> Files;
  };
  // The last two cases pin order: after "--", "-5" is the pattern and "-" a file, and in "-W -F"
  // the later letter wins, giving the exact regime.
  const std::vector<Case> cases = {
      {{"bob@example.com", "a"}, Regime::Exact, 0, GrepOutput::Lines, FileNames::ByCount, 0, "bob@example.com", {"a"}},
      {{"-cH", "10.0.0.1", "a", "b"},
       Regime::Exact,
       0,
       GrepOutput::Count,
       FileNames::Always,
       0,
       "10.0.0.1",
       {"a", "b"}},
      {{"-Z2", "word"}, Regime::Fuzzy, 2, GrepOutput::Lines, FileNames::ByCount, 0, "word", {"-"}},
      {{"-Z", "3", "-j4", "word", "a"}, Regime::Fuzzy, 3, GrepOutput::Lines, FileNames::ByCount, 4, "word", {"a"}},
      {{"--fuzzy=1", "--threads", "2", "w", "a"},
       Regime::Fuzzy,
       1,
       GrepOutput::Lines,
       FileNames::ByCount,
       2,
       "w",
       {"a"}},
      {{"-W", "*u~s~*", "a", "-l"},
       Regime::Wildcards,
       0,
       GrepOutput::FilesWithMatches,
       FileNames::ByCount,
       0,
       "*u~s~*",
       {"a"}},
      {{"-qh", "--", "-5", "-"}, Regime::Exact, 0, GrepOutput::Quiet, FileNames::Never, 0, "-5", {"-"}},
      {{"-W", "-F", "$5", "--no-filename", "a"}, Regime::Exact, 0, GrepOutput::Lines, FileNames::Never, 0, "$5", {"a"}},
  };
  for (const Case& test : cases) {
    const GrepOptions options = Parse(test.Arguments);
    const std::string where = test.Arguments[0] + " ...";
    EXPECT_EQ(options.Refusal, "") << where;
    EXPECT_EQ(options.SearchRegime, test.SearchRegime) << where;
    EXPECT_EQ(options.Bound, test.Bound) << where;
    EXPECT_EQ(options.Output, test.Output) << where;
    EXPECT_EQ(options.Names, test.Names) << where;
    EXPECT_EQ(options.Threads, test.Threads) << where;
    EXPECT_EQ(options.Pattern, test.Pattern) << where;
    // Copied into strings so that the names are compared by their text.
    EXPECT_EQ(std::vector<std::string>(options.Files.begin(), options.Files.end()), test.Files) << where;
  }
  const GrepOptions output = Parse({"-o", "out.txt", "--buffer-size=64", "abc", "a"});
  EXPECT_EQ(std::string(output.OutputFile), "out.txt");
  EXPECT_EQ(output.BufferKilobytes, 64);
  // The value joined to its letter, "-ofile", must give "file". This call replaces the arguments
  // behind `output`, so it comes after the last use of that result.
  EXPECT_EQ(Parse({"-ofile", "abc"}).OutputFile, std::string("file"));
}

}  // namespace
