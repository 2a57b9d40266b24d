// The streamed source against the file's bytes: a whole pass in slices that a team hands out in
// order (as the ring does), every byte exact and the file's pages gone from the cache behind it;
// seeded random offsets and lengths from several threads, across the drop stretches and up to the
// unaligned end; a file that shrinks under its promised size says Shrank. Then the cold probe:
// the choice from the times, the probe's own clock readings by a fake clock, a file too small to
// probe, and the forced paths that skip it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "searcher/ring/cold_probe.h"
#include "searcher/ring/direct_read.h"
#include "searcher/ring/streamed_read.h"
#include "tests/driver/wispmark_runner.h"

using namespace wispmark;

namespace {

constexpr uint64_t kSlice = 256 << 10;
// Past the drop's reach behind, over several stretches, with an unaligned end.
constexpr uint64_t kFileBytes = kDropBehindBytes + 3 * kDropStrideBytes + 1237;

// Bytes that differ from one 8-byte word to the next, so that a piece from the wrong offset shows.
std::string PatternBytes(uint64_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed;
  for (uint64_t at = 0; at < size; at += 8) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::memcpy(bytes.data() + at, &state, std::min<uint64_t>(8, size - at));
  }
  return bytes;
}

// The file written and opened once for the whole suite: it is large.
class Streamed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Folder = new ScratchFolder;
    Bytes = new std::string(PatternBytes(kFileBytes, 7));
    Folder->Write("big.bin", *Bytes);
  }
  static void TearDownTestSuite() {
    delete Folder;
    delete Bytes;
  }
  void SetUp() override { File = open(Folder->File("big.bin").c_str(), O_RDONLY | O_CLOEXEC); }
  void TearDown() override { close(File); }
  static inline ScratchFolder* Folder = nullptr;
  static inline std::string* Bytes = nullptr;
  int File = -1;
};

// The share of the file's pages in the cache, counted over all of them.
double ResidentShare(int file, uint64_t size) {
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
  if (mapped == MAP_FAILED) return -1;
  const uint64_t pages = (size + 4095) / 4096;
  std::vector<unsigned char> states(pages);
  const int done = mincore(mapped, size, states.data());
  munmap(mapped, size);
  if (done != 0) return -1;
  return static_cast<double>(std::count_if(states.begin(), states.end(), [](unsigned char s) { return s & 1; })) /
         static_cast<double>(pages);
}

// Whether this file system drops a clean file's pages on advice (tmpfs keeps them: they are the file).
bool DropsOnAdvice(int file, uint64_t size) {
  fdatasync(file);
  DropPages(file, 0, size);
  return ResidentShare(file, size) < 0.01;
}

TEST_F(Streamed, AWholePassInTheRingsOrderIsExactAndLeavesTheCache) {
  const bool drops = DropsOnAdvice(File, kFileBytes);
  const StreamedFile streamed{File, kFileBytes};
  AdviseStreamed(streamed);
  const TextSource source = StreamedFileSource(&streamed);
  std::atomic<uint64_t> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> team;
  for (int t = 0; t < 8; ++t)
    team.emplace_back([&] {
      std::vector<uint8_t> own(kSlice);
      for (uint64_t at; (at = next.fetch_add(kSlice)) < kFileBytes;) {
        const uint64_t length = std::min(kSlice, kFileBytes - at);
        const SourceRead read = source.Read(source.Context, own.data(), length, at);
        if (read.End != TextEnd::More || read.Bytes != length ||
            std::memcmp(own.data(), Bytes->data() + at, length) != 0)
          wrong.fetch_add(1);
      }
    });
  for (std::thread& thread : team) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  if (!drops) GTEST_SKIP() << "this file system keeps a file's pages on advice";
  EXPECT_LT(ResidentShare(File, kFileBytes), 0.02) << "the pass left the file in the cache";
}

TEST_F(Streamed, RandomReadsFromSeveralThreadsAreExact) {
  const StreamedFile streamed{File, kFileBytes};
  const TextSource source = StreamedFileSource(&streamed);
  std::atomic<int> wrong{0};
  std::vector<std::thread> team;
  for (uint32_t t = 0; t < 6; ++t)
    team.emplace_back([&, t] {
      std::mt19937_64 random(100 + t);
      std::vector<uint8_t> into(3 * kDropStrideBytes / 2);
      for (int k = 0; k < 40; ++k) {
        // Lengths from none to over a stretch; a quarter of the reads run to the file's end.
        const uint64_t length = k % 5 == 0 ? random() % 9 : random() % into.size();
        const uint64_t offset =
            k % 4 == 0 ? kFileBytes - std::min(length, kFileBytes) : random() % (kFileBytes - length);
        const SourceRead read = source.Read(source.Context, into.data(), length, offset);
        if (read.End != TextEnd::More || read.Bytes != length ||
            std::memcmp(into.data(), Bytes->data() + offset, length) != 0)
          wrong.fetch_add(1);
      }
    });
  for (std::thread& thread : team) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(StreamedShrunk, AFileThatEndsBeforeItsPromiseSaysShrank) {
  ScratchFolder folder;
  const std::string bytes = PatternBytes(3 * kSlice + 77, 9);
  folder.Write("f.bin", bytes);
  const int file = open(folder.File("f.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const StreamedFile streamed{file, bytes.size()};
  const TextSource source = StreamedFileSource(&streamed);
  const uint64_t kept = 2 * kSlice + 5;
  ASSERT_EQ(ftruncate(file, static_cast<off_t>(kept)), 0);
  std::vector<uint8_t> into(kSlice);
  const SourceRead read = source.Read(source.Context, into.data(), kSlice, 2 * kSlice);
  EXPECT_EQ(read.End, TextEnd::Shrank);
  EXPECT_EQ(read.Bytes, 5u);
  EXPECT_EQ(std::memcmp(into.data(), bytes.data() + 2 * kSlice, 5), 0);
  EXPECT_EQ(source.Read(source.Context, into.data(), kSlice, 0).End, TextEnd::More);
  close(file);
}

TEST(ColdProbe, TheChoiceFromTheTimes) {
  struct Case {
    double Direct, Streamed;
    ReadPath Expected;
  };
  const Case cases[] = {
      {1.0, 2.0, ReadPath::Direct},                          // direct twice as fast
      {2.0, 1.0, ReadPath::Streamed},                        // streamed twice as fast
      {1.0, 1.0, ReadPath::Streamed},                        // a tie
      {1.0, 1.0 + kDirectMargin * 0.9, ReadPath::Streamed},  // direct faster, within the margin
      {1.0, 1.0 + kDirectMargin * 1.1, ReadPath::Direct},    // direct faster, beyond it
  };
  for (const Case& c : cases) EXPECT_EQ(PathFromProbe(ProbeTimes{c.Direct, c.Streamed}), c.Expected);
}

// A clock that says 10, 11.5, 12, 12.5, 14 over the probe's phases (direct, streamed, streamed,
// direct): the direct way took 3 s, the streamed way 1 s.
int gTicks = 0;
double FakeClock() {
  static constexpr double kReadings[] = {10, 11.5, 12, 12.5, 14};
  return kReadings[std::min(gTicks++, 4)];
}

TEST_F(Streamed, TheProbeTimesEachWayByItsClockAndReadsEveryPiece) {
  const int direct = OpenDirect(File, Folder->File("big.bin").c_str());
  if (direct < 0 && errno == EINVAL) GTEST_SKIP() << "this file system refuses O_DIRECT";
  ASSERT_GE(direct, 0);
  gTicks = 0;
  ProbeTimes times;
  EXPECT_TRUE(ProbeColdFile(File, direct, kFileBytes, FakeClock, times));
  EXPECT_EQ(gTicks, 5);
  EXPECT_EQ(times.DirectSeconds, 3);
  EXPECT_EQ(times.StreamedSeconds, 1);
  EXPECT_EQ(PathFromProbe(times), ReadPath::Streamed);
  // Too small for two stretches well apart: no probe, no clock read.
  gTicks = 0;
  EXPECT_FALSE(ProbeColdFile(File, direct, 2 * kProbeStretchBytes, FakeClock, times));
  EXPECT_EQ(gTicks, 0);
  // The forced paths need no probe; "cached" is not a cold path, so the probe decides.
  setenv(kReadPathVariable, "direct", 1);
  EXPECT_EQ(ChooseColdPath(File, direct, kFileBytes), ReadPath::Direct);
  setenv(kReadPathVariable, "streamed", 1);
  EXPECT_EQ(ChooseColdPath(File, direct, kFileBytes), ReadPath::Streamed);
  unsetenv(kReadPathVariable);
  const ReadPath chosen = ChooseColdPath(File, direct, kFileBytes);
  EXPECT_TRUE(chosen == ReadPath::Direct || chosen == ReadPath::Streamed);
  close(direct);
}

}  // namespace
