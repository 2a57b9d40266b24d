// The whole program with its regular file read around the page cache, or streamed through it
// with the pages behind dropped, is the cached run byte for byte: the same dump and the same
// console (but the timings), over every regime, both dump forms, tiny and large fills and 1 to 16
// threads, on a text whose size is no multiple of a block and whose last line is unterminated;
// both against the shared model. The path is forced with WISPMARK_READ_PATH=direct, =streamed or
// =cached (read_path.h); that the direct run really went around the cache shows in the file's
// pages, which it leaves out of the cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "searcher/ring/direct_read.h"
#include "searcher/ring/read_path.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/reference/search_reference.h"

using namespace wispmark;

namespace {

std::string Words(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    const int length = static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k) text += "abcAB tion\n"[random() % (k + 1 == length ? 10 : 11)];
    text += random() % 7 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// The console with the figures of time and rate masked: they differ from run to run.
std::string WithoutTimings(const std::string& console) {
  static const std::regex timed("[0-9][0-9,]*( bytes/clock| KB/clock| xgrams/clock| percents| ticks)");
  static const std::regex clocks("clocks: [0-9,]+/[0-9,]+");
  return std::regex_replace(std::regex_replace(console, timed, "#$1"), clocks, "clocks: #");
}

WispmarkRun RunOnPath(const ScratchFolder& folder, const std::vector<std::string>& parameters,
                      const std::string& threads, const char* path) {
  return RunWispmark(folder, parameters, threads, 0, {std::string(kReadPathVariable) + "=" + path});
}

double ResidentShare(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  fstat(file, &status);
  const double share = SampledResidentShare(file, static_cast<uint64_t>(status.st_size), 256);
  close(file);
  return share;
}

void Evict(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fdatasync(file);
  posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
  close(file);
}

TEST(DirectPath, TheWholeProgramAsTheCachedRun) {
  ScratchFolder folder;
  const std::string text = Words(9'000'000, 7) + "ab tion unterminated";
  folder.Write("t.txt", text);
  // Exact and wildcards with odd and even sizes (the two dump forms), a string with a line feed,
  // and the fuzzy regime.
  const std::vector<std::vector<std::string>> searches = {{"ab", "t.txt", "1"},         {"ab", "t.txt", "7168"},
                                                          {"tion", "t.txt", "7169"},    {"*tion", "t.txt", "64"},
                                                          {"*a?B*", "t.txt", "3"},      {"b\r\nab", "t.txt", "2048"},
                                                          {"1", "abca", "t.txt", "16"}, {"1", "tion", "t.txt", "4095"}};
  for (const std::vector<std::string>& search : searches) {
    const ReferenceOutcome model = ReferenceSearch(text, search);
    for (const char* threads : {"1", "3", "16"}) {
      SCOPED_TRACE(search[search.size() - 3] + ", size " + search.back() + ", threads " + threads);
      const WispmarkRun cached = RunOnPath(folder, search, threads, "cached");
      EXPECT_EQ(cached.ExitCode, model.ExitCode) << cached.Console;
      EXPECT_TRUE(cached.Dump == model.Dump) << "the cached run's dump differs from the model";
      // Both ways of reading a cold file: around the cache, and streamed through it.
      for (const char* path : {"direct", "streamed"}) {
        SCOPED_TRACE(path);
        Evict(folder.File("t.txt"));
        const WispmarkRun cold = RunOnPath(folder, search, threads, path);
        EXPECT_EQ(cold.ExitCode, cached.ExitCode) << cold.Console;
        EXPECT_TRUE(cold.Dump == cached.Dump) << "the cold run's dump differs from the cached run's";
        EXPECT_TRUE(WithoutTimings(cold.Console) == WithoutTimings(cached.Console)) << "the consoles differ";
      }
    }
  }
}

// A direct run leaves the file's pages out of the cache, a cached run brings them in: the switch
// chose the path it names.
TEST(DirectPath, TheDirectRunGoesAroundTheCache) {
  ScratchFolder folder;
  folder.Write("t.txt", Words(4'000'000, 8));
  const int file = open(folder.File("t.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int direct = OpenDirect(file, nullptr);
  const bool refused = direct < 0;
  if (direct >= 0) close(direct);
  close(file);
  if (refused) GTEST_SKIP() << "this file system refuses O_DIRECT";
  Evict(folder.File("t.txt"));
  if (ResidentShare(folder.File("t.txt")) > 0.05) GTEST_SKIP() << "the kernel keeps the pages despite the advice";
  RunOnPath(folder, {"ab", "t.txt", "64"}, "4", "direct");
  EXPECT_LE(ResidentShare(folder.File("t.txt")), 0.05);
  RunOnPath(folder, {"ab", "t.txt", "64"}, "4", "cached");
  EXPECT_GE(ResidentShare(folder.File("t.txt")), 0.95);
}

}  // namespace
