// A file of about 4.3 GiB, built from the bundled word list, with marked lines placed after the
// 4 GiB offset (one of them straddling a fill boundary) and an unterminated last line; searched
// in all three regimes. Labelled slow: it writes the file, runs, and removes it.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/driver/console_checks.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/reference/text_reference.h"
#include "tests/support/shell_commands.h"

namespace {

constexpr uint64_t kFourGiB = uint64_t{4} << 30;
constexpr uint64_t kTargetSize = kFourGiB + (uint64_t{3} << 28);  // about 4.3 GiB (4.75 GB)
constexpr int kKilobytes = 7169;                                  // odd: bare dump lines
constexpr uint64_t kFillBytes = uint64_t{kKilobytes} * 1024;

const std::string kAfter = "QQMARKERQQ placed after the 4 GiB offset";
const std::string kStraddling = "QQMARKERQQ straddling a fill boundary beyond 4 GiB";
const std::string kClose = "QQMARKERQZ";  // one substitution away from the fuzzy string
const std::string kUnterminated = "QQMARKERQQ";

std::vector<std::string> BundledWords() {
  return CommandOutputLines("gzip -dc " SAMPLES_FOLDER "/english-words.txt.gz");
}

struct HugeFile {
  uint64_t Size = 0;
  uint64_t Lines = 0;         // the unterminated last one too: a line in every regime
  uint64_t FuzzyChecked = 0;  // lines within 1 of the fuzzy string's length
  int FullFills = 0;
  bool Straddled = false;
};

// Writes the file line by line and follows the fills the searcher will make: a fill ends at its
// last line feed, and the line that crosses its end starts the next fill.
HugeFile WriteHugeFile(const std::string& path, const std::vector<std::string>& words) {
  HugeFile file;
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buffer(1 << 22);
  out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  std::vector<uint64_t> fillStarts{0};
  uint64_t fillEnd = kFillBytes;
  bool afterPlaced = false, closePlaced = false;
  auto put = [&](const std::string& line) {
    const uint64_t length = line.size() + 1;
    if (file.Size == fillEnd) {
      fillStarts.push_back(file.Size);
      fillEnd = file.Size + kFillBytes;
    } else if (file.Size < fillEnd && file.Size + length > fillEnd) {
      if (line == kStraddling) file.Straddled = true;
      fillStarts.push_back(file.Size);
      fillEnd = file.Size + kFillBytes;
    }
    out << line << '\n';
    file.Size += length;
    ++file.Lines;
    if (line.size() + 1 >= kUnterminated.size() && line.size() <= kUnterminated.size() + 1) ++file.FuzzyChecked;
  };
  while (file.Size < kTargetSize) {
    for (const std::string& word : words) {
      put(word);
      if (file.Size > kFourGiB + (1 << 20) && !afterPlaced) {
        put(kAfter);
        afterPlaced = true;
      }
      // Place it where the current fill's end falls inside it.
      if (file.Size > kFourGiB + (uint64_t{64} << 20) && !file.Straddled && fillEnd > file.Size &&
          fillEnd - file.Size < kStraddling.size() / 2)
        put(kStraddling);
      if (file.Size > kFourGiB + (uint64_t{128} << 20) && !closePlaced) {
        put(kClose);
        closePlaced = true;
      }
    }
  }
  out << kUnterminated;
  file.Size += kUnterminated.size();
  ++file.Lines;
  ++file.FuzzyChecked;
  for (uint64_t start : fillStarts) file.FullFills += file.Size - start >= kFillBytes;
  return file;
}

TEST(BeyondFourGiB, AllThreeRegimesFindTheMarkedLines) {
  ScratchFolder folder;
  struct statvfs disk;
  ASSERT_EQ(statvfs(folder.Path().c_str(), &disk), 0);
  const uint64_t freeBytes = uint64_t{disk.f_bavail} * disk.f_frsize;
  if (freeBytes < kTargetSize + (uint64_t{1} << 30))
    GTEST_SKIP() << "needs " << (kTargetSize >> 20) + 1024 << " MiB free in " << folder.Path() << ", has "
                 << (freeBytes >> 20) << " MiB";
  const std::vector<std::string> words = BundledWords();
  ASSERT_GT(words.size(), 600000u);
  const HugeFile file = WriteHugeFile(folder.File("huge.txt"), words);
  ASSERT_TRUE(file.Straddled);
  ASSERT_GT(file.Size, kFourGiB + (uint64_t{256} << 20));

  const WispmarkRun exact = RunWispmark(folder, {"QQMARKER", "huge.txt", std::to_string(kKilobytes)});
  ASSERT_EQ(exact.ExitCode, 0) << exact.Console;
  ExpectConsoleHead(exact.Console, "", kKilobytes, file.FullFills);
  EXPECT_NE(exact.Console.find("Wispmark: Dumped xgrams: 4\n"), std::string::npos) << exact.Console;
  EXPECT_EQ(exact.Dump, kAfter + "\r\n" + kStraddling + "\r\n" + kClose + "\r\n" + kUnterminated + "\r\n");
  ExpectReadTimesWithinTotal(exact.Console);

  // The largest buffer: two full fills of 2 GiB, where the split's sums pass 2^31.
  const WispmarkRun largest = RunWispmark(folder, {"QQMARKER", "huge.txt", "2097151"});
  ASSERT_EQ(largest.ExitCode, 0) << largest.Console;
  EXPECT_EQ(largest.Dump, exact.Dump);
  ExpectReadTimesWithinTotal(largest.Console);

  const WispmarkRun wildcards = RunWispmark(folder, {"qqmarker*", "huge.txt", std::to_string(kKilobytes)});
  ASSERT_EQ(wildcards.ExitCode, 0) << wildcards.Console;
  EXPECT_NE(wildcards.Console.find("Wispmark: Total/Checked/Dumped xgrams: " + ReferenceGrouped(file.Lines) + "/" +
                                   ReferenceGrouped(file.Lines) + "/4\n"),
            std::string::npos)
      << wildcards.Console;
  EXPECT_EQ(wildcards.Dump, exact.Dump);

  const WispmarkRun fuzzy = RunWispmark(folder, {"1", "QQMARKERQQ", "huge.txt", std::to_string(kKilobytes)});
  ASSERT_EQ(fuzzy.ExitCode, 0) << fuzzy.Console;
  EXPECT_NE(fuzzy.Console.find("Wispmark: Total/Checked/Dumped xgrams: " + ReferenceGrouped(file.Lines) + "/" +
                               ReferenceGrouped(file.FuzzyChecked) + "/2\n"),
            std::string::npos)
      << fuzzy.Console;
  EXPECT_EQ(fuzzy.Dump, kClose + "\r\n" + kUnterminated + "\r\n");
}

}  // namespace
