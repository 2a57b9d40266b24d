// The decoded text of compressed files against the standard tools that made them: every format,
// one unit and many, units of one frame or member each and grouped, 1 to 17 decoder threads,
// reads of any size; and damaged files, which must stop with the format's reason at the decoded
// byte where they broke, every byte before it delivered as the tool decodes it.
#include "searcher/decode/compressed_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/grouped_decimal.h"
#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/support/shell_commands.h"

namespace wispmark {
namespace {

// Runs a shell command; the test fails when it does.
void Shell(const std::string& command) { ASSERT_EQ(CommandStatus(command), 0) << command; }

const CompressedFormat& FormatNamed(std::string_view name) {
  for (const CompressedFormat& format : CompressedFormats())
    if (format.Name == name) return format;
  ADD_FAILURE() << "no format " << name;
  return CompressedFormats()[0];
}

struct Decoded {
  std::string Text;
  TextEnd End;  // of the last read: Ended, or how the text broke
  std::string Failure;
  size_t Units;
  bool SaidAgain;  // a read after the break delivered nothing and said the same again
};

// Decodes `compressed` through the source, `readBytes` at a time.
Decoded DecodeAll(const CompressedFormat& format, const std::string& compressed, int threads, uint64_t groupBytes,
                  uint64_t readBytes) {
  CompressedSource source{};
  EXPECT_TRUE(StartCompressedSource(
      source, format, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size()),
      threads, groupBytes));
  Decoded decoded{{}, TextEnd::More, {}, source.Layout.Units.size(), false};
  std::vector<uint8_t> buffer(readBytes);
  for (;;) {
    const SourceRead read = ReadDecoded(source, buffer.data(), readBytes);
    decoded.Text.append(reinterpret_cast<const char*>(buffer.data()), read.Bytes);
    EXPECT_TRUE(read.End != TextEnd::More || read.Bytes == readBytes) << "fewer bytes than asked, and more to come";
    decoded.End = read.End;
    if (read.End == TextEnd::More) continue;
    if (read.Reason != nullptr) decoded.Failure = read.Reason;
    const SourceRead again = ReadDecoded(source, buffer.data(), readBytes);
    decoded.SaidAgain = again.Bytes == 0 && again.End == read.End;
    break;
  }
  CloseCompressedSource(source);
  return decoded;
}

// How each fixture is made from its text: the tool's command over the file `in`, into `out`.
// Multi-unit fixtures come from parts compressed one by one and concatenated, or from the
// tool's own blocks.
struct Fixture {
  const char* Format;
  const char* Name;
  const char* Command;  // %s: the scratch folder; input in.txt or part files part0..part3
  bool FromParts;
};

const Fixture kFixtures[] = {
    {"gzip", "one member", "gzip -c -6 %s/in.txt > %s/out", false},
    {"gzip", "members", "for p in %s/part*; do gzip -c -1 $p; done > %s/out", true},
    {"gzip", "pigz members", "for p in %s/part*; do pigz -c -p 2 $p; done > %s/out", true},
    {"xz", "one block", "xz -c -1 %s/in.txt > %s/out", false},
    {"xz", "blocks", "xz -c -1 -T2 --block-size=40KiB %s/in.txt > %s/out", false},
    {"xz", "streams of blocks", "for p in %s/part*; do xz -c -1 --block-size=30KiB $p; done > %s/out", true},
    {"zstd", "one frame", "zstd -q -c -3 %s/in.txt > %s/out", false},
    {"zstd", "frames", "for p in %s/part*; do zstd -q -c -1 $p; done > %s/out", true},
    {"bzip2", "one block", "bzip2 -c -9 %s/in.txt > %s/out", false},
    {"bzip2", "blocks", "bzip2 -c -1 %s/in.txt > %s/out", false},
    {"bzip2", "lbzip2 streams", "for p in %s/part*; do lbzip2 -c -1 -n 2 $p; done > %s/out", true},
    {"bzip2", "pbzip2 blocks", "pbzip2 -c -1 -p2 < %s/in.txt > %s/out", false},
};

std::string Expand(const char* command, const std::string& folder) {
  std::string text = command;
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, folder);
  return text;
}

// Writes the text (and its parts, of uneven sizes, one of them empty) and makes the fixture.
std::string MakeFixture(const ScratchFolder& folder, const Fixture& fixture, const std::string& text) {
  folder.Write("in.txt", text);
  const size_t cuts[] = {0, text.size() / 7, text.size() / 7, text.size() / 2, text.size()};
  for (int p = 0; p < 4; ++p) folder.Write("part" + std::to_string(p), text.substr(cuts[p], cuts[p + 1] - cuts[p]));
  Shell(Expand(fixture.Command, folder.Path()));
  return ReadWholeFile(folder.File("out"));
}

TEST(CompressedSource, DecodesAsTheToolsOverThreadsGroupsAndReadSizes) {
  const std::string text = RandomWordLines(600'000, 7, 11);
  for (const Fixture& fixture : kFixtures) {
    ScratchFolder folder;
    const std::string compressed = MakeFixture(folder, fixture, text);
    const CompressedFormat& format = FormatNamed(fixture.Format);
    for (int threads : {1, 2, 3, 8, 17})
      for (uint64_t group : {uint64_t{1}, uint64_t{50'000}, kUnitGroupBytes})
        for (uint64_t read : {uint64_t{1} << 20, uint64_t{4093}, uint64_t{10'000'000}}) {
          SCOPED_TRACE(std::string(fixture.Format) + " " + fixture.Name + ", threads " + std::to_string(threads) +
                       ", group " + std::to_string(group) + ", read " + std::to_string(read));
          const Decoded decoded = DecodeAll(format, compressed, threads, group, read);
          EXPECT_EQ(decoded.End, TextEnd::Ended) << decoded.Failure;
          EXPECT_TRUE(decoded.Text == text) << decoded.Text.size() << " bytes instead of " << text.size();
          if (group == 1 && (fixture.FromParts || std::string(fixture.Name).ends_with("blocks"))) {
            EXPECT_GT(decoded.Units, 2u);
          }
        }
  }
}

TEST(CompressedSource, ReadsOfOneByteAndEmptyTexts) {
  const std::string text = RandomWordLines(20'000, 3, 11);
  for (const Fixture& fixture : kFixtures) {
    for (const std::string& content : {std::string(), text}) {
      SCOPED_TRACE(std::string(fixture.Format) + " " + fixture.Name + ", " + std::to_string(content.size()));
      ScratchFolder folder;
      const std::string compressed = MakeFixture(folder, fixture, content);
      const Decoded decoded = DecodeAll(FormatNamed(fixture.Format), compressed, 3, 1, 1);
      EXPECT_EQ(decoded.End, TextEnd::Ended) << decoded.Failure;
      EXPECT_TRUE(decoded.Text == content);
    }
  }
}

// A member that holds another gzip file's bytes, stored: positions inside it look like member
// headers, and the units that start there must be dropped.
TEST(CompressedSource, GzipUnitsThatStartInsideAMemberAreDropped) {
  ScratchFolder folder;
  const std::string inner = RandomWordLines(300'000, 11, 11);
  folder.Write("inner.txt", inner);
  Shell("gzip -c -1 " + folder.File("inner.txt") + " > " + folder.File("inner.gz"));
  std::mt19937 random(5);
  std::string noise(200'000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string text = noise + ReadWholeFile(folder.File("inner.gz")) + noise + inner;
  folder.Write("in.txt", text);
  Shell("gzip -c -1 " + folder.File("in.txt") + " > " + folder.File("out") + " && gzip -c " + folder.File("inner.txt") +
        " >> " + folder.File("out"));
  const std::string compressed = ReadWholeFile(folder.File("out"));
  for (int threads : {1, 4, 17}) {
    const Decoded decoded = DecodeAll(FormatNamed("gzip"), compressed, threads, 1, 1 << 16);
    EXPECT_EQ(decoded.End, TextEnd::Ended) << decoded.Failure;
    EXPECT_GT(decoded.Units, 2u);
    EXPECT_TRUE(decoded.Text == text + inner);
  }
}

// A member header with every optional field (extra bytes, name, comment, header CRC), as few
// compressors write it, behind a plain one.
TEST(CompressedSource, GzipHeadersWithEveryOptionalField) {
  ScratchFolder folder;
  const std::string text = RandomWordLines(100'000, 13, 11);
  folder.Write("in.txt", text);
  Shell("gzip -c -n < " + folder.File("in.txt") + " > " + folder.File("plain.gz"));
  const std::string plain = ReadWholeFile(folder.File("plain.gz"));
  ASSERT_EQ(plain[3], 0);  // no optional field: the deflate data begin at byte 10
  std::string rich = plain.substr(0, 10);
  rich[3] = 0x1e;
  rich += std::string("\x03\x00xyz", 5) + "name.txt" + '\0' + "a comment" + '\0';
  const uLong headerCrc = crc32(0, reinterpret_cast<const Bytef*>(rich.data()), static_cast<uInt>(rich.size()));
  rich += std::string{static_cast<char>(headerCrc & 0xff), static_cast<char>(headerCrc >> 8 & 0xff)} + plain.substr(10);
  for (int threads : {1, 3}) {
    const Decoded decoded = DecodeAll(FormatNamed("gzip"), plain + rich, threads, 1, 1 << 16);
    EXPECT_EQ(decoded.End, TextEnd::Ended) << decoded.Failure;
    EXPECT_TRUE(decoded.Text == text + text);
  }
}

// A byte changed in the middle, or the tail cut: the run stops with the format's name and the
// decoded byte, and what came before is what the tool itself decodes.
TEST(CompressedSource, DamagedFilesStopAtTheDecodedByteWhereTheyBreak) {
  const std::string text = RandomWordLines(400'000, 9, 11);
  for (const Fixture& fixture : kFixtures) {
    ScratchFolder folder;
    const std::string good = MakeFixture(folder, fixture, text);
    const std::string tool = fixture.Format;
    struct Damage {
      const char* Name;
      std::string Bytes;
    };
    std::string flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string flippedLate = good;
    flippedLate[flippedLate.size() - 30] = static_cast<char>(flippedLate[flippedLate.size() - 30] ^ 0x01);
    const Damage damages[] = {{"flipped in the middle", flipped},
                              {"flipped near the end", flippedLate},
                              {"cut tail", good.substr(0, good.size() * 2 / 3)},
                              {"cut by one byte", good.substr(0, good.size() - 1)}};
    for (const Damage& damage : damages) {
      folder.Write("damaged", damage.Bytes);
      const std::string byTool = CommandOutput(tool + " -dc < " + folder.File("damaged") + " 2>/dev/null");
      for (int threads : {1, 5}) {
        SCOPED_TRACE(std::string(fixture.Format) + " " + fixture.Name + ", " + damage.Name + ", threads " +
                     std::to_string(threads));
        const Decoded decoded = DecodeAll(FormatNamed(fixture.Format), damage.Bytes, threads, 1, 1 << 16);
        ASSERT_EQ(decoded.End, TextEnd::Failed) << "decoded " << decoded.Text.size() << " of " << text.size();
        EXPECT_TRUE(decoded.SaidAgain) << "a read after the break must deliver nothing and fail again";
        EXPECT_EQ(decoded.Failure.rfind(tool + ": ", 0), 0u) << decoded.Failure;
        common::GroupedDecimalBuffer digits;
        EXPECT_NE(decoded.Failure.find(std::string(" at decoded byte ") +
                                       common::GroupedDecimal(decoded.Text.size(), digits)),
                  std::string::npos)
            << decoded.Failure;
        const size_t common = std::min(decoded.Text.size(), byTool.size());
        EXPECT_TRUE(decoded.Text.compare(0, common, byTool, 0, common) == 0);
        if (std::string(damage.Name).starts_with("cut")) {
          EXPECT_TRUE(text.compare(0, decoded.Text.size(), decoded.Text) == 0) << "not a prefix of the text";
        }
      }
    }
  }
}

// A format of the test's own, for the source's protocol of held blocks: every compressed byte is
// a unit that decodes to kHeldUnitBytes copies of one letter, held until the unit ends, when it
// is handed on, or dropped where the unit is gFailingUnit.
constexpr uint64_t kHeldUnitBytes = kChunkBytes + kChunkBytes / 2;
std::atomic<int> gHeldDecoded{0};
int64_t gFailingUnit = -1;

UnitLayout HeldUnits(std::span<const uint8_t> compressed, int, uint64_t) {
  UnitLayout layout{};
  layout.Good = true;
  for (uint64_t u = 0; u < compressed.size(); ++u) layout.Units.push_back({u, u + 1, 0, 0, kHeldUnitBytes});
  return layout;
}

char HeldLetter(size_t unit) { return static_cast<char>('a' + unit % 26); }

UnitEnd DecodeHeldUnit(std::span<const uint8_t>, const UnitLayout& layout, size_t unit, DecodedSink sink) {
  void* context = sink.Copy.Context;
  sink.Hold(context);
  for (uint64_t left = kHeldUnitBytes; left > 0;) {
    size_t room = 0;
    uint8_t* bytes = sink.Room(context, &room);
    if (bytes == nullptr) break;
    const size_t length = std::min<uint64_t>(room, left);
    std::memset(bytes, HeldLetter(unit), length);
    sink.Commit(context, length);
    left -= length;
  }
  gHeldDecoded.fetch_add(1);
  const bool good = static_cast<int64_t>(unit) != gFailingUnit;
  const bool open = sink.Release(context, good);
  UnitDecoded outcome{good && open, !open, good ? kHeldUnitBytes : 0, {}};
  if (!good) std::snprintf(outcome.Reason, sizeof outcome.Reason, "held: broken");
  return {outcome, layout.Units[unit].End};
}

const CompressedFormat kHeldFormat{"held", ".held", nullptr, HeldUnits, DecodeHeldUnit};

std::string HeldText(size_t units) {
  std::string text;
  for (size_t u = 0; u < units; ++u) text.append(kHeldUnitBytes, HeldLetter(u));
  return text;
}

// While the reader stays in the first unit, every decoder still decodes a unit past the slots:
// those that hold their blocks never wait for the reader to start one.
TEST(CompressedSource, HeldUnitsAreDecodedAheadOfTheReadersSlots) {
  gHeldDecoded = 0;
  gFailingUnit = -1;
  const std::string compressed(40, 'x');
  CompressedSource source{};
  ASSERT_TRUE(StartCompressedSource(
      source, kHeldFormat, std::span(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size()), 4, 1));
  std::vector<uint8_t> buffer(kHeldUnitBytes * compressed.size());
  ASSERT_EQ(ReadDecoded(source, buffer.data(), 1).Bytes, 1u);
  const int ahead =
      std::min<int>(static_cast<int>(compressed.size()), source.Window + static_cast<int>(source.Decoders.size()));
  for (int wait = 0; wait < 2000 && gHeldDecoded.load() < ahead; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gHeldDecoded.load(), ahead) << "window " << source.Window << ", " << source.Decoders.size() << " decoders";
  const SourceRead rest = ReadDecoded(source, buffer.data() + 1, buffer.size());
  EXPECT_EQ(rest.End, TextEnd::Ended);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 1 + rest.Bytes) == HeldText(compressed.size()));
  CloseCompressedSource(source);
}

// A held unit that fails gives the reader none of its bytes: the text breaks where it begins.
TEST(CompressedSource, AFailedHeldUnitDeliversNoneOfItsBytes) {
  for (int threads : {1, 3, 8}) {
    gFailingUnit = 5;
    const std::string compressed(12, 'x');
    const Decoded decoded = DecodeAll(kHeldFormat, compressed, threads, 1, 1 << 16);
    EXPECT_EQ(decoded.End, TextEnd::Failed) << threads;
    EXPECT_TRUE(decoded.Text == HeldText(5)) << threads << " threads: " << decoded.Text.size() << " bytes";
    common::GroupedDecimalBuffer digits;
    EXPECT_EQ(decoded.Failure,
              std::string("held: broken at decoded byte ") + common::GroupedDecimal(5 * kHeldUnitBytes, digits));
  }
  gFailingUnit = -1;
}

TEST(CompressedSource, DetectionNeedsTheSuffixAndTheMagic) {
  const uint8_t gzip[] = {0x1f, 0x8b, 8, 0};
  const uint8_t xz[] = {0xfd, '7', 'z', 'X', 'Z', 0, 0};
  const uint8_t zstd[] = {0x28, 0xb5, 0x2f, 0xfd};
  const uint8_t plain[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  const uint8_t bzip2[] = {'B', 'Z', 'h', '9', '1', 'A', 'Y'};
  const struct {
    const char* Name;
    std::span<const uint8_t> Head;
    const char* Format;  // null: plain bytes
  } cases[] = {
      {"big.txt.gz", gzip, "gzip"},
      {"big.gz", xz, nullptr},
      {"big.txt", gzip, nullptr},
      {"dir.gz/big", gzip, nullptr},
      {"a.xz", xz, "xz"},
      {"a.xz", std::span(xz, 3), nullptr},
      {"a.zst", zstd, "zstd"},
      {"a.zstd", zstd, nullptr},
      {"a.zst", plain, nullptr},
      {"a.gz", plain, nullptr},
      {"a.gz", std::span(gzip, 1), nullptr},
      {"a.bz2", bzip2, "bzip2"},
      {"a.bz2", gzip, nullptr},
      {"a.bz", bzip2, nullptr},
  };
  for (const auto& c : cases) {
    const CompressedFormat* format = DetectCompressedFormat(c.Name, c.Head);
    if (c.Format == nullptr) {
      EXPECT_EQ(format, nullptr) << c.Name;
    } else {
      ASSERT_NE(format, nullptr) << c.Name;
      EXPECT_EQ(format->Name, c.Format) << c.Name;
    }
  }
}

}  // namespace
}  // namespace wispmark
