// The whole program on compressed files against its own run on the plain text: for every format,
// one unit and many, every regime, tiny and larger Master-Buffers (both dump forms), 1 to 17
// threads, the dump, the counts and the progress lines are those of the plain file. Damaged
// files stop with exit code 1 and the reason at the decoded byte, the dump holding exactly the
// lines before it; a file that only looks compressed is searched as it is.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/grouped_decimal.h"
#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/console_checks.h"
#include "tests/driver/wispmark_runner.h"

namespace {

// The text cut at these fractions, each part compressed alone: a file of many units.
constexpr double kCuts[] = {0, 1.0 / 7, 1.0 / 2, 1};

struct Fixture {
  std::string Compressed;
  std::vector<size_t> PartStarts;  // in the compressed bytes
  std::vector<size_t> TextStarts;  // where each part's text begins
};

Fixture MakeFixture(const ScratchFolder& folder, const CompressionTool& format, const std::string& text,
                    bool manyUnits) {
  Fixture fixture;
  if (!manyUnits) {
    fixture.Compressed = CompressWith(folder, format, text);
    fixture.PartStarts = {0};
    fixture.TextStarts = {0};
    return fixture;
  }
  for (size_t p = 0; p + 1 < std::size(kCuts); ++p) {
    const auto from = static_cast<size_t>(static_cast<double>(text.size()) * kCuts[p]);
    const auto to = static_cast<size_t>(static_cast<double>(text.size()) * kCuts[p + 1]);
    fixture.PartStarts.push_back(fixture.Compressed.size());
    fixture.TextStarts.push_back(from);
    fixture.Compressed += CompressWith(folder, format, text.substr(from, to - from));
  }
  return fixture;
}

const SearchRegime kRegimes[] = {
    {"exact", {"pump water"}},
    {"wildcards", {"*valve?the*"}},
    {"fuzzy", {"2", "ram water pump"}},
};

std::string LastLine(const std::string& console) {
  const size_t end = console.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  return console.substr(console.find_last_of("\n\r", end) + 1);
}

int ProgressLines(const std::string& console) {
  int lines = 0;
  for (size_t at = 0; (at = console.find(" bytes/clock\r", at)) != std::string::npos; ++at) ++lines;
  return lines;
}

// The dump of the plain file's run, as it reads when the file was named `typed`.
std::string Renamed(std::string dump, const std::string& plain, const std::string& typed) {
  const std::string from = " /" + plain + "/\r\n", to = " /" + typed + "/\r\n";
  for (size_t at = 0; (at = dump.find(from, at)) != std::string::npos; at += to.size())
    dump.replace(at, from.size(), to);
  return dump;
}

TEST(CompressedSearch, EveryFormatRegimeBufferAndThreadCountAsThePlainText) {
  const std::string text = RandomWordLines(150'000, 21, 5);
  for (const CompressionTool& format : kCompressionTools)
    for (const bool manyUnits : {false, true}) {
      ScratchFolder folder;
      folder.Write("text.txt", text);
      const std::string name = std::string("text.txt") + format.Suffix;
      folder.Write(name, MakeFixture(folder, format, text, manyUnits).Compressed);
      for (const SearchRegime& regime : kRegimes)
        for (const int kilobytes : {1, 2, 7})
          for (const char* threads : {"1", "3", "17"}) {
            SCOPED_TRACE(std::string(format.Name) + (manyUnits ? " many units, " : " one unit, ") + regime.Name + ", " +
                         std::to_string(kilobytes) + " KB, threads " + threads);
            const WispmarkRun plain = RunWispmark(folder, Arguments(regime, "text.txt", kilobytes), threads);
            const WispmarkRun decoded = RunWispmark(folder, Arguments(regime, name, kilobytes), threads);
            EXPECT_EQ(decoded.ExitCode, plain.ExitCode) << decoded.Console;
            EXPECT_EQ(ReportCountLine(decoded.Console), ReportCountLine(plain.Console));
            EXPECT_EQ(LastLine(decoded.Console), LastLine(plain.Console));
            EXPECT_EQ(ProgressLines(decoded.Console), ProgressLines(plain.Console));
            EXPECT_TRUE(decoded.Dump == Renamed(plain.Dump, "text.txt", name))
                << DumpLines(decoded.Dump).size() << " dump lines instead of " << DumpLines(plain.Dump).size();
          }
    }
}

// The failure's message names the file, the format and the decoded byte where the text broke;
// the dump is that of the plain file holding the whole lines before that byte: the bytes behind
// their last line feed are no line.
void ExpectStopAt(const ScratchFolder& folder, const CompressionTool& format, const std::string& name,
                  const std::string& text, const std::regex& reason) {
  for (const SearchRegime& regime : kRegimes)
    for (const int kilobytes : {1, 2})
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string(format.Name) + " " + name + ", " + regime.Name + ", " + std::to_string(kilobytes) +
                     " KB, threads " + threads);
        const WispmarkRun decoded = RunWispmark(folder, Arguments(regime, name, kilobytes), threads);
        EXPECT_EQ(decoded.ExitCode, 1) << decoded.Console;
        const std::regex message("\nWispmark: Reading " + name + " file failed \\(" + format.Name +
                                 ": [^\n]* at decoded byte ([0-9,]+)\\)\\.\n$");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(decoded.Console, match, message)) << decoded.Console;
        EXPECT_TRUE(std::regex_search(decoded.Console, reason)) << decoded.Console;
        const uint64_t brokeAt = ParseGrouped(match[1].str());
        ASSERT_LE(brokeAt, text.size());
        const size_t lastLineFeed = brokeAt == 0 ? std::string::npos : text.rfind('\n', brokeAt - 1);
        folder.Write("before.txt", text.substr(0, lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1));
        const WispmarkRun plain = RunWispmark(folder, Arguments(regime, "before.txt", kilobytes), threads);
        EXPECT_TRUE(decoded.Dump == Renamed(plain.Dump, "before.txt", name))
            << DumpLines(decoded.Dump).size() << " dump lines instead of " << DumpLines(plain.Dump).size();
      }
}

TEST(CompressedSearch, DamagedUnitsAndCutTailsStopAtTheDecodedByte) {
  const std::string text = RandomWordLines(120'000, 5, 5);
  for (const CompressionTool& format : kCompressionTools) {
    ScratchFolder folder;
    const std::string name = std::string("broken") + format.Suffix;
    // The third unit's first byte changed: everything before it decodes, nothing after. bzip2
    // takes bytes after a stream that start no stream as trailing garbage, and ignores them: there
    // the first block's stored CRC is changed.
    Fixture many = MakeFixture(folder, format, text, true);
    const size_t damaged = many.PartStarts[2] + (std::string(format.Name) == "bzip2" ? 12 : 0);
    many.Compressed[damaged] = static_cast<char>(many.Compressed[damaged] ^ 0x40);
    folder.Write(name, many.Compressed);
    common::GroupedDecimalBuffer digits;
    ExpectStopAt(
        folder, format, name, text,
        std::regex(std::string(" at decoded byte ") + common::GroupedDecimal(many.TextStarts[2], digits) + "\\)"));
    // Cut: the text up to where the decoder ran out of bytes.
    const std::string whole = MakeFixture(folder, format, text, false).Compressed;
    for (const size_t keep : {whole.size() / 2, whole.size() - 1}) {
      folder.Write(name, whole.substr(0, keep));
      ExpectStopAt(folder, format, name, text, std::regex("."));
    }
  }
}

// A format's suffix without its magic, or its magic under another name: plain bytes, as before.
TEST(CompressedSearch, SuffixAndMagicMustAgree) {
  ScratchFolder folder;
  const std::string text = RandomWordLines(30'000, 8, 5);
  folder.Write("text.txt", text);
  folder.Write("plain.gz", text);
  folder.Write("plain.zst", text);
  folder.Write("packed.txt", MakeFixture(folder, kCompressionTools[0], text, false).Compressed);
  folder.Write("packed.xz", MakeFixture(folder, kCompressionTools[0], text, false).Compressed);
  for (const char* name : {"plain.gz", "plain.zst", "packed.txt", "packed.xz"}) {
    SCOPED_TRACE(name);
    folder.Write("expected.bin", ReadWholeFile(folder.File(name)));
    const WispmarkRun asIs = RunWispmark(folder, {"pump", "expected.bin", "1024"}, "3");
    const WispmarkRun run = RunWispmark(folder, {"pump", name, "1024"}, "3");
    EXPECT_EQ(run.ExitCode, 0) << run.Console;
    EXPECT_EQ(ReportCountLine(run.Console), ReportCountLine(asIs.Console));
    EXPECT_TRUE(run.Dump == Renamed(asIs.Dump, "expected.bin", name));
  }
}

// Decoded text with no line feed stops as any line longer than the fill, the decoders held back
// by their bounded queues.
TEST(CompressedSearch, ADecompressionBombStopsAsALongLine) {
  ScratchFolder folder;
  folder.Write("zeros.zst", ZeroBomb(24'000));  // 3 GB
  ExpectBombStopsAsALongLine(folder, "zeros.zst", {"1", "5"});
}

}  // namespace
