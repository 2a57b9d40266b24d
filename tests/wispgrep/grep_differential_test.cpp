// wispgrep against grep -F, grep -c, grep -l and grep -q on the same random texts: one file,
// several, standard input and compressed files, for 1 and many threads, tiny and large buffers,
// LF and CRLF texts. The whole output and the exit code must be grep's, byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/wispgrep/program_runs.h"

namespace {

const std::string kWispgrep = WISPGREP_BINARY;

struct Setting {
  int Threads;
  int BufferKilobytes;
  bool CarriageReturns;
};

// Tiny buffers make hundreds of fills (their lines stay short enough for the split); 1 MiB makes
// fills of four slices, read and scanned by the team at once; the default one a single final fill
// as large as a file (a compressed one: in slices of 1 MiB).
constexpr Setting kSettings[] = {{1, 1, false}, {7, 1, true},     {1, 8, true},
                                 {7, 8, false}, {3, 1024, false}, {15, 7168, true}};

enum class Given { OneFile, ThreeFiles, StandardInput, Compressed };
constexpr Given kGivens[] = {Given::OneFile, Given::ThreeFiles, Given::StandardInput, Given::Compressed};

// What grep is asked for beside -F; the same options go to wispgrep.
const std::vector<std::vector<std::string>> kModes = {{}, {"-c"}, {"-l"}, {"-q"}, {"-H"}, {"-h"}, {"-c", "-h"}};

// Lines over a small alphabet that is mostly punctuation, so that the strings found are the
// ones that used to be taken for wildcards (bob@example.com, 10.0.0.1, $5).
std::string RandomText(std::mt19937_64& random, size_t bytes, size_t longestLine, bool carriageReturns) {
  static constexpr char kAlphabet[] = "ab.@$1 *^~`|#-";
  std::uniform_int_distribution<size_t> length(0, longestLine), letter(0, sizeof kAlphabet - 2);
  std::string text;
  while (text.size() < bytes) {
    for (size_t k = length(random); k > 0; --k) text += kAlphabet[letter(random)];
    text += carriageReturns ? "\r\n" : "\n";
  }
  if (random() % 2 == 0) text += "a.b@1$ unterminated";  // a last line without its line feed
  return text;
}

// A string of 2 to 5 bytes taken from the text (so that it is found), or drawn at random (so
// that it may not be).
std::string PickString(std::mt19937_64& random, const std::string& text, bool fromText) {
  const size_t length = 2 + random() % 4;
  if (!fromText) return std::string("$@") + std::string(length, '.') + "~";
  for (;;) {
    const size_t at = random() % (text.size() - length);
    const std::string picked = text.substr(at, length);
    if (picked.find_first_of("\r\n") == std::string::npos) return picked;
  }
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

struct Files {
  std::vector<std::string> Plain;  // what grep reads
  std::vector<std::string> Given;  // what wispgrep reads; "-" for standard input
  std::string Input;               // standard input's bytes
};

Files MakeFiles(const ScratchFolder& folder, Given given, const std::vector<std::string>& texts) {
  Files files;
  const int count = given == Given::ThreeFiles || given == Given::Compressed ? 3 : 1;
  static const std::vector<std::vector<std::string>> kCompressors = {
      {"gzip", ".gz"}, {"bzip2", ".bz2"}, {"xz", ".xz"}, {"zstd", ".zst"}};
  for (int k = 0; k < count; ++k) {
    const std::string name = folder.File("text" + std::to_string(k) + ".txt");
    folder.Write("text" + std::to_string(k) + ".txt", texts[static_cast<size_t>(k)]);
    files.Plain.push_back(name);
    files.Given.push_back(name);
    if (given == Given::Compressed) {
      const std::vector<std::string>& tool = kCompressors[static_cast<size_t>(k + texts[0].size()) % 4];
      const ProgramRun packed = RunProgram({tool[0], "-k", "-q", "-f", name});
      EXPECT_EQ(packed.ExitCode, 0) << tool[0] << packed.Err;
      files.Given.back() = name + tool[1];
    }
  }
  if (given == Given::StandardInput) {
    files.Input = texts[0];
    files.Plain = {"-"};
    files.Given = {"-"};
  }
  return files;
}

TEST(GrepDifferential, EveryModeMatchesGrepOnRandomTexts) {
  uint64_t seed = 2024;
  for (const Setting& setting : kSettings) {
    for (const Given given : kGivens) {
      std::mt19937_64 random(++seed);
      // Lines short enough that every fill of a 1 KB buffer splits (a line feed near each sixteenth).
      const size_t longest = setting.BufferKilobytes == 1 ? 20 : 160;
      const size_t bytes = setting.BufferKilobytes == 1 ? 30000 : setting.BufferKilobytes == 1024 ? 2600000 : 400000;
      std::vector<std::string> texts;
      for (int k = 0; k < 3; ++k) texts.push_back(RandomText(random, bytes >> k, longest, setting.CarriageReturns));
      ScratchFolder folder;
      const Files files = MakeFiles(folder, given, texts);
      for (const bool fromText : {true, false}) {
        const std::string string = PickString(random, texts[0], fromText);
        for (const std::vector<std::string>& mode : kModes) {
          std::vector<std::string> grep = {"grep", "-a", "-F"}, wispgrep = {kWispgrep};
          grep.insert(grep.end(), mode.begin(), mode.end());
          wispgrep.insert(wispgrep.end(), mode.begin(), mode.end());
          wispgrep.insert(wispgrep.end(), {"-j", std::to_string(setting.Threads), "--buffer-size",
                                           std::to_string(setting.BufferKilobytes)});
          grep.insert(grep.end(), {"-e", string});
          wispgrep.insert(wispgrep.end(), {"--", string});
          grep.insert(grep.end(), files.Plain.begin(), files.Plain.end());
          wispgrep.insert(wispgrep.end(), files.Given.begin(), files.Given.end());
          const ProgramRun expected = RunProgram(grep, files.Input, {"LC_ALL=C"});
          ProgramRun got = RunProgram(wispgrep, files.Input);
          for (size_t k = 0; k < files.Plain.size(); ++k) got.Out = Replace(got.Out, files.Given[k], files.Plain[k]);
          const std::string where = "threads " + std::to_string(setting.Threads) + ", buffer " +
                                    std::to_string(setting.BufferKilobytes) + " KB, given " +
                                    std::to_string(static_cast<int>(given)) + ", string '" + string + "', mode " +
                                    (mode.empty() ? "lines" : mode[0]);
          ASSERT_EQ(got.ExitCode, expected.ExitCode) << where << "\n" << got.Err;
          ASSERT_EQ(got.Out, expected.Out) << where;
          ASSERT_EQ(got.Err, "") << where;
        }
      }
    }
  }
}

// Regular files whose lines are far longer than a tiny fill: the search goes on behind each
// one with larger fills, so that the lines and counts are grep's, for 1 and many threads.
TEST(GrepDifferential, LongLinesOfRegularFilesMatchGrep) {
  uint64_t seed = 5150;
  for (const int threads : {1, 5}) {
    for (const int kilobytes : {1, 2, 8}) {
      std::mt19937_64 random(++seed);
      std::string text;
      while (text.size() < 300000) {
        // Mostly short lines; now and then one of up to 20,000 bytes (below the exact limit).
        const size_t length = random() % 40 == 0 ? random() % 20000 : random() % 30;
        for (size_t k = 0; k < length; ++k) text += "ab.@$ "[random() % 6];
        text += random() % 2 ? "\r\n" : "\n";
      }
      ScratchFolder folder;
      folder.Write("long.txt", text);
      folder.Write("short.txt", RandomText(random, 5000, 20, false));
      for (const std::string& mode : {std::string("-H"), std::string("-c")}) {
        const std::string string = PickString(random, text, true);
        const ProgramRun expected =
            RunProgram({"grep", "-a", "-F", mode, "-e", string, folder.File("long.txt"), folder.File("short.txt")}, "",
                       {"LC_ALL=C"});
        const ProgramRun got =
            RunProgram({kWispgrep, mode, "-j", std::to_string(threads), "--buffer-size", std::to_string(kilobytes),
                        "--", string, folder.File("long.txt"), folder.File("short.txt")});
        const std::string where = "threads " + std::to_string(threads) + ", buffer " + std::to_string(kilobytes) +
                                  " KB, " + mode + " '" + string + "'";
        EXPECT_EQ(got.ExitCode, expected.ExitCode) << where << got.Err;
        EXPECT_TRUE(got.Out == expected.Out) << where << ": the output differs from grep's";
        EXPECT_EQ(got.Err, "") << where;
      }
    }
  }
}

// Exit codes and messages where files are missing, empty, directories or standard input,
// against grep's, whose messages differ only in the program's name.
TEST(GrepDifferential, ExitCodesAndMessagesMatchGrep) {
  ScratchFolder folder;
  folder.Write("found.txt", "one 10.0.0.1 here\nnothing\r\nbob@example.com\n10.0.0.1");
  folder.Write("none.txt", "nothing to see\n");
  folder.Write("empty.txt", "");
  const std::string found = folder.File("found.txt"), none = folder.File("none.txt"), empty = folder.File("empty.txt");
  const std::string missing = folder.File("missing.txt"), directory = folder.File("");
  struct Case {
    std::vector<std::string> Arguments;  // after -F
    std::string Input;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.1", found}, ""},
      {{"10.0.0.1", none}, ""},
      {{"10.0.0.1", empty}, ""},
      {{"10.0.0.1", missing}, ""},
      {{"10.0.0.1", found, missing}, ""},
      {{"10.0.0.1", missing, found, none}, ""},
      {{"10.0.0.1", directory, none}, ""},
      {{"-q", "10.0.0.1", missing, found}, ""},
      {{"-q", "10.0.0.1", found, missing}, ""},
      {{"-q", "10.0.0.1", none, missing}, ""},
      {{"-q", "bob@", none}, ""},
      {{"-c", "10.0.0.1", found, none, missing, empty}, ""},
      {{"-l", "10.0.0.1", found, none, directory, found}, ""},
      {{"-h", "10.0.0.1", found, found}, ""},
      {{"-H", "bob@example.com", "-"}, "x bob@example.com\r\n"},
      {{"bob@example.com", "-", found}, "bob@example.com\n"},
      {{"$5"}, "costs $5\nfive\n$5"},
      {{"-c", "$5"}, ""},
  };
  for (const Case& test : cases) {
    std::vector<std::string> grep = {"grep", "-a", "-F"}, wispgrep = {kWispgrep};
    grep.insert(grep.end(), test.Arguments.begin(), test.Arguments.end());
    wispgrep.insert(wispgrep.end(), test.Arguments.begin(), test.Arguments.end());
    const ProgramRun expected = RunProgram(grep, test.Input, {"LC_ALL=C"});
    const ProgramRun got = RunProgram(wispgrep, test.Input);
    std::string where;
    for (const std::string& argument : test.Arguments) where += argument + " ";
    EXPECT_EQ(got.ExitCode, expected.ExitCode) << where << got.Err;
    EXPECT_EQ(got.Out, expected.Out) << where;
    EXPECT_EQ(got.Err, Replace(expected.Err, "grep: ", "wispgrep: ")) << where;
  }
}

}  // namespace
