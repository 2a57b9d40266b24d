// A compressed file cut short while it is searched: the process must not die by SIGBUS on the
// mapped pages the file lost. For every format, at 1 and 15 threads, cut as the run starts and
// once it has dumped lines: exit code 1, the message of a regular file that shrinks, and a dump
// whose lines are the first lines of the whole file's dump.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/wispmark_runner.h"

namespace {

// Far more text than the decoders may queue ahead of the reader (some tens of MiB), so that a
// cut to half the compressed bytes lies ahead of them.
constexpr uint64_t kTextBytes = 96 << 20;

struct Moment {
  const char* Name;
  uint64_t DumpBytesBefore;  // the cut comes once the dump holds more bytes than this; -1: once it exists
};

const Moment kMoments[] = {{"as the run starts", UINT64_MAX}, {"once lines are dumped", 0}};

void CutWhenDue(const ScratchFolder& folder, const std::string& name, uint64_t keep, const Moment& moment) {
  for (int wait = 0; wait < 20'000; ++wait) {
    std::error_code error;
    const uint64_t dumped = std::filesystem::file_size(folder.File("Wispmark.txt"), error);
    if (!error && (moment.DumpBytesBefore == UINT64_MAX || dumped > moment.DumpBytesBefore)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::filesystem::resize_file(folder.File(name), keep);
}

TEST(CompressedShrink, ACutFileStopsAsAShrunkFileAfterWholeLines) {
  ScratchFolder folder;
  const std::string text = RandomWordLines(kTextBytes, 17, 5);
  folder.Write("text.txt", text);
  const std::vector<std::string> arguments = {"pump water", "text.txt", "63"};
  const WispmarkRun plain = RunWispmark(folder, arguments, "4");
  ASSERT_EQ(plain.ExitCode, 0) << plain.Console;
  const std::vector<std::string> whole = DumpLines(plain.Dump);
  ASSERT_GT(whole.size(), 1000u);
  for (const CompressionTool& tool : kCompressionTools) {
    const std::string compressed = CompressWith(folder, tool, text);
    const std::string name = std::string("text.txt") + tool.Suffix;
    for (const Moment& moment : kMoments)
      for (const char* threads : {"1", "15"}) {
        SCOPED_TRACE(std::string(tool.Name) + ", cut " + moment.Name + ", threads " + threads);
        folder.Write(name, compressed);
        std::filesystem::remove(folder.File("Wispmark.txt"));
        const pid_t child = StartWispmark(folder, {"pump water", name, "63"}, threads);
        CutWhenDue(folder, name, compressed.size() / 2, moment);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const WispmarkRun run = CollectWispmark(folder, status);
        EXPECT_EQ(run.ExitCode, 1) << run.Console.substr(run.Console.size() > 600 ? run.Console.size() - 600 : 0);
        EXPECT_TRUE(
            run.Console.ends_with("\nWispmark: Reading " + name +
                                  " file delivered fewer bytes than its size promised (changed or unreadable).\n"))
            << run.Console.substr(run.Console.size() > 600 ? run.Console.size() - 600 : 0);
        const std::vector<std::string> lines = DumpLines(run.Dump);
        ASSERT_LE(lines.size(), whole.size());
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), whole.begin()))
            << lines.size() << " dump lines are not the whole file's first ones";
      }
  }
}

}  // namespace
