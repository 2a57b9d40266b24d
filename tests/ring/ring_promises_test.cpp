// The promises of the streaming, end to end against the shared serial model: the dump in file
// order for every thread count, buffer size, dump form and file-name length; stops that keep
// exactly the lines before them; strings with a line feed found across every slice and fill
// end; memory taken before the dump is opened; a start through the dynamic loader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/driver/wispmark_runner.h"
#include "tests/reference/search_reference.h"
#include "tests/support/shell_commands.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_ADDRESS_SANITIZER 1
#endif

namespace {

// Checks the run against the model: exit code, refusal or count line, and the dump byte for byte.
void ExpectAsModelled(const ScratchFolder& folder, const std::string& name, const std::vector<std::string>& parameters,
                      const std::string& threads) {
  SCOPED_TRACE("threads " + threads + ", parameters " + parameters[0] + " ... " + parameters.back());
  const ReferenceOutcome expected = ReferenceSearch(ReadWholeFile(folder.File(name)), parameters);
  const WispmarkRun run = RunWispmark(folder, parameters, threads);
  ASSERT_EQ(run.ExitCode, expected.ExitCode) << run.Console;
  if (expected.ExitCode == 0)
    EXPECT_NE(run.Console.find(expected.CountLine + "\n"), std::string::npos) << run.Console;
  else
    EXPECT_NE(run.Console.find(expected.Message), std::string::npos) << run.Console;
  ASSERT_EQ(run.Dump.size(), expected.Dump.size());
  EXPECT_TRUE(run.Dump == expected.Dump) << "the dump differs from the model";
}

std::string NumberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
  return text;
}

// Short words over a small alphabet, so that most lines match '*a*' and 'ab'; some CR LF ends.
std::string Words(int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  for (int i = 0; i < count; ++i) {
    const int length = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) text += "abcAB"[random() % 5];
    text += random() % 7 == 0 ? "\r\n" : "\n";
  }
  return text;
}

TEST(RingPromises, DumpInFileOrderWhateverTheDumpLinesLength) {
  ScratchFolder folder;
  // Dump lines in the source form are much longer than their lines: a slice's dump outgrows
  // any buffer sized by its bytes.
  folder.Write("n.txt", NumberedLines(420000));
  ExpectAsModelled(folder, "n.txt", {"*", "n.txt", "1024"}, "2");
  const std::string longName(200, 'q');
  folder.Write(longName, Words(300000, 7));
  for (const char* threads : {"1", "2", "3", "16"}) {
    for (const char* size : {"1", "2", "3", "8", "1024", "1536", "1537"}) {
      ExpectAsModelled(folder, longName, {"*a*", longName, size}, threads);
      ExpectAsModelled(folder, longName, {"ab", longName, size}, threads);
    }
  }
}

TEST(RingPromises, StopsKeepExactlyTheLinesBeforeThem) {
  ScratchFolder folder;
  // A 127-byte fuzzy line in the middle of lines that all match.
  std::string fuzzy;
  for (int i = 0; i < 200000; ++i) fuzzy += i % 3 ? "abc\n" : "abd\n";
  fuzzy += std::string(127, 'a') + "\n";
  for (int i = 0; i < 200000; ++i) fuzzy += "abc\n";
  folder.Write("fuzzy.txt", fuzzy);
  // A line far longer than a sixteenth of the buffer after 3 MB of short lines.
  std::string tooLong = Words(400000, 3) + std::string(300000, 'z') + "\n" + Words(1000, 4);
  folder.Write("long.txt", tooLong);
  for (const char* threads : {"1", "3", "16"}) {
    for (const char* size : {"1", "2", "5", "8", "1024"})
      ExpectAsModelled(folder, "fuzzy.txt", {"1", "abc", "fuzzy.txt", size}, threads);
    for (const char* size : {"64", "1024", "1025"}) {
      ExpectAsModelled(folder, "long.txt", {"ab", "long.txt", size}, threads);
      ExpectAsModelled(folder, "long.txt", {"*b", "long.txt", size}, threads);
    }
  }
}

// A compressed file cut inside a line: the text before the cut ends in half a line, which is no
// line of the file and must not be dumped, though it matches.
TEST(RingPromises, ABreakDumpsNoHalfLine) {
  ScratchFolder folder;
  ASSERT_EQ(
      CommandStatus("printf 'hay\\nneedle alphabet soup\\n' | gzip -n | head -c 27 > " + folder.File("cut.txt.gz")), 0);
  for (const char* threads : {"1", "3"}) {
    const WispmarkRun run = RunWispmark(folder, {"*alpha", "cut.txt.gz", "1"}, threads);
    EXPECT_EQ(run.ExitCode, 1) << run.Console;
    EXPECT_NE(run.Console.find("\nWispmark: Reading cut.txt.gz file failed (gzip: "), std::string::npos) << run.Console;
    EXPECT_TRUE(run.Console.ends_with(" at decoded byte 16).\n")) << run.Console;
    EXPECT_EQ(run.Dump, "");
  }
}

TEST(RingPromises, StringWithLineFeedFoundAcrossSliceAndFillEnds) {
  ScratchFolder folder;
  std::mt19937 random(11);
  std::string text;
  while (text.size() < 3000000) {
    const int length = static_cast<int>(random() % 9);
    for (int k = 0; k < length; ++k) text += "xyz"[random() % 3];
    text += random() % 5 == 0 ? "\r\n" : "\n";
  }
  folder.Write("lf.txt", text);
  for (const char* threads : {"1", "3"}) {
    for (const char* size : {"1", "2", "1024", "1025", "1026"}) {
      ExpectAsModelled(folder, "lf.txt", {"x\ny", "lf.txt", size}, threads);
      ExpectAsModelled(folder, "lf.txt", {"\nzz\n", "lf.txt", size}, threads);
    }
  }
}

// Whatever the address-space limit, the run either finds every line or is refused before
// anything is written: an existing Wispmark.txt stays as it was.
TEST(RingPromises, MemoryIsTakenBeforeTheDumpIsOpened) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer needs far more address space than the limits";
#else
  ScratchFolder folder;
  folder.Write("n.txt", NumberedLines(1000));
  for (unsigned long gigabytes10 : {12ul, 18ul, 21ul, 23ul, 26ul, 50ul}) {
    SCOPED_TRACE("limit " + std::to_string(gigabytes10) + " / 10 GiB");
    folder.Write("Wispmark.txt", "old dump\r\n");
    const WispmarkRun run = RunWispmark(folder, {"*7*", "n.txt", "1048576"}, "4", gigabytes10 * (1ul << 30) / 10);
    if (run.ExitCode == 0) {
      EXPECT_EQ(DumpLines(run.Dump).size(), 271u);
    } else {
      EXPECT_EQ(run.ExitCode, 1);
      EXPECT_NE(
          run.Console.find("Allocating Master-Buffer 1048576KB ... \nWispmark: Needed memory allocation denied!\n\n"),
          std::string::npos)
          << run.Console;
      EXPECT_EQ(run.Dump, "old dump\r\n");
    }
  }
#endif
}

// A large old dump is replaced without truncating it first; whatever the way, Wispmark.txt then
// holds exactly the new dump, keeps its mode, and a second name or a symbolic link of it sees
// what the truncation would have left.
TEST(RingPromises, AnOldDumpIsReplacedWhole) {
  ScratchFolder folder;
  folder.Write("n.txt", NumberedLines(100000));
  const std::string big((80u << 20) + 5, 'x');
  const std::string expected = ReferenceSearch(ReadWholeFile(folder.File("n.txt")), {"77", "n.txt", "1"}).Dump;
  for (const char* form : {"large", "small", "hard link", "symbolic link"}) {
    SCOPED_TRACE(form);
    std::filesystem::remove(folder.File("Wispmark.txt"));
    std::filesystem::remove(folder.File("other.txt"));
    const std::string old = std::string(form) == "small" ? std::string(1000, 'y') : big;
    if (std::string(form) == "symbolic link") {
      folder.Write("other.txt", old);
      std::filesystem::create_symlink("other.txt", folder.File("Wispmark.txt"));
    } else {
      folder.Write("Wispmark.txt", old);
      chmod(folder.File("Wispmark.txt").c_str(), 0640);
      if (std::string(form) == "hard link")
        std::filesystem::create_hard_link(folder.File("Wispmark.txt"), folder.File("other.txt"));
    }
    const WispmarkRun run = RunWispmark(folder, {"77", "n.txt", "1"}, "3");
    ASSERT_EQ(run.ExitCode, 0) << run.Console;
    EXPECT_TRUE(run.Dump == expected);
    if (std::string(form) == "large" || std::string(form) == "small") {
      struct stat status;
      ASSERT_EQ(stat(folder.File("Wispmark.txt").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0640u);
    } else {
      EXPECT_TRUE(ReadWholeFile(folder.File("other.txt")) == expected) << "the other name must see the new dump";
    }
  }
}

// However it is started, the program runs (it may start itself once more for its wait policy).
TEST(RingPromises, StartsHoweverItIsStarted) {
  ScratchFolder folder;
  folder.Write("small.txt", "hello world\nbye\n");
  std::filesystem::copy_file(WISPMARK_BINARY, folder.File("renamed"));
  std::filesystem::copy_file(WISPMARK_BINARY, folder.File("deleted"));
  std::filesystem::permissions(folder.File("renamed"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(folder.File("deleted"), std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(WISPMARK_BINARY, folder.File("link"));
  const std::vector<std::pair<const char*, std::string>> starts = {
      {"through the loader", "/lib64/ld-linux-x86-64.so.2 " WISPMARK_BINARY},
      {"through a symbolic link", "./link"},
      {"as a renamed copy", "./renamed"},
      // The shell holds the file open, runs it through its descriptor, and it is gone meanwhile.
      {"with its file deleted", "exec 3<deleted && rm -f deleted && /proc/self/fd/3"},
      {"with a wait policy given", "OMP_WAIT_POLICY=ACTIVE ./renamed"},
  };
  for (const auto& [name, start] : starts) {
    SCOPED_TRACE(name);
    std::filesystem::remove(folder.File("Wispmark.txt"));
    const std::string command = "cd '" + folder.Path() + "' && " + start + " hello small.txt 2 > console.txt";
    EXPECT_EQ(CommandStatus(command), 0) << ReadWholeFile(folder.File("console.txt"));
    EXPECT_EQ(ReadWholeFile(folder.File("Wispmark.txt")), "[hello] hello world /small.txt/\r\n");
  }
}

}  // namespace
