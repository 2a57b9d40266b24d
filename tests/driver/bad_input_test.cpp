// The searcher's refusals and failures, one table: each case prepares a folder, runs the
// program and checks the message, the exit code and that nothing it should keep was lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/wispmark_runner.h"

namespace {

// Runs the searcher as a program in scratch folders and judges it by its console, exit code and
// dump. The rows of Catalogue go through one loop, while runs that need a memory limit, changed
// permissions or a file cut under way have tests of their own. Rows that promise a kept dump rely
// on Words to put kOldDump in place before the run. The OddInput rows show the other side of the
// limits: they must finish with exit code 0 and exactly the given dump.
const std::string kOldDump = "an earlier dump\r\n";
const std::string kWords = "alpha\nbeta\ngamma\n";

// DumpKept can be true only where Prepare writes kOldDump to Wispmark.txt, since the loop compares
// with that text; where it is false the dump is not checked.
struct BadInput {
  const char* Name;
  std::function<void(const ScratchFolder&)> Prepare;
  std::vector<std::string> Arguments;
  std::string Message;  // must appear in the console output
  int ExitCode;
  bool DumpKept;  // an existing Wispmark.txt stays as it was
};

std::string Repeat(char byte, size_t count) { return std::string(count, byte); }

void Words(const ScratchFolder& folder) {
  folder.Write("words.txt", kWords);
  folder.Write("Wispmark.txt", kOldDump);
}

// 2097151 KB is 2147482624 bytes, the last whole KB count below 2^31; one KB more would be exactly
// 2^31.
const std::string kRange = "Wispmark: MasterBufferSize must be from 1 to 2097151 (KB).\n";
const std::string kTooLong = "Wispmark: Incoming xgram exceeding the limit.\n";
const std::string kShort = "Wispmark: Incoming xgram should be longer than 1 char.\n";
// In the last row that expects this, the 15th boundary of the 1024-byte fill lies at 15 * 64 =
// 960. The line feed after the 'y' run is at 952 + 47 = 999, within the 56 bytes searched, and the
// next one is at 1100, beyond the fill, so no line is left for the 16th portion.
const std::string kTooLongLine = "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n";
const std::string kCantWrite = "\nWispmark: Can't write Wispmark.txt file (No space left on device).\n";

// A 1 KB Master-Buffer: 16 portions of 64 bytes, each boundary searched over 56 bytes.
std::string ShortLines(size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "abcdefg\n";
  // The loop may overshoot by up to 7 bytes. A count that is a multiple of 8, such as 952, ends
  // behind a line feed; any other count leaves a cut last line.
  return text.substr(0, bytes);
}

// The strings of 127 bytes are one past the longest accepted, which the OddInput rows run at 126
// bytes in all three regimes; the wildcard itself counts, as in "*" and 126 letters. A leading
// number among the arguments selects the fuzzy search.
std::vector<BadInput> Catalogue() {
  return {
      {"string of 127 bytes, exact", Words, {Repeat('a', 127), "words.txt", "1"}, kTooLong, 1, true},
      {"string of 127 bytes, wildcards", Words, {"*" + Repeat('a', 126), "words.txt", "1"}, kTooLong, 1, true},
      {"string of 127 bytes, fuzzy", Words, {"2", Repeat('a', 127), "words.txt", "1"}, kTooLong, 1, true},
      {"one-byte exact string", Words, {"a", "words.txt", "1"}, kShort, 1, true},
      {"empty exact string", Words, {"", "words.txt", "1"}, kShort, 1, true},
      {"MasterBufferSize 0", Words, {"alpha", "words.txt", "0"}, kRange, 1, true},
      {"MasterBufferSize -5", Words, {"alpha", "words.txt", "-5"}, kRange, 1, true},
      {"MasterBufferSize abc", Words, {"alpha", "words.txt", "abc"}, kRange, 1, true},
      {"MasterBufferSize 2097152", Words, {"alpha", "words.txt", "2097152"}, kRange, 1, true},
      {"MasterBufferSize far too big", Words, {"2", "alpha", "words.txt", "99999999999"}, kRange, 1, true},
      {"missing file",
       Words,
       {"alpha", "missing.txt", "1"},
       "Wispmark: Can't open missing.txt file.\nWispmark: No such file or directory.\n",
       1,
       true},
      {"directory",
       [](const ScratchFolder& folder) {
         Words(folder);
         std::filesystem::create_directory(folder.File("folder"));
       },
       {"alpha", "folder", "1"},
       "Wispmark: Can't open folder file.\nWispmark: Is a directory.\n",
       1,
       true},
      {"textual file is the dump file",
       Words,
       {"dump", "Wispmark.txt", "1"},
       "Wispmark: Wispmark.txt file is Wispmark.txt itself, which would be overwritten by the dump.\n",
       1,
       true},
      {"textual file is the dump file under another name",
       [](const ScratchFolder& folder) {
         Words(folder);
         // A hard link gives the same file a second name, so comparing names would not notice it.
         // Words has to run first, because the link needs an existing target.
         std::filesystem::create_hard_link(folder.File("Wispmark.txt"), folder.File("other.txt"));
       },
       {"2", "dump", "./other.txt", "1"},
       "Wispmark: ./other.txt file is Wispmark.txt itself, which would be overwritten by the dump.\n",
       1,
       true},
      {"dump file cannot be created",
       [](const ScratchFolder& folder) {
         folder.Write("words.txt", kWords);
         // Words is not used here: the old dump it writes would take the name this directory
         // needs.
         std::filesystem::create_directory(folder.File("Wispmark.txt"));
       },
       {"alpha", "words.txt", "1"},
       "Wispmark: Can't open Wispmark.txt file.\nWispmark: Is a directory.\n",
       1,
       false},
      {"full disk, small dump",
       [](const ScratchFolder& folder) {
         folder.Write("words.txt", kWords);
         // /dev/full can be opened for writing, but each write to it fails with "No space left on
         // device". With one short match there is very little to write.
         std::filesystem::create_symlink("/dev/full", folder.File("Wispmark.txt"));
       },
       {"alpha", "words.txt", "1"},
       kCantWrite,
       1,
       false},
      {"full disk, dump written during the run",
       [](const ScratchFolder& folder) {
         // 8192 lines, all of them matching: a 2 KB fill holds 256, so the matches accumulate over
         // 32 fills.
         folder.Write("words.txt", ShortLines(64 * 1024));
         std::filesystem::create_symlink("/dev/full", folder.File("Wispmark.txt"));
       },
       {"cde", "words.txt", "2"},
       kCantWrite,
       1,
       false},
      {"fill without any line feed",
       [](const ScratchFolder& folder) { folder.Write("words.txt", Repeat('x', 3000)); },
       {"xx", "words.txt", "1"},
       kTooLongLine,
       1,
       false},
      {"no line feed near a portion boundary",
       [](const ScratchFolder& folder) { folder.Write("words.txt", Repeat('x', 200) + "\n" + ShortLines(2000)); },
       {"xx", "words.txt", "1"},
       kTooLongLine,
       1,
       false},
      {"last portion would be a single line",
       [](const ScratchFolder& folder) {
         // The line feed found for the 15th boundary is the fill's last one.
         folder.Write("words.txt", ShortLines(952) + Repeat('y', 47) + "\n" + Repeat('z', 100) + "\n");
       },
       {"xx", "words.txt", "1"},
       kTooLongLine,
       1,
       false},
  };
}

TEST(BadInput, EachIsRefusedWithItsMessageAndExitCode) {
  for (const BadInput& input : Catalogue()) {
    SCOPED_TRACE(input.Name);
    // A new folder for each row keeps the links and directories of one row out of the next.
    ScratchFolder folder;
    input.Prepare(folder);
    const WispmarkRun run = RunWispmark(folder, input.Arguments, "3");
    EXPECT_EQ(run.ExitCode, input.ExitCode) << run.Console;
    EXPECT_NE(run.Console.find(input.Message), std::string::npos) << run.Console;
    // A run that reports the failure but carries on to its normal end must not pass.
    EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos);
    if (input.DumpKept) {
      EXPECT_EQ(run.Dump, kOldDump);
    }
  }
}

// No old dump is prepared, so a Wispmark.txt found afterwards could only come from the refused
// run.
TEST(BadInput, RefusedSizeAllocatesNothing) {
  ScratchFolder folder;
  folder.Write("words.txt", kWords);
  const WispmarkRun run = RunWispmark(folder, {"alpha", "words.txt", "0"});
  EXPECT_EQ(run.Console.find("Allocating"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder.File("Wispmark.txt")));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the tested macro when it compiles with -fsanitize=address.
#define UNDER_ADDRESS_SANITIZER 1
#endif

TEST(BadInput, RefusedMasterBufferAllocation) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer needs far more address space than the limit";
#else
  ScratchFolder folder;
  Words(folder);
  // The size passes the range check, but almost 2 GiB cannot fit in the 1 GiB of address space
  // given as the last argument.
  const WispmarkRun run = RunWispmark(folder, {"alpha", "words.txt", "2097151"}, "2", 1ul << 30);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Console.find("Allocating Master-Buffer 2097151KB ... \nWispmark: Needed memory allocation denied!\n\n"),
            std::string::npos)
      << run.Console;
  // The old dump survives only if the buffer is allocated before Wispmark.txt is opened for
  // writing.
  EXPECT_EQ(run.Dump, kOldDump);
#endif
}

TEST(BadInput, PermissionsAreRespected) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads and writes every file";
  ScratchFolder folder;
  folder.Write("secret.txt", kWords);
  chmod(folder.File("secret.txt").c_str(), 0);
  WispmarkRun run = RunWispmark(folder, {"alpha", "secret.txt", "1"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Console.find("Wispmark: Can't open secret.txt file.\nWispmark: Permission denied.\n"),
            std::string::npos);
  // A folder where Wispmark.txt cannot be created.
  folder.Write("words.txt", kWords);
  // This must follow the writing of words.txt, which needs a writable folder. An existing
  // Wispmark.txt could still be opened here, so the check also relies on the first run having left
  // none.
  chmod(folder.Path().c_str(), 0555);
  run = RunWispmark(folder, {"alpha", "words.txt", "1"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Console.find("Wispmark: Can't open Wispmark.txt file.\nWispmark: Permission denied.\n"),
            std::string::npos);
}

// The file shrinks while it is read: the run stops instead of scanning stale bytes. Each 1 KB
// fill holds exactly 128 lines.
TEST(BadInput, FileThatShrinksDuringTheRunStopsIt) {
  ScratchFolder folder;
  folder.Write("t.txt", ShortLines(64 << 20));
  std::thread shrink([&] {
    // Once the dump shows the run is under way, cut the file: 1 KB fills leave it far from done.
    for (int wait = 0; wait < 2000; ++wait) {
      std::error_code error;
      // On failure file_size returns the largest value of its type, which is above 0, so the error
      // code has to be tested too while the dump does not exist yet.
      if (std::filesystem::file_size(folder.File("Wispmark.txt"), error) > 0 && !error) {
        std::filesystem::resize_file(folder.File("t.txt"), 1 << 20);
        return;
      }
      // 2000 waits of 5 ms bound the polling to about 10 seconds, so the join below cannot hang if
      // the dump never grows.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const WispmarkRun run = RunWispmark(folder, {"abc", "t.txt", "1"}, "2");
  // The thread uses the folder by reference and must end before the folder goes; destroying a
  // thread that was not joined would terminate the test program.
  shrink.join();
  EXPECT_EQ(run.ExitCode, 1) << run.Console.substr(0, 400);
  EXPECT_NE(run.Console.find("\nWispmark: Reading t.txt file delivered fewer bytes than its size promised"),
            std::string::npos);
  EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos);
  // Every fill that got its progress line was read whole, and its 128 lines were written before
  // the refusal: nothing found is lost.
  size_t progressLines = 0;
  for (size_t at = run.Console.find("bytes/clock\r"); at != std::string::npos;
       at = run.Console.find("bytes/clock\r", at + 1))
    ++progressLines;
  EXPECT_GT(progressLines, 0u);
  // 1024 bytes / 8 per line = 128 lines a fill, so 10 progress lines call for exactly 1280 dumped
  // lines.
  EXPECT_EQ(DumpLines(run.Dump), std::vector<std::string>(128 * progressLines, "abcdefg"));
}

// Inputs that look odd but are legal: the run completes.
struct OddInput {
  const char* Name;
  std::string Text;
  std::vector<std::string> Arguments;
  std::string Dump;
};

TEST(OddInput, RunsToTheEnd) {
  // The explicit length of 5 keeps the bytes behind the NUL, where a plain C string would end.
  const std::string binary = std::string("x\0y\xFFz", 5);
  // With an empty fuzzy string the distance is the line's length: "ab" and "x" are within 2, "abc"
  // is not, and the empty line is not dumped either. In the exact search an even buffer size adds
  // the string and the file name to each dumped line, hence the longer text expected for 64. In
  // the last row 21167 bytes and a carriage return make 21168, one too many.
  const OddInput inputs[] = {
      {"empty file", "", {"alpha", "t.txt", "1"}, ""},
      {"binary line with NUL and 0xFF is dumped whole",
       "a\n" + binary + "\n" + binary,
       {"y\xFF", "t.txt", "1"},
       binary + "\r\n" + binary + "\r\n"},
      {"no line feed at all, smaller than the buffer", "one two three", {"two", "t.txt", "1"}, "one two three\r\n"},
      {"string of 126 bytes, exact",
       Repeat('a', 130) + "\n",
       {Repeat('a', 126), "t.txt", "1"},
       Repeat('a', 130) + "\r\n"},
      {"string of 126 bytes, wildcards",
       Repeat('a', 125) + "\n",
       {"*" + Repeat('a', 125), "t.txt", "1"},
       Repeat('a', 125) + "\r\n"},
      {"string of 126 bytes, fuzzy",
       Repeat('a', 125) + "\n",
       {"1", Repeat('a', 126), "t.txt", "1"},
       Repeat('a', 125) + "\r\n"},
      {"empty string, fuzzy: lines no longer than the bound", "ab\nabc\n\nx\n", {"2", "", "t.txt", "1"}, "ab\r\nx\r\n"},
      {"exact line of 21167 bytes is dumped, 21168 passed over",
       "q" + Repeat('-', 21166) + "\nq" + Repeat('-', 21167) + "\n",
       {"q-", "t.txt", "64"},
       "[q-] q" + Repeat('-', 21166) + " /t.txt/\r\n"},
      {"carriage return counts toward the exact bound", "q" + Repeat('-', 21166) + "\r\n", {"q-", "t.txt", "63"}, ""},
  };
  for (const OddInput& input : inputs) {
    SCOPED_TRACE(input.Name);
    ScratchFolder folder;
    folder.Write("t.txt", input.Text);
    const WispmarkRun run = RunWispmark(folder, input.Arguments, "2");
    EXPECT_EQ(run.ExitCode, 0) << run.Console;
    EXPECT_NE(run.Console.find("Wispmark: Done.\n"), std::string::npos);
    // Comparing the whole dump also catches lines that should have been passed over.
    EXPECT_EQ(run.Dump, input.Dump);
  }
}

}  // namespace
