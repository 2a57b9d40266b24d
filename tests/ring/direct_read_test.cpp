// The O_DIRECT source against the file's bytes and against the cached pread source: edge cases
// at the file's unaligned end, at block boundaries, with destinations in and out of step with
// the file; seeded random reads from several threads at once (each with its own bounce buffer);
// a file that shrinks under a promised size; no byte written outside the destination. Then the
// choice of path: the sampled resident share against what the cache holds, and each rule.
//
// The path is forced for the whole-program tests by WISPMARK_READ_PATH (read_path.h); these tests
// unset it where they look at the automatic choice.
#include "searcher/ring/direct_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "searcher/ring/read_path.h"
#include "tests/driver/wispmark_runner.h"

using namespace wispmark;

namespace {

// A file whose size is not a multiple of the block, with both descriptors open; skips where the
// file system here refuses O_DIRECT.
struct TwoDescriptors {
  explicit TwoDescriptors(const ScratchFolder& folder, const std::string& bytes) : Path(folder.File("f.bin")) {
    folder.Write("f.bin", bytes);
    Cached = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    Direct = OpenDirect(Cached, Path.c_str());
    Refused = Direct < 0 && errno == EINVAL;
  }
  ~TwoDescriptors() {
    if (Direct >= 0) close(Direct);
    if (Cached >= 0) close(Cached);
  }
  TwoDescriptors(const TwoDescriptors&) = delete;
  TwoDescriptors& operator=(const TwoDescriptors&) = delete;
  std::string Path;
  int Cached = -1;
  int Direct = -1;
  bool Refused = false;
};

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

constexpr uint8_t kUntouched = 0xA5;
constexpr size_t kGuard = 3 * kDirectAlignment;

// A destination `shift` bytes past a block boundary, with guard bytes on both sides.
struct GuardedDestination {
  explicit GuardedDestination(uint64_t length, uint64_t shift)
      : Bytes(static_cast<size_t>(kGuard + shift + length + kGuard + kDirectAlignment)), Shift(shift) {
    std::fill(Bytes.begin(), Bytes.end(), kUntouched);
  }
  uint8_t* Start() {
    const auto base = reinterpret_cast<uintptr_t>(Bytes.data());
    const uintptr_t aligned = (base + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    return Bytes.data() + (aligned - base) + kGuard + Shift;
  }
  // No byte outside [Start, Start + length) was written.
  bool GuardsIntact(uint64_t length) {
    const uint8_t* start = Start();
    for (const uint8_t* at = Bytes.data(); at < start; ++at)
      if (*at != kUntouched) return false;
    for (const uint8_t* at = start + length; at < Bytes.data() + Bytes.size(); ++at)
      if (*at != kUntouched) return false;
    return true;
  }
  std::vector<uint8_t> Bytes;
  uint64_t Shift;
};

// One read through `source` into a guarded destination, checked against `expected` (the file's
// bytes from `offset`, as many as there are) and against the outcome that `end` names.
void ExpectRead(const TextSource& source, const std::string& file, uint64_t offset, uint64_t length, uint64_t shift,
                TextEnd end) {
  SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length) + ", shift " +
               std::to_string(shift));
  GuardedDestination destination(length, shift);
  const SourceRead read = source.Read(source.Context, destination.Start(), length, offset);
  const uint64_t present = offset < file.size() ? std::min<uint64_t>(length, file.size() - offset) : 0;
  EXPECT_EQ(read.End, end);
  EXPECT_EQ(read.Bytes, end == TextEnd::More ? length : present);
  EXPECT_EQ(read.Error, 0);
  EXPECT_EQ(std::memcmp(destination.Start(), file.data() + std::min<uint64_t>(offset, file.size()), read.Bytes), 0);
  // A short read may leave anything behind the delivered bytes (the device writes the whole
  // block that holds the file's end), but never a byte outside the destination.
  EXPECT_TRUE(destination.GuardsIntact(length)) << "a byte outside the destination was written";
}

constexpr uint64_t kBlock = kDirectAlignment;

TEST(DirectRead, EdgesOfBlocksAndOfTheFile) {
  ScratchFolder folder;
  const uint64_t size = 5 * kBounceBytes / 2 + 1237;
  const std::string file = RandomBytes(size, 1);
  TwoDescriptors descriptors(folder, file);
  if (descriptors.Refused) GTEST_SKIP() << "this file system refuses O_DIRECT";
  ASSERT_GE(descriptors.Direct, 0) << std::strerror(errno);
  const DirectFile direct{descriptors.Direct, descriptors.Cached, size};
  const TextSource source = DirectFileSource(&direct);
  struct Case {
    uint64_t Offset, Length, Shift;
  };
  const uint64_t tail = size % kBlock;
  const Case cases[] = {
      {0, size, 0},                                     // the whole file, in step
      {0, size, 1},                                     // the whole file, out of step: all through the bounce buffer
      {0, kBlock, 0},                                   // one block, straight in
      {0, kBlock - 1, 0},                               // less than a block
      {1, kBlock - 1, 1},                               // a head only, in step
      {1, kBlock - 1, 0},                               // out of step
      {kBlock - 1, 2, kBlock - 1},                      // across one boundary
      {kBlock - 1, 3 * kBlock, kBlock - 1},             // head, middle, tail
      {100, kBounceBytes + 5000, 100},                  // a middle longer than the bounce buffer
      {100, kBounceBytes + 5000, 99},                   // out of step, over several bounce reads
      {size - tail, tail, 0},                           // the file's unaligned tail alone
      {size - tail - 1, tail + 1, kBlock - 1},          // and the byte before it
      {size - 1, 1, 0},                                 // the last byte
      {size - 3 * kBlock - 17, 3 * kBlock + 17, 4079},  // up to the end, in step
      {size - 3 * kBlock - 17, 3 * kBlock + 17, 0},     // up to the end, out of step
      {size - kBounceBytes - 9, kBounceBytes + 9, 12},  // a bounce read that meets the end
      {size / 2, 0, 0},                                 // nothing asked
  };
  for (const Case& c : cases) ExpectRead(source, file, c.Offset, c.Length, c.Shift, TextEnd::More);
}

// Seeded random reads, half of them in step, from several threads at once, against the file and
// against the cached source's answer for the same read.
TEST(DirectRead, RandomReadsFromSeveralThreadsAsTheCachedSource) {
  ScratchFolder folder;
  const uint64_t size = 3 * kBounceBytes + 777;
  const std::string file = RandomBytes(size, 2);
  TwoDescriptors descriptors(folder, file);
  if (descriptors.Refused) GTEST_SKIP() << "this file system refuses O_DIRECT";
  ASSERT_GE(descriptors.Direct, 0) << std::strerror(errno);
  const DirectFile direct{descriptors.Direct, descriptors.Cached, size};
  const TextSource source = DirectFileSource(&direct);
  const int cached = descriptors.Cached;
  const TextSource plain = RegularFileSource(&cached, size);
  std::vector<std::thread> readers;
  for (uint32_t seed = 0; seed < 4; ++seed) {
    readers.emplace_back([&, seed] {
      std::mt19937_64 random(seed);
      for (int k = 0; k < 300; ++k) {
        const uint64_t offset = random() % 3 == 0 ? random() % (size / kBlock) * kBlock : random() % size;
        const uint64_t most = size - offset;
        // Short reads near blocks, and long ones over several bounce buffers.
        const uint64_t length =
            random() % 2 == 0 ? random() % std::min<uint64_t>(most + 1, 3 * kBlock) : random() % (most + 1);
        const uint64_t shift = random() % 2 == 0 ? offset % kBlock : random() % kBlock;
        ExpectRead(source, file, offset, length, shift, TextEnd::More);
        GuardedDestination theirs(length, shift);
        const SourceRead their = plain.Read(plain.Context, theirs.Start(), length, offset);
        EXPECT_EQ(their.End, TextEnd::More);
        EXPECT_EQ(std::memcmp(theirs.Start(), file.data() + offset, their.Bytes), 0);
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
}

// The file shrinks after its size was promised: every read that reaches the new end says Shrank,
// with exactly the bytes still there, as the cached source says.
TEST(DirectRead, AFileThatShrinksSaysShrank) {
  const uint64_t size = 2 * kBounceBytes + 3000;
  const std::string file = RandomBytes(size, 3);
  for (const uint64_t left : {uint64_t{0}, kBlock, 5 * kBlock + 1, kBounceBytes - 1, size - 1}) {
    SCOPED_TRACE("shrunk to " + std::to_string(left));
    ScratchFolder folder;
    TwoDescriptors descriptors(folder, file);
    if (descriptors.Refused) GTEST_SKIP() << "this file system refuses O_DIRECT";
    ASSERT_GE(descriptors.Direct, 0) << std::strerror(errno);
    ASSERT_EQ(truncate(descriptors.Path.c_str(), static_cast<off_t>(left)), 0);
    const std::string kept = file.substr(0, left);
    const DirectFile direct{descriptors.Direct, descriptors.Cached, size};
    const TextSource source = DirectFileSource(&direct);
    const int cached = descriptors.Cached;
    const TextSource plain = RegularFileSource(&cached, size);
    struct Case {
      uint64_t Offset, Length, Shift;
    };
    const Case cases[] = {{0, size, 0},
                          {0, size, 5},
                          {left / 2, size - left / 2, left / 2 % kBlock},
                          {left, size - left, 0},
                          {size - 10, 10, 3}};
    for (const Case& c : cases) {
      const bool reachesTheEnd = c.Offset + c.Length > left;
      ExpectRead(source, kept, c.Offset, c.Length, c.Shift, reachesTheEnd ? TextEnd::Shrank : TextEnd::More);
      GuardedDestination theirs(c.Length, c.Shift);
      const SourceRead their = plain.Read(plain.Context, theirs.Start(), c.Length, c.Offset);
      EXPECT_EQ(their.End, reachesTheEnd ? TextEnd::Shrank : TextEnd::More);
      EXPECT_EQ(their.Bytes, c.Offset < left ? std::min(c.Length, left - c.Offset) : 0);
    }
  }
}

// Without a direct descriptor every read is the cached one, exact all the same.
TEST(DirectRead, WithoutADirectDescriptorTheCachedRead) {
  ScratchFolder folder;
  const uint64_t size = 70000;
  const std::string file = RandomBytes(size, 4);
  TwoDescriptors descriptors(folder, file);
  const DirectFile direct{-1, descriptors.Cached, size};
  const TextSource source = DirectFileSource(&direct);
  ExpectRead(source, file, 0, size, 3, TextEnd::More);
  ExpectRead(source, file, 4095, 9000, 0, TextEnd::More);
  ExpectRead(source, file, size - 5, 5, 0, TextEnd::More);
}

// The file's pages out of the cache (clean pages, so that the kernel drops them on advice).
void Evict(int file) {
  fdatasync(file);
  posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
}

// Reads [0, bytes) through the cache.
void Touch(int file, uint64_t bytes) {
  std::vector<char> buffer(1 << 16);
  for (uint64_t at = 0; at < bytes;) {
    const ssize_t got =
        pread(file, buffer.data(), std::min<uint64_t>(buffer.size(), bytes - at), static_cast<off_t>(at));
    if (got <= 0) break;
    at += static_cast<uint64_t>(got);
  }
}

TEST(ReadPath, TheSampledShareIsWhatTheCacheHolds) {
  ScratchFolder folder;
  const uint64_t size = 8 << 20;
  TwoDescriptors descriptors(folder, RandomBytes(size, 5));
  const int file = descriptors.Cached;
  Evict(file);
  EXPECT_LE(SampledResidentShare(file, size, 256), 0.05);
  // Without read-ahead, which would take the rest of so small a file with the first half.
  posix_fadvise(file, 0, 0, POSIX_FADV_RANDOM);
  Touch(file, size / 2);
  const double half = SampledResidentShare(file, size, 256);
  EXPECT_GE(half, 0.45);
  EXPECT_LE(half, 0.6);
  posix_fadvise(file, 0, 0, POSIX_FADV_NORMAL);
  Touch(file, size);
  EXPECT_EQ(SampledResidentShare(file, size, 256), 1.0);
  // A direct read leaves the cache as it was.
  if (descriptors.Direct >= 0) {
    Evict(file);
    const DirectFile direct{descriptors.Direct, file, size};
    const TextSource source = DirectFileSource(&direct);
    std::vector<uint8_t> into(size);
    EXPECT_EQ(source.Read(source.Context, into.data(), size, 0).End, TextEnd::More);
    EXPECT_LE(SampledResidentShare(file, size, 256), 0.05);
  }
}

TEST(ReadPath, EachRuleOfTheChoice) {
  ScratchFolder folder;
  const uint64_t size = 4 << 20;
  TwoDescriptors descriptors(folder, RandomBytes(size, 6));
  const int file = descriptors.Cached;
  unsetenv(kReadPathVariable);
  Touch(file, size);
  // Much smaller than memory: cached, resident or not.
  EXPECT_EQ(ChooseReadPath(file, size, 16 * size), ReadPath::Cached);
  Evict(file);
  EXPECT_EQ(ChooseReadPath(file, size, 16 * size), ReadPath::Cached);
  // Larger than memory: direct, whatever the cache holds.
  EXPECT_EQ(ChooseReadPath(file, size, size), ReadPath::Direct);
  Touch(file, size);
  EXPECT_EQ(ChooseReadPath(file, size, size / 2), ReadPath::Direct);
  // Between half of memory and all of it: by what the cache holds.
  EXPECT_EQ(ChooseReadPath(file, size, size + size / 2), ReadPath::Cached);
  Evict(file);
  EXPECT_EQ(ChooseReadPath(file, size, size + size / 2), ReadPath::Direct);
  // The switch beats every rule.
  setenv(kReadPathVariable, "cached", 1);
  EXPECT_EQ(ChooseReadPath(file, size, size / 2), ReadPath::Cached);
  setenv(kReadPathVariable, "direct", 1);
  EXPECT_EQ(ChooseReadPath(file, size, 16 * size), ReadPath::Direct);
  setenv(kReadPathVariable, "neither", 1);
  EXPECT_EQ(ChooseReadPath(file, size, 16 * size), ReadPath::Cached);
  unsetenv(kReadPathVariable);
}

}  // namespace
