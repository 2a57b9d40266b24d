// The shares of a compressed file, as the processes of a search in parts read them, against the
// text the standard tools decode: for every format, 1 to 5 shares, 1 to 3 decoders and reads from
// one byte to a megabyte, the shares' lines put together are the whole text, each line in exactly
// one share; each share but the first starts behind a line feed, and with a look-ahead each reads
// exactly that many bytes more where the text goes on. Units are cut inside lines, behind line
// feeds, inside a CR LF, and some hold no line feed or nothing at all.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "searcher/decode/compressed_source.h"
#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/wispmark_runner.h"

namespace wispmark {
namespace {

const CompressedFormat& FormatNamed(std::string_view name) {
  for (const CompressedFormat& format : CompressedFormats())
    if (format.Name == name) return format;
  ADD_FAILURE() << "no format " << name;
  return CompressedFormats()[0];
}

// The text cut into pieces at chosen places: behind a line feed, inside a CR LF, anywhere; with
// empty pieces and pieces of no line feed among them.
std::vector<std::string> CutText(const std::string& text, int pieces, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<size_t> cuts{0, text.size()};
  for (int k = 0; k < pieces; ++k) {
    size_t at = random() % (text.size() + 1);
    const size_t lineFeed = text.find('\n', at);
    if (k % 3 == 0 && lineFeed != std::string::npos) at = lineFeed + 1;
    if (k % 3 == 1 && lineFeed != std::string::npos && lineFeed > 0 && text[lineFeed - 1] == '\r') at = lineFeed;
    cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string> out;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) out.push_back(text.substr(cuts[k], cuts[k + 1] - cuts[k]));
  return out;
}

struct FormatCase {
  const char* Format;
  const char* Command;  // one piece on standard input to its units on standard output
};

// Pieces compressed one by one and concatenated: members, streams, frames; xz as streams of one
// block each (the xz finder walks concatenated streams from the index of each).
const FormatCase kCases[] = {
    {"gzip", "gzip -c -n -1"},
    {"bzip2", "bzip2 -c -1"},
    {"xz", "xz -c -1"},
    {"zstd", "zstd -c -q -1"},
};

struct ShareText {
  std::string Text;
  TextEnd End;
  uint64_t OwnBytes;
};

ShareText ReadShareOf(const CompressedFormat& format, const std::string& compressed, const CompressedShare& request,
                      int threads, uint64_t readBytes) {
  CompressedSource source{};
  DecodedShare decoded{};
  EXPECT_TRUE(StartCompressedShare(
      decoded, source, format,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size()), threads,
      request));
  ShareText out{{}, TextEnd::More, 0};
  std::vector<uint8_t> buffer(readBytes);
  for (;;) {
    const SourceRead read = ReadDecodedShare(decoded, buffer.data(), readBytes);
    out.Text.append(reinterpret_cast<const char*>(buffer.data()), read.Bytes);
    EXPECT_TRUE(read.End != TextEnd::More || read.Bytes == readBytes) << "fewer bytes than asked, and more to come";
    out.End = read.End;
    if (read.End != TextEnd::More) break;
  }
  out.OwnBytes = decoded.OwnBytes.load();
  CloseCompressedSource(source);
  return out;
}

// Share `share` of `shares` equal parts of the compressed bytes.
ShareText ReadShare(const CompressedFormat& format, const std::string& compressed, int share, int shares, int threads,
                    uint64_t groupBytes, int32_t lookahead, uint64_t readBytes) {
  const auto size = static_cast<uint64_t>(compressed.size());
  const CompressedShare request{size * static_cast<uint64_t>(share) / static_cast<uint64_t>(shares),
                                size * static_cast<uint64_t>(share + 1) / static_cast<uint64_t>(shares),
                                2,
                                groupBytes,
                                share == 0,
                                lookahead};
  return ReadShareOf(format, compressed, request, threads, readBytes);
}

TEST(DecodedShare, SharesPutTogetherAreTheWholeText) {
  const ScratchFolder folder;
  const std::string text = RandomWordLines(60000, 7, 6) + "an unterminated last line";
  const std::vector<std::string> pieces = CutText(text, 90, 11);
  for (const FormatCase& row : kCases) {
    const CompressedFormat& format = FormatNamed(row.Format);
    std::string compressed;
    for (const std::string& piece : pieces) compressed += CompressWith(folder, row.Command, piece);
    for (int shares = 1; shares <= 5; ++shares) {
      for (const int threads : {1, 3}) {
        for (const uint64_t readBytes : {uint64_t{1}, uint64_t{7}, uint64_t{1} << 20}) {
          if (readBytes == 1 && threads == 3) continue;  // one byte a read: one decoder is enough to show it
          SCOPED_TRACE(testing::Message() << row.Format << ", " << shares << " shares, " << threads
                                          << " decoders, reads of " << readBytes);
          // Small groups: every share holds a few units, or none.
          const uint64_t groupBytes = compressed.size() / 40 + 1;
          std::string together;
          uint64_t ownBytes = 0;
          std::vector<std::string> plain;
          for (int share = 0; share < shares; ++share) {
            const ShareText got = ReadShare(format, compressed, share, shares, threads, groupBytes, 0, readBytes);
            EXPECT_EQ(got.End, TextEnd::Ended);
            if (share > 0 && !got.Text.empty()) {
              ASSERT_GT(together.size(), 0u);
              EXPECT_EQ(together.back(), '\n') << "share " << share << " starts inside a line";
            }
            together += got.Text;
            ownBytes += got.OwnBytes;
            plain.push_back(got.Text);
          }
          ASSERT_EQ(together, text);
          EXPECT_EQ(ownBytes, text.size()) << "the shares' own units, summed, are not the text";
          // A look-ahead of 3: each share reads exactly its lines and the 3 bytes behind them.
          size_t at = 0;
          for (int share = 0; share < shares; ++share) {
            const ShareText got = ReadShare(format, compressed, share, shares, threads, groupBytes, 3, readBytes);
            const size_t own = plain[static_cast<size_t>(share)].size();
            EXPECT_EQ(got.Text, text.substr(at, own == 0 ? 0 : own + 3)) << "share " << share;
            at += own;
          }
        }
      }
    }
  }
}

TEST(DecodedShare, BreakInsideAShareIsToldFromItsUnitsStart) {
  // A gzip file whose fourth member of six is damaged: the share that holds it stops there with
  // the decoder's reason and the byte of the break counted from its own first unit; the share
  // before it stops there too only where its last line runs into the break.
  const ScratchFolder folder;
  std::string compressed;
  std::vector<size_t> starts;
  std::string text;
  for (int k = 0; k < 6; ++k) {
    const std::string piece = RandomWordLines(4000, 20 + static_cast<uint32_t>(k), 5);
    starts.push_back(compressed.size());
    compressed += CompressWith(folder, "gzip -c -n -1", piece);
    text += piece;
  }
  // The deflate data of the fourth member, changed in its middle: its CRC or its codes fail.
  compressed[(starts[3] + starts[4]) / 2] ^= 0x5a;
  const CompressedFormat& format = FormatNamed("gzip");
  const ShareText whole = ReadShare(format, compressed, 0, 1, 2, 1, 0, 4096);
  ASSERT_EQ(whole.End, TextEnd::Failed);
  // Two shares, cut in the third member: the second holds the damaged one.
  CompressedSource source{};
  DecodedShare decoded{};
  const auto size = static_cast<uint64_t>(compressed.size());
  const uint64_t middle = (starts[2] + starts[3]) / 2;
  ASSERT_TRUE(StartCompressedShare(decoded, source, format,
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(compressed.data()), size),
                                   2, CompressedShare{middle, size, 2, 1, false, 0}));
  std::vector<uint8_t> buffer(1 << 16);
  SourceRead read{};
  do read = ReadDecodedShare(decoded, buffer.data(), buffer.size());
  while (read.End == TextEnd::More);
  EXPECT_EQ(read.End, TextEnd::Failed);
  // The share's units begin with the fourth member: the break is as far into them as the whole
  // text's break lies past the first three members' text.
  const size_t firstThree = RandomWordLines(4000, 20, 5).size() * 3;
  EXPECT_EQ(source.FailureByte + firstThree, whole.Text.size());
  EXPECT_NE(std::string(source.FailureReason).find("gzip"), std::string::npos) << source.FailureReason;
  CloseCompressedSource(source);
  // The first share reads on into the fourth member to finish its last line: it ends as usual
  // where a line feed comes before the break, and stops at the break where none does.
  const ShareText first = ReadShareOf(format, compressed, CompressedShare{0, middle, 2, 1, true, 0}, 2, 4096);
  const bool lineEndsFirst = whole.Text.find('\n', firstThree) != std::string::npos;
  EXPECT_EQ(first.End, lineEndsFirst ? TextEnd::Ended : TextEnd::Failed)
      << first.Text.size() << " of " << whole.Text.size();
  EXPECT_EQ(first.Text,
            whole.Text.substr(0, lineEndsFirst ? whole.Text.find('\n', firstThree) + 1 : whole.Text.size()));
}

}  // namespace
}  // namespace wispmark
