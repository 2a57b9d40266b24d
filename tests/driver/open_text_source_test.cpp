// The front door in-process, as a program that opens one file after another calls it: every
// kind of textual file, with and without a share asked of it, against what the door must pick
// (the bytes its source delivers, read back through the source) or refuse. A refusal and a close
// leave no descriptor and no thread behind; a share of a stream or of a compressed file is refused
// before anything is read or started (no decoder thread, no call for the share, no wait for a
// FIFO's writer); a socket shared with its owner keeps the owner's flags.
#include "searcher/driver/open_text_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/wispmark_runner.h"

namespace {

using namespace wispmark;

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A block device, which is neither a file nor a stream; empty where none can be opened.
std::string SomeBlockDevice() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    struct stat device;
    if (stat(entry.path().c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) continue;
    const int file = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    close(file);
    return entry.path();
  }
  return "";
}

int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Everything the source delivers, read as the ring reads: at offsets for a random-access source,
// in order for the others, until it delivers less than asked.
std::string ReadWhole(const TextSource& source) {
  std::string bytes;
  std::vector<uint8_t> block(4096);
  for (;;) {
    const uint64_t want = source.Order == SourceOrder::RandomAccess
                              ? std::min<uint64_t>(block.size(), source.KnownSize - bytes.size())
                              : block.size();
    if (want == 0) break;
    const SourceRead read = source.Read(source.Context, block.data(), want, bytes.size());
    EXPECT_EQ(read.Error, 0);
    bytes.append(reinterpret_cast<const char*>(block.data()), read.Bytes);
    if (read.Bytes < want || read.Error != 0) break;
  }
  return bytes;
}

// The share asked of a regular file: bytes [7, 7 + 100); counts its calls and checks its file.
struct ShareSeen {
  int Calls = 0;
  uint64_t FileSize = 0;
  bool SameFile = false;
  std::string Path;
};

ByteShare FindTestShare(void* context, int file, uint64_t fileSize) {
  auto& seen = *static_cast<ShareSeen*>(context);
  ++seen.Calls;
  seen.FileSize = fileSize;
  struct stat opened, named;
  seen.SameFile = fstat(file, &opened) == 0 && stat(seen.Path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
                  opened.st_ino == named.st_ino;
  return {7, 100};
}

struct Expected {
  SourceProblem Problem;
  int Error;
  SourceKind Kind;    // when not refused
  std::string Bytes;  // what the source delivers, when not refused
  std::string Detail;
};

struct Case {
  std::string Name;
  std::string Path;  // as the program is given it
  bool Shared;       // a share is asked of it
  Expected Outcome;
};

class OpenTextSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sanitizer starts a thread of its own with the first thread a process starts: before the counts.
    std::thread([] {}).join();
    Text = RandomWordLines(300'000, 17, 9);
    Folder.Write("text.txt", Text);
    for (const CompressionTool& tool : kCompressionTools)
      Folder.Write(std::string("text.txt") + tool.Suffix, CompressWith(Folder, tool, Text));
    mkdir(Folder.File("folder").c_str(), 0700);
    mkfifo(Folder.File("fifo").c_str(), 0600);
    std::filesystem::create_hard_link(Folder.File("text.txt"), Folder.File("dump.txt"));
    mkfifo(Folder.File("fifo-dump").c_str(), 0600);
  }

  // Opens the case's file, checks the outcome, closes; nothing may stay open or running.
  void Check(const Case& test, const char* dumpName) {
    SCOPED_TRACE(test.Name);
    const int descriptors = OpenDescriptors();
    const int threads = Threads();
    ShareSeen seen;
    seen.Path = test.Path;
    const ShareFinder finder{FindTestShare, &seen};
    const std::atomic<int> interrupt{0};
    const SourceRequest request{test.Path.c_str(), dumpName, 3, &interrupt, test.Shared ? &finder : nullptr};
    OpenedText text;
    const SourceRefusal refusal = OpenTextSource(request, text);
    const Expected& expected = test.Outcome;
    EXPECT_EQ(static_cast<int>(refusal.Problem), static_cast<int>(expected.Problem));
    EXPECT_EQ(refusal.Error, expected.Error);
    if (refusal.Problem != SourceProblem::None) {
      EXPECT_EQ(std::string(refusal.Detail), expected.Detail);
      EXPECT_EQ(text.File, -1);
      EXPECT_EQ(seen.Calls, 0) << "a share was looked for in what is refused";
      EXPECT_LE(OpenDescriptors(), descriptors) << "a refusal left a descriptor open";
      EXPECT_LE(Threads(), threads) << "a refusal left threads running";
      return;
    }
    EXPECT_EQ(static_cast<int>(text.Kind), static_cast<int>(expected.Kind));
    EXPECT_EQ(ReadWhole(text.Source) == expected.Bytes, true) << "the source's bytes differ";
    if (test.Shared) {
      EXPECT_EQ(seen.Calls, 1);
      EXPECT_TRUE(seen.SameFile);
      EXPECT_EQ(seen.FileSize, Text.size());
    }
    if (text.Kind == SourceKind::Compressed) {
      EXPECT_EQ(std::string(text.Format->Name), expected.Detail);
    }
    CloseTextSource(text);
    CloseTextSource(text);  // twice: safe on a record that holds nothing
    EXPECT_LE(OpenDescriptors(), descriptors) << "the close left a descriptor open";
    EXPECT_LE(Threads(), threads) << "the close left decoders running";
  }

  ScratchFolder Folder;
  std::string Text;
};

TEST_F(OpenTextSourceTest, EveryKindOfFileWithAndWithoutAShare) {
  const std::string text = Folder.File("text.txt");
  std::vector<Case> cases = {
      {"regular file", text, false, {SourceProblem::None, 0, SourceKind::RegularFile, Text, ""}},
      {"share of a regular file", text, true, {SourceProblem::None, 0, SourceKind::ByteRange, Text.substr(7, 100), ""}},
      {"character device", "/dev/null", false, {SourceProblem::None, 0, SourceKind::Stream, "", ""}},
      {"share of a character device", "/dev/null", true, {SourceProblem::StreamNotShared, 0, {}, "", ""}},
      // Refused by its name: opened, it would wait for a writer that never comes.
      {"share of a FIFO", Folder.File("fifo"), true, {SourceProblem::StreamNotShared, 0, {}, "", ""}},
      {"folder", Folder.File("folder"), false, {SourceProblem::CannotOpen, EISDIR, {}, "", ""}},
      {"missing file", Folder.File("missing"), true, {SourceProblem::CannotOpen, ENOENT, {}, "", ""}},
      {"block device", SomeBlockDevice(), false, {SourceProblem::NotFileOrStream, 0, {}, "", ""}},
      {"the dump under another name", text, false, {SourceProblem::TextIsTheDump, 0, {}, "", Folder.File("dump.txt")}},
  };
  for (const CompressionTool& tool : kCompressionTools) {
    const std::string path = text + tool.Suffix;
    cases.push_back(
        {std::string(tool.Name), path, false, {SourceProblem::None, 0, SourceKind::Compressed, Text, tool.Name}});
    cases.push_back(
        {std::string("share of ") + tool.Name, path, true, {SourceProblem::CompressedShared, 0, {}, "", tool.Name}});
  }
  for (const Case& test : cases) {
    if (test.Path.empty()) continue;  // no block device here
    const bool dumpCase = test.Name == "the dump under another name";
    Check(test, dumpCase ? Folder.File("dump.txt").c_str() : Folder.File("Wispmark.txt").c_str());
  }
  // A FIFO that is the dump: refused by its name, without waiting for a writer.
  Check({"FIFO that is the dump",
         Folder.File("fifo-dump"),
         false,
         {SourceProblem::TextIsTheDump, 0, {}, "", Folder.File("fifo-dump")}},
        Folder.File("fifo-dump").c_str());
}

// A pipe and a socket named by the descriptor that holds them, as /dev/stdin names standard
// input: read in order to their end. The socket is shared with its owner, whose flags stay.
TEST_F(OpenTextSourceTest, StreamsNamedByTheirDescriptor) {
  for (const bool socket : {false, true}) {
    for (const bool nonBlocking : {false, true}) {
      SCOPED_TRACE(std::string(socket ? "socket" : "pipe") + (nonBlocking ? ", non-blocking" : ", blocking"));
      int ends[2];
      ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
      if (nonBlocking) fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
      const int flags = fcntl(ends[0], F_GETFL);
      const std::string bytes = Text.substr(0, 50'000);
      std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 5000) {
          if (write(ends[1], bytes.data() + at, std::min<size_t>(5000, bytes.size() - at)) <= 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(ends[1]);
      });
      Check({"descriptor",
             "/dev/fd/" + std::to_string(ends[0]),
             false,
             {SourceProblem::None, 0, SourceKind::Stream, bytes, ""}},
            nullptr);
      writer.join();
      EXPECT_EQ(fcntl(ends[0], F_GETFL), flags);
      close(ends[0]);
    }
  }
}

// A compressed stream is decoded: its source delivers the text, and the close leaves no decoder.
TEST_F(OpenTextSourceTest, CompressedStreamsAreTheirText) {
  for (const CompressionTool& tool : kCompressionTools) {
    const std::string compressed = ReadWholeFile(Folder.File(std::string("text.txt") + tool.Suffix));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([&] {
      for (size_t at = 0; at < compressed.size(); at += 7000)
        if (write(ends[1], compressed.data() + at, std::min<size_t>(7000, compressed.size() - at)) <= 0) break;
      close(ends[1]);
    });
    Check({std::string(tool.Name) + " through a pipe",
           "/dev/fd/" + std::to_string(ends[0]),
           false,
           {SourceProblem::None, 0, SourceKind::Stream, Text, ""}},
          nullptr);
    writer.join();
    close(ends[0]);
  }
}

// Closed while its feeder waits for a writer that keeps the stream open and says nothing more:
// the close returns, and no thread is left.
TEST_F(OpenTextSourceTest, ACompressedStreamClosedWhileItsWriterIsSilent) {
  for (const CompressionTool& tool : kCompressionTools) {
    SCOPED_TRACE(tool.Name);
    const std::string compressed = ReadWholeFile(Folder.File(std::string("text.txt") + tool.Suffix));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int threads = Threads();
    ASSERT_EQ(write(ends[1], compressed.data(), compressed.size() / 2), static_cast<ssize_t>(compressed.size() / 2));
    const std::atomic<int> interrupt{0};
    const std::string path = "/dev/fd/" + std::to_string(ends[0]);
    const SourceRequest request{path.c_str(), nullptr, 3, &interrupt, nullptr};
    OpenedText text;
    ASSERT_EQ(static_cast<int>(OpenTextSource(request, text).Problem), static_cast<int>(SourceProblem::None));
    std::vector<uint8_t> some(1000);
    const SourceRead read = text.Source.Read(text.Source.Context, some.data(), some.size(), 0);
    EXPECT_EQ(read.Bytes, some.size());
    EXPECT_TRUE(std::equal(some.begin(), some.end(), Text.begin()));
    CloseTextSource(text);
    EXPECT_LE(Threads(), threads) << "the close left decoders running";
    close(ends[1]);
    close(ends[0]);
  }
}

}  // namespace
