// What wispgrep does where grep has no answer to compare with: refused command lines, damaged
// compressed files, lines too long for the buffer or the exact regime, a failed output, an
// output that is also an input, and the early ends (-q on an endless stream, a reader that
// closes the pipe).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sanitizers.h"
#include "tests/wispgrep/program_runs.h"

namespace {

const std::string kWispgrep = WISPGREP_BINARY;

std::string Lines(const std::string& word, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) text += word + " " + std::to_string(k) + (k % 3 == 0 ? " 10.0.0.1" : "") + "\n";
  return text;
}

// Every line of `text` that holds `string`, each ended by "\n" as wispgrep prints it.
std::string Holding(const std::string& text, const std::string& string) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(string) != std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

TEST(Behaviour, RefusedCommandLinesSayWhyOnStandardErrorWithExitCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                    // no pattern
      {"x", "/dev/null"},                    // a literal string of one byte
      {std::string(127, 's'), "/dev/null"},  // longer than the string limit
      {"-W", "", "/dev/null"},               // an empty pattern
      {"-Z", "-1", "abc", "/dev/null"},      // a negative distance
      {"-Z"},                                // a distance missing
      {"-j", "0", "abc", "/dev/null"},       // no threads
      {"--threads=many", "abc"},             // not a number
      {"--buffer-size=0", "abc"},            // no buffer
      {"--buffer-size=2097152", "abc"},      // beyond the largest
      {"-x", "abc"},                         // an unknown option
      {"--count=3", "abc"},                  // a value for an option that takes none
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::vector<std::string> command = {kWispgrep};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramRun run = RunProgram(command);
    std::string where;
    for (const std::string& argument : arguments) where += "'" + argument.substr(0, 20) + "' ";
    EXPECT_EQ(run.ExitCode, 2) << where;
    EXPECT_EQ(run.Out, "") << where;
    EXPECT_EQ(run.Err.rfind("wispgrep: ", 0), 0u) << where << run.Err;
    EXPECT_NE(run.Err.find("Try 'wispgrep --help'"), std::string::npos) << where << run.Err;
  }
  const ProgramRun help = RunProgram({kWispgrep, "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Out.rfind("Usage: wispgrep [OPTIONS] PATTERN [FILE...]\n", 0), 0u);
  const ProgramRun version = RunProgram({kWispgrep, "--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Out.rfind("wispgrep (Wispmark) ", 0), 0u);
}

// A cut or damaged compressed file: the lines before the break are printed, whole and in
// order, the file is named with the decoder's reason, the next file is searched, exit code 2.
TEST(Behaviour, ADamagedCompressedFileKeepsTheLinesBeforeTheBreak) {
  ScratchFolder folder;
  const std::string text = Lines("entry", 200000);
  folder.Write("whole.txt", text);
  for (const std::string tool : {"gzip", "xz", "zstd", "bzip2"}) {
    const std::string suffix = tool == "gzip" ? ".gz" : tool == "xz" ? ".xz" : tool == "zstd" ? ".zst" : ".bz2";
    ASSERT_EQ(RunProgram({tool, "-k", "-f", "-q", folder.File("whole.txt")}).ExitCode, 0);
    const std::string packed = ReadWholeFile(folder.File("whole.txt" + suffix));
    folder.Write("cut.txt" + suffix, packed.substr(0, packed.size() / 2));
    folder.Write("tail.txt", "10.0.0.1 after\n");
    const ProgramRun run =
        RunProgram({kWispgrep, "-h", "10.0.0.1", folder.File("cut.txt" + suffix), folder.File("tail.txt")});
    EXPECT_EQ(run.ExitCode, 2) << tool;
    const std::string all = Holding(text, "10.0.0.1");
    ASSERT_GE(run.Out.size(), std::string("10.0.0.1 after\n").size()) << tool;
    const std::string before = run.Out.substr(0, run.Out.size() - std::string("10.0.0.1 after\n").size());
    EXPECT_EQ(all.substr(0, before.size()), before) << tool << ": not a prefix of whole lines";
    EXPECT_TRUE(before.empty() || before.back() == '\n') << tool;
    EXPECT_EQ(run.Out.substr(before.size()), "10.0.0.1 after\n") << tool;
    EXPECT_EQ(run.Err.rfind("wispgrep: " + folder.File("cut.txt" + suffix) + ": ", 0), 0u) << tool << run.Err;
  }
}

// A line too long for the fill: a regular file goes on behind it with larger fills, so that
// every line is found; a stream, whose bytes are gone, stops that file's search after the lines
// before it and says so, and the next file is searched. A line holding the string but longer than
// the exact regime searches is passed over, and said once.
TEST(Behaviour, LongLinesAreSaidOnStandardError) {
  ScratchFolder folder;
  const std::string head = Lines("head", 100), tail = Lines("tail", 3000);
  const std::string text =
      head + std::string(5000, 'x') + " 10.0.0.1\n" + tail + std::string(20000, 'z') + " 10.0.0.1\n" + tail;
  folder.Write("buffer.txt", text);
  folder.Write("other.txt", "10.0.0.1 other\n");
  for (const int threads : {1, 6}) {
    const ProgramRun retried = RunProgram({kWispgrep, "-h", "-j", std::to_string(threads), "--buffer-size", "2",
                                           "10.0.0.1", folder.File("buffer.txt"), folder.File("other.txt")});
    EXPECT_EQ(retried.ExitCode, 0) << retried.Err;
    EXPECT_TRUE(retried.Out == Holding(text, "10.0.0.1") + "10.0.0.1 other\n") << "threads " << threads;
    EXPECT_EQ(retried.Err, "");
  }
  const ProgramRun stopped =
      RunProgram({kWispgrep, "-h", "--buffer-size", "2", "10.0.0.1", "-", folder.File("other.txt")}, text);
  EXPECT_EQ(stopped.ExitCode, 2);
  const std::string before = Holding(head, "10.0.0.1");
  EXPECT_EQ(stopped.Out, before + "10.0.0.1 other\n");
  ASSERT_EQ(head.size(), 1096u);  // where the long line starts
  EXPECT_EQ(stopped.Err,
            "wispgrep: (standard input): the line at byte 1,096 is too long for the buffer; searched up to it "
            "(--buffer-size raises the limit)\n");

  const std::string longLine = std::string(21168, 'y') + " 10.0.0.1";
  folder.Write("exact.txt", head + longLine + "\n" + longLine + "\n" + tail);
  const ProgramRun passed = RunProgram({kWispgrep, "10.0.0.1", folder.File("exact.txt"), folder.File("exact.txt")});
  EXPECT_EQ(passed.ExitCode, 0);
  EXPECT_EQ(passed.Out.find("yyyy"), std::string::npos);
  const std::string said = "lines longer than 21,167 bytes that hold the string were passed over\n";
  ASSERT_NE(passed.Err.find(said), std::string::npos) << passed.Err;
  EXPECT_EQ(passed.Err.find(said), passed.Err.rfind(said)) << "said more than once: " << passed.Err;
}

TEST(Behaviour, OutputFileWriteFailureAndAnOutputThatIsAnInput) {
  ScratchFolder folder;
  const std::string text = Lines("entry", 50000);
  folder.Write("a.txt", text);
  const ProgramRun written = RunProgram({kWispgrep, "-o", folder.File("out.txt"), "10.0.0.1", folder.File("a.txt")});
  EXPECT_EQ(written.ExitCode, 0) << written.Err;
  EXPECT_EQ(written.Out, "");
  EXPECT_EQ(ReadWholeFile(folder.File("out.txt")), Holding(text, "10.0.0.1"));

  const ProgramRun full = RunProgram({kWispgrep, "-o", "/dev/full", "10.0.0.1", folder.File("a.txt")});
  EXPECT_EQ(full.ExitCode, 2);
  EXPECT_EQ(full.Err, "wispgrep: write error: No space left on device\n");

  folder.Write("b.txt", text);
  const ProgramRun same = RunProgram(
      {kWispgrep, "-c", "--output=" + folder.File("b.txt"), "10.0.0.1", folder.File("a.txt"), folder.File("b.txt")});
  EXPECT_EQ(same.ExitCode, 2);
  EXPECT_EQ(same.Err, "wispgrep: " + folder.File("b.txt") + ": input file is also the output\n");
  EXPECT_EQ(ReadWholeFile(folder.File("b.txt")), folder.File("a.txt") + ":16667\n");
}

// -q ends at the first selected line, even on a stream that never ends; a reader that closes
// the pipe ends the search at once, as it ends grep.
TEST(Behaviour, EarlyEndsDoNotWaitForTheWholeInput) {
  const std::string command = "yes 'bob@example.com' | timeout 60 " + kWispgrep + " -q bob@example.com";
  const ProgramRun quiet = RunProgram({"sh", "-c", command});
  EXPECT_EQ(quiet.ExitCode, 0) << quiet.Err;
  const std::string listed = "yes 'x bob@example.com' | timeout 60 " + kWispgrep + " -l bob@ - /dev/null";
  const ProgramRun names = RunProgram({"sh", "-c", listed});
  EXPECT_EQ(names.ExitCode, 0) << names.Err;
  EXPECT_EQ(names.Out, "(standard input)\n");
  const std::string head = "yes '10.0.0.1' | timeout 60 " + kWispgrep + " -j 4 10.0.0.1 | head -n 2";
  const ProgramRun closed = RunProgram({"sh", "-c", head});
  EXPECT_EQ(closed.ExitCode, 0);
  EXPECT_EQ(closed.Out, "10.0.0.1\n10.0.0.1\n");
}

// A file-size limit that a later file's lines reach: the output keeps every earlier file's lines
// and ends with a whole line, and the write error is said. ThreadSanitizer's runtime dies of a
// file-size limit itself (SIGBUS in its own mappings).
TEST(Behaviour, AFailedWriteKeepsTheEarlierFilesOutput) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's runtime does not survive ulimit -f";
  ScratchFolder folder;
  const std::string first = Lines("first", 6000), second = Lines("second", 90000);
  folder.Write("first.txt", first);
  folder.Write("second.txt", second);
  const std::string command = "ulimit -f 256; " + kWispgrep + " -h -j 3 10.0.0.1 " + folder.File("first.txt") + " " +
                              folder.File("second.txt") + " > " + folder.File("out.txt");
  const ProgramRun run = RunProgram({"bash", "-c", command});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Err, "wispgrep: write error: File too large\n");
  const std::string out = ReadWholeFile(folder.File("out.txt"));
  const std::string expected = Holding(first, "10.0.0.1") + Holding(second, "10.0.0.1");
  ASSERT_GT(out.size(), Holding(first, "10.0.0.1").size());
  EXPECT_LT(out.size(), expected.size());
  EXPECT_EQ(expected.substr(0, out.size()), out);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
