// One gzip member cut into chunks at guessed block starts. The block finder, tried at every bit of
// small real files, finds every block start that our own inflate reports (dynamic headers, and the
// block behind each stored one); the guesses that are no block start, and starts placed anywhere
// at all, are rejected by the chunk decoding: the text comes out whole and right. Every form decodes
// as the text through the source at 1 to 17 threads, and damaged forms stop with the bytes gzip -dc
// gives before the break.
#include "searcher/gzip/gzip_chunks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/grouped_decimal.h"
#include "searcher/decode/compressed_source.h"
#include "searcher/inflate/deflate_block_finder.h"
#include "searcher/inflate/inflate_markers.h"
#include "tests/decode/compressed_fixtures.h"
#include "tests/gzip/gzip_forms.h"
#include "tests/support/shell_commands.h"

namespace wispmark {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct TrueBlock {
  uint64_t Bit;
  uint32_t Type;
  bool Final;
};

// Every block of the member at `start`, as our inflate meets them; the text it decodes.
std::vector<TrueBlock> BlocksOf(std::span<const uint8_t> gzip, uint64_t start, std::string& text) {
  auto inflater = std::make_unique<inflate::Inflater>();
  inflate::StartInflate(*inflater, gzip, start * 8);
  std::vector<uint8_t> out(64 << 20);
  std::vector<TrueBlock> blocks;
  size_t produced = 0;
  for (;;) {
    const uint64_t bit = inflate::BitPosition(inflater->Reader);
    const uint32_t header = static_cast<uint32_t>(gzip[bit / 8] | gzip[bit / 8 + 1] << 8) >> (bit % 8);
    blocks.push_back({bit, header >> 1 & 3, (header & 1) != 0});
    const inflate::Stop stop = inflate::Inflate(*inflater, out.data(), produced, out.size(), 0);
    EXPECT_EQ(stop, inflate::Stop::BlockStart);
    if (stop != inflate::Stop::BlockStart || inflater->Phase == inflate::InflatePhase::StreamEnd) break;
  }
  text.assign(reinterpret_cast<char*>(out.data()), produced);
  return blocks;
}

const CompressedFormat& Gzip() { return CompressedFormats()[1]; }

// A gzip format whose units start where the test says.
std::vector<GzipUnitStart> gChosenStarts;
const CompressedFormat& GzipAtChosenStarts() {
  static CompressedFormat format = [] {
    CompressedFormat chosen = Gzip();
    chosen.FindUnits = [](std::span<const uint8_t> compressed, int, uint64_t) {
      return GzipLayoutFromStarts(compressed, gChosenStarts);
    };
    return chosen;
  }();
  return format;
}

struct Decoded {
  std::string Text;
  std::string Failure;
};

Decoded DecodeAll(const CompressedFormat& format, const std::string& compressed, int threads, uint64_t group) {
  CompressedSource source{};
  EXPECT_TRUE(StartCompressedSource(source, format, Bytes(compressed), threads, group));
  Decoded decoded;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const SourceRead read = ReadDecoded(source, buffer.data(), buffer.size());
    decoded.Text.append(reinterpret_cast<const char*>(buffer.data()), read.Bytes);
    if (read.End == TextEnd::Failed || read.End == TextEnd::Shrank) {
      decoded.Failure = read.Reason != nullptr ? read.Reason : "shrank";
      break;
    }
    if (read.End == TextEnd::Ended) break;
  }
  CloseCompressedSource(source);
  return decoded;
}

// The member decoded with its units started at each list of starts, on each thread count: the
// whole text, no failure, whichever starts were false.
void ExpectWholeTextAtChosenStarts(std::initializer_list<const std::vector<GzipUnitStart>*> startLists,
                                   std::initializer_list<int> threadCounts, const std::string& gzip,
                                   const std::string& text) {
  for (const std::vector<GzipUnitStart>* starts : startLists)
    for (int threads : threadCounts) {
      gChosenStarts = *starts;
      const Decoded chunked = DecodeAll(GzipAtChosenStarts(), gzip, threads, 1);
      EXPECT_EQ(chunked.Failure, "");
      EXPECT_TRUE(chunked.Text == text) << chunked.Text.size() << " bytes instead of " << text.size();
    }
}

TEST(GzipChunks, TheFinderFindsEveryTrueBlockStartAndTheChunksRejectItsFalseOnes) {
  const std::string text = SampleText("gcide-excerpt.txt", 500'000) + SampleText("english-words.txt", 200'000) +
                           RandomWordLines(60'000, 42, 3);
  for (const GzipForm& form : GzipForms()) {
    if (!form.OneMember) continue;
    SCOPED_TRACE(form.Name);
    ScratchFolder folder;
    const std::string gzip = MakeGzipForm(folder, form, text);
    const size_t data = GzipDataStart(gzip);
    std::string decoded;
    const std::vector<TrueBlock> blocks = BlocksOf(Bytes(gzip), data, decoded);
    ASSERT_TRUE(decoded == text);
    std::set<uint64_t> trueStarts;
    for (const TrueBlock& block : blocks) trueStarts.insert(block.Bit);
    // Every bit of the deflate data tried.
    BlockFinder finder;
    std::set<uint64_t> guesses;
    for (uint64_t bit = data * 8; bit < (gzip.size() - 8) * 8; ++bit) {
      const bool dynamic = DynamicBlockAt(Bytes(gzip), bit, finder);
      if (dynamic) guesses.insert(bit);
      const uint64_t behind = bit % 8 == 0 ? BlockAfterStored(Bytes(gzip), bit / 8, finder) : kNoBlockStart;
      if (behind != kNoBlockStart) guesses.insert(behind);
      // The scan over a stretch finds what the checks at each bit find.
      ASSERT_EQ(FindBlockStart(Bytes(gzip), bit, bit + 1, finder), behind != kNoBlockStart ? behind
                                                                   : dynamic               ? bit
                                                                                           : kNoBlockStart);
    }
    size_t found = 0;
    for (size_t b = 0; b + 1 < blocks.size(); ++b) {
      const TrueBlock& block = blocks[b];
      if (block.Final) continue;
      if (block.Type == 2) {
        EXPECT_TRUE(guesses.count(block.Bit)) << "dynamic block at bit " << block.Bit;
        found += guesses.count(block.Bit);
      }
      if (block.Type == 0) {
        EXPECT_TRUE(guesses.count(blocks[b + 1].Bit)) << "the block behind the stored one at bit " << block.Bit;
        found += guesses.count(blocks[b + 1].Bit);
      }
    }
    std::vector<GzipUnitStart> falseGuesses{{0, GzipStartKind::Member}};
    for (uint64_t guess : guesses)
      if (!trueStarts.count(guess)) falseGuesses.push_back({guess, GzipStartKind::Block});
    std::printf("%s: %zu blocks, %zu found among %zu guesses, %zu false\n", form.Name, blocks.size(), found,
                guesses.size(), falseGuesses.size() - 1);
    // The false guesses as units, then every guess: the text whole, at any thread count.
    std::vector<GzipUnitStart> everyGuess{{0, GzipStartKind::Member}};
    for (uint64_t guess : guesses) everyGuess.push_back({guess, GzipStartKind::Block});
    ExpectWholeTextAtChosenStarts({&falseGuesses, &everyGuess}, {1, 3, 17}, gzip, text);
  }
}

// Units started anywhere: at every 997th bit, every true block start, a few bits beside each true
// start. Only the true ones may start for real; the text comes out whole.
TEST(GzipChunks, StartsAnywhereNeverChangeTheText) {
  const std::string text = SampleText("gcide-excerpt.txt", 400'000);
  for (const GzipForm& form : GzipForms()) {
    if (!form.OneMember) continue;
    SCOPED_TRACE(form.Name);
    ScratchFolder folder;
    const std::string gzip = MakeGzipForm(folder, form, text);
    const size_t data = GzipDataStart(gzip);
    std::string decoded;
    const std::vector<TrueBlock> blocks = BlocksOf(Bytes(gzip), data, decoded);
    std::vector<GzipUnitStart> anywhere{{0, GzipStartKind::Member}}, everyTrue{{0, GzipStartKind::Member}},
        beside{{0, GzipStartKind::Member}};
    for (uint64_t bit = data * 8 + 997; bit < gzip.size() * 8; bit += 997)
      anywhere.push_back({bit, GzipStartKind::Block});
    for (const TrueBlock& block : blocks) {
      if (block.Bit / 8 > data) everyTrue.push_back({block.Bit, GzipStartKind::Block});
      if (block.Bit / 8 > data + 1) beside.push_back({block.Bit - 9, GzipStartKind::Block});
    }
    ExpectWholeTextAtChosenStarts({&anywhere, &everyTrue, &beside}, {2, 6, 17}, gzip, text);
  }
}

TEST(GzipChunks, EveryFormDecodesAsTheTextAtEveryThreadCountAndGroup) {
  const std::string text = SampleText("english-words.txt", 500'000) + RandomWordLines(300'000, 44, 11);
  for (const GzipForm& form : GzipForms()) {
    ScratchFolder folder;
    const std::string gzip = MakeGzipForm(folder, form, text);
    for (int threads : {1, 2, 5, 17})
      for (uint64_t group : {uint64_t{1}, uint64_t{40'000}, kUnitGroupBytes}) {
        SCOPED_TRACE(std::string(form.Name) + ", threads " + std::to_string(threads) + ", group " +
                     std::to_string(group));
        const Decoded decoded = DecodeAll(Gzip(), gzip, threads, group);
        EXPECT_EQ(decoded.Failure, "");
        EXPECT_TRUE(decoded.Text == text) << decoded.Text.size() << " bytes instead of " << text.size();
      }
  }
}

// zlib's text of the members in order, to the first fault (gzip -dc itself lets a member's
// back-references reach into the member before it, which RFC 1952's members never do).
const char kZlibMembers[] =
    "python3 -c \"import sys,zlib\n"
    "d=open(sys.argv[1],'rb').read(); p=0; out=sys.stdout.buffer\n"
    "while p < len(d) and d[p:].strip(b'\\0'):\n"
    "  z=zlib.decompressobj(31)\n"
    "  try:\n"
    "    for i in range(p, len(d), 4096): out.write(z.decompress(d[i:i+4096]))\n"
    "  except zlib.error: break\n"
    "  if not z.eof: break\n"
    "  p=len(d)-len(z.unused_data)\n\" ";

// Damaged chunked members: the break is named with the decoded byte, and the bytes before it are
// those zlib gives (one symbol more where ISA-L decodes a whole member).
TEST(GzipChunks, DamagedMembersStopWithTheBytesZlibGivesBeforeTheBreak) {
  const std::string text = SampleText("gcide-excerpt.txt", 600'000);
  std::mt19937 random(46);
  for (const GzipForm& form : GzipForms()) {
    ScratchFolder folder;
    const std::string good = MakeGzipForm(folder, form, text);
    for (int trial = 0; trial < 6; ++trial) {
      std::string damaged = good;
      if (trial == 5) {
        damaged.resize(damaged.size() - 1 - random() % 1000);
      } else {
        const size_t at = 30 + random() % (damaged.size() - 40);
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
      }
      folder.Write("damaged.gz", damaged);
      const std::string byZlib = CommandOutput(kZlibMembers + folder.File("damaged.gz"));
      for (int threads : {1, 4, 17}) {
        SCOPED_TRACE(std::string(form.Name) + ", trial " + std::to_string(trial) + ", threads " +
                     std::to_string(threads));
        const Decoded decoded = DecodeAll(Gzip(), damaged, threads, 1);
        if (decoded.Failure.empty()) {
          // A flip that leaves the member valid (in a stored byte of a name, say) must give gzip's text.
          EXPECT_TRUE(decoded.Text == byZlib);
          continue;
        }
        EXPECT_EQ(decoded.Failure.rfind("gzip: ", 0), 0u) << decoded.Failure;
        common::GroupedDecimalBuffer digits;
        EXPECT_NE(decoded.Failure.find(std::string(" at decoded byte ") +
                                       common::GroupedDecimal(decoded.Text.size(), digits)),
                  std::string::npos)
            << decoded.Failure;
        const size_t common = std::min(decoded.Text.size(), byZlib.size());
        EXPECT_TRUE(decoded.Text.compare(0, common, byZlib, 0, common) == 0)
            << decoded.Failure << ", " << decoded.Text.size() << " bytes, gzip gave " << byZlib.size();
      }
    }
  }
}

// Found by the test above: zlib ends a stored member with an empty final stored block, and a chunk
// that started on it ended the member with no text of its own; its trailer went unchecked, and a
// changed byte passed.
TEST(GzipChunks, AChunkOfNoTextStillChecksTheTrailer) {
  const std::string text = SampleText("gcide-excerpt.txt", 300'000);
  const GzipForm* stored = nullptr;
  for (const GzipForm& form : GzipForms())
    if (std::string(form.Name) == "python, stored") stored = &form;
  ASSERT_NE(stored, nullptr);
  ScratchFolder folder;
  std::string damaged = MakeGzipForm(folder, *stored, text);
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 4);
  for (int threads : {1, 4, 17}) {
    const Decoded decoded = DecodeAll(Gzip(), damaged, threads, 1);
    EXPECT_NE(decoded.Failure.find("gzip: corrupt data (incorrect data check) at decoded byte 300,000"),
              std::string::npos)
        << "threads " << threads << ": " << decoded.Failure;
  }
}

}  // namespace
}  // namespace wispmark
