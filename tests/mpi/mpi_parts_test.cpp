// The pieces of Wispmark-mpi that need no MPI: where each process's lines begin, what its
// range reads, and the copy of a part into the dump with its cut back to whole lines. Each
// against a plain model over random files, with every block and buffer size down to the least.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "searcher/driver/byte_range_source.h"
#include "searcher/mpi/mpi_dump.h"
#include "searcher/mpi/mpi_range.h"

namespace wispmark {
namespace {

// A fresh temporary directory that is the working directory while the object lives, so tests can
// use bare file names. The working directory belongs to the whole process, so two such tests must
// not run at once in one process.
class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the six X in place, so the name has to be a writable string of its own.
    std::string name = (std::filesystem::temp_directory_path() / "wispmark-mpi-parts-XXXXXX").string();
    Path = mkdtemp(name.data());
    // The returned string is allocated with malloc, which is why the destructor releases it with
    // free.
    Previous = get_current_dir_name();
    EXPECT_EQ(chdir(Path.c_str()), 0);
  }
  ~Folder() {
    // Leaves the directory before removing it, so the process does not stay in a deleted one.
    EXPECT_EQ(chdir(Previous), 0);
    std::free(Previous);
    std::system(("rm -rf '" + Path + "'").c_str());
  }
  // Returns the descriptor still open, and the caller closes it. O_TRUNC lets a test reuse one
  // name round after round without bytes left over from a longer file.
  int Write(const std::string& name, const std::string& bytes) const {
    const int file = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return file;
  }

 private:
  std::string Path;
  char* Previous;
};

// Lines of 0 to longest bytes before their line feed. The final resize cuts the text to exactly
// the wanted size, so the last line may lack its line feed, and a size of 0 gives an empty text.
std::string RandomLines(std::mt19937_64& random, size_t bytes, int longest) {
  std::string text;
  while (text.size() < bytes) {
    const int length = static_cast<int>(random() % static_cast<uint64_t>(longest + 1));
    for (int k = 0; k < length; ++k) text += "ab\r"[random() % 3];
    text += '\n';
  }
  text.resize(bytes);
  return text;
}

std::string ReadAll(const std::string& name) {
  std::string bytes;
  const int file = open(name.c_str(), O_RDONLY);
  char block[4096];
  for (ssize_t got; (got = read(file, block, sizeof block)) > 0;) bytes.append(block, static_cast<size_t>(got));
  close(file);
  return bytes;
}

TEST(MpiRanges, EveryLineBelongsToTheProcessWhoseShareItStartsIn) {
  std::mt19937_64 random(20);
  Folder folder;
  for (int round = 0; round < 300; ++round) {
    // Lines from empty to longer than the scan's block, so that a scan crosses blocks.
    const int longest = round % 3 == 0 ? 200000 : 1 + round % 40;
    const std::string text = RandomLines(random, random() % (round % 3 == 0 ? 600000 : 3000), longest);
    const int file = folder.Write("text", text);
    const int ranks = 1 + round % 9;
    uint64_t previous = 0;
    // Runs through r == ranks as well: that start is the end of the last process's range and must
    // be the file size.
    for (int r = 0; r <= ranks; ++r) {
      const uint64_t nominal = NominalStart(r, ranks, text.size());
      const LineStart start = FindLineStart(file, nominal, text.size());
      ASSERT_EQ(start.Error, 0);
      // The model: the first offset at or after the nominal start where a line starts.
      uint64_t expected = nominal;
      while (expected < text.size() && expected > 0 && text[expected - 1] != '\n') ++expected;
      ASSERT_EQ(start.Offset, r == ranks ? text.size() : expected) << round << " " << r;
      // Since starts do not go back, neighbouring ranges meet without overlap. A line longer than
      // a share gives several processes the same start: in "aaaaaaaa\nb" the nominal starts 3 and
      // 6 both move to 9, which leaves the range between them empty.
      ASSERT_GE(start.Offset, previous);
      previous = start.Offset;
    }
    close(file);
  }
}

// Multiplying 512 by this size would wrap in 64 bits. The quotients round down: 3 * 10^13 / 7 is
// 4285714285714.28.
TEST(MpiRanges, NominalStartsOfHugeFiles) {
  const uint64_t huge = ~uint64_t{0};
  EXPECT_EQ(NominalStart(0, 512, huge), 0u);
  EXPECT_EQ(NominalStart(512, 512, huge), huge);
  EXPECT_EQ(NominalStart(1, 2, huge), huge / 2);
  EXPECT_EQ(NominalStart(3, 7, 10'000'000'000'000u), 4'285'714'285'714u);
}

TEST(MpiRanges, ReadBytesReachIntoTheNextRangeOnlyForALookahead) {
  struct Case {
    uint64_t Start, End, FileSize;
    int32_t Lookahead;
    uint64_t Expected;
  };
  // The lookahead is added to the range's length and clipped at the file's end: 10 + 5 = 15, but a
  // file of 22 bytes has 2 bytes behind offset 20, so 12. An empty range at 20 still reads its
  // lookahead of 3.
  for (const Case& c : {Case{10, 20, 100, 0, 10}, Case{10, 20, 100, 5, 15}, Case{10, 20, 22, 5, 12},
                        Case{10, 20, 20, 5, 10}, Case{20, 20, 100, 3, 3}, Case{0, 0, 0, 125, 0}})
    EXPECT_EQ(RangeReadBytes(c.Start, c.End, c.FileSize, c.Lookahead), c.Expected);
}

TEST(MpiRanges, ReadRangeDeliversTheSharedFilesBytesFromItsStart) {
  Folder folder;
  std::mt19937_64 random(7);
  const std::string text = RandomLines(random, 100000, 30);
  RangeBytes range{folder.Write("text", text), 12345, {0}};
  std::vector<uint8_t> bytes(5000);
  const SourceRead whole = ReadRange(&range, bytes.data(), bytes.size(), 100);
  EXPECT_EQ(whole.Bytes, bytes.size());
  EXPECT_EQ(whole.End, TextEnd::More);
  EXPECT_EQ(whole.Error, 0);
  // Offsets passed to ReadRange count from the range's start: 12345 + 100 = 12445 in the file.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(12445, 5000));
  EXPECT_EQ(range.Delivered.load(), 5000u);
  const TextSource source = RangeSource(range, 777);
  EXPECT_EQ(source.Order, SourceOrder::RandomAccess);
  EXPECT_EQ(source.KnownSize, 777u);
  const SourceRead pastTheEnd = ReadRange(&range, bytes.data(), bytes.size(), text.size() - 12345 - 10);
  EXPECT_EQ(pastTheEnd.Bytes, 10u);
  EXPECT_EQ(pastTheEnd.End, TextEnd::Shrank);  // the file ended early: it shrank
  EXPECT_EQ(pastTheEnd.Error, 0);
  close(range.File);
}

// Dump lines as the ring writes them, some holding a lone "\r" or "\n".
std::string RandomDump(std::mt19937_64& random, int lines) {
  std::string dump;
  for (int k = 0; k < lines; ++k) {
    const int length = static_cast<int>(random() % 12);
    // One byte in four is a '\r' or '\n'. Two of them may meet as "\r\n" within a line, which then
    // counts as a line end for the model and the tested code alike.
    for (int j = 0; j < length; ++j) dump += "ab\r\n"[random() % 4 == 0 ? 2 + random() % 2 : random() % 2];
    dump += "\r\n";
  }
  return dump;
}

TEST(MpiDump, WholeLinesEndIsTheLastCarriageReturnAndLineFeed) {
  std::mt19937_64 random(3);
  Folder folder;
  for (int round = 0; round < 200; ++round) {
    const std::string dump = RandomDump(random, static_cast<int>(random() % 30));
    const int part = folder.Write("part", dump);
    // Two bytes is the least buffer that can hold "\r\n". The small sizes put the pair across the
    // edge between two reads.
    for (uint64_t buffer : {uint64_t{2}, uint64_t{3}, uint64_t{5}, uint64_t{64}, uint64_t{1} << 20}) {
      std::vector<uint8_t> scratch(buffer);
      // The cut may fall between the two bytes of a line end, which then does not count:
      // "a\r\nb\r\n" cut to 5 bytes ends in a lone '\r', so the expected end is 3.
      const uint64_t bytes = dump.empty() ? 0 : random() % (dump.size() + 1);
      const size_t found = dump.substr(0, bytes).rfind("\r\n");
      const uint64_t expected = found == std::string::npos ? 0 : found + 2;
      ASSERT_EQ(WholeLinesEnd(part, bytes, scratch.data(), buffer), expected) << round << " " << buffer;
    }
    close(part);
  }
}

TEST(MpiDump, PartsCopiedIntoPlaceInAnyOrderMakeTheDump) {
  std::mt19937_64 random(5);
  Folder folder;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> parts(1 + random() % 5);
    std::string expected;
    for (std::string& part : parts) {
      part = RandomDump(random, static_cast<int>(random() % 50));
      expected += part;
    }
    // The dump has to exist before a part is copied, because CopyPartIntoDump does not create it.
    // Truncating it also clears the previous round.
    close(folder.Write("Wispmark.txt", ""));
    // Later parts first: each lands at its own offset whatever the order.
    uint64_t offset = expected.size();
    // Walks backwards from the total size. Parts of 4, 0 and 6 bytes get the offsets 4, 4 and 0,
    // so an empty part shares its offset with the part behind it.
    for (size_t k = parts.size(); k-- > 0;) {
      offset -= parts[k].size();
      const int part = OpenPartFile();
      ASSERT_GE(part, 0);
      ASSERT_EQ(write(part, parts[k].data(), parts[k].size()), static_cast<ssize_t>(parts[k].size()));
      std::vector<uint8_t> buffer(2 + random() % 40);
      const PartCopy copy = CopyPartIntoDump(part, parts[k].size(), offset, buffer.data(), buffer.size());
      EXPECT_EQ(copy.Error, 0);
      EXPECT_EQ(copy.GoodBytes, parts[k].size());
      close(part);
    }
    EXPECT_EQ(ReadAll("Wispmark.txt"), expected);
  }
  // The parts have no names: nothing but the dump is left in the folder.
  EXPECT_EQ(std::system("test \"$(ls -A)\" = Wispmark.txt"), 0);
}

TEST(MpiDump, ACopyIntoAMissingDumpFails) {
  Folder folder;
  const int part = OpenPartFile();
  ASSERT_EQ(write(part, "ab\r\n", 4), 4);
  uint8_t buffer[8];
  const PartCopy copy = CopyPartIntoDump(part, 4, 0, buffer, sizeof buffer);
  // The new folder holds no Wispmark.txt, so the copy reports the error and counts no byte as
  // good.
  EXPECT_EQ(copy.Error, ENOENT);
  EXPECT_EQ(copy.GoodBytes, 0u);
  close(part);
}

}  // namespace
}  // namespace wispmark
