// bzip2's units against the compressors themselves: files written by bzip2, lbzip2 and pbzip2 are
// cut into units at every thread count, the units are decoded out of order on several threads, and
// their bytes in file order must equal `bzip2 -dc`. Corrupt, cut and padded files must fail with a
// reason after delivering only bytes of the true text; a magic placed inside a block must not split it.
#include "searcher/bzip2/bzip2_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/decode/crafted_formats.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/support/shell_commands.h"

using namespace wispmark;

namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool HaveTool(const std::string& tool) { return CommandStatus("command -v " + tool + " >/dev/null") == 0; }

// `command` reads the file "in" and writes "out" (e.g. "bzip2 -9 -c in > out"), run in a scratch folder.
std::string RunTool(const std::string& command, const std::string& input) {
  ScratchFolder scratch;
  scratch.Write("in", input);
  EXPECT_EQ(CommandStatusIn(scratch.Path(), command + " 2>/dev/null"), 0) << command;
  return ReadWholeFile(scratch.File("out"));
}

std::string ReferenceDecode(const std::string& compressed) { return RunTool("bzip2 -dc in > out", compressed); }

bool Append(void* context, const uint8_t* bytes, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
  return true;
}

// The units of `compressed` decoded on `threads` threads in any order, then joined in file order;
// `good` says whether every unit and every stream CRC checked. With a failure, text holds the bytes
// of the units before the first one that failed, and the checked blocks that one handed over.
struct Decoded {
  Bzip2Layout Layout;
  bool Good = true;
  std::string FirstReason;
  std::string Text;
};

Decoded DecodeAll(const std::string& file, int threads, size_t mostCandidates = kMostBzip2Candidates) {
  const std::vector<uint8_t> compressed(file.begin(), file.end());  // exactly its size: overreads are seen
  Decoded result;
  result.Layout = FindBzip2Units(compressed, threads, mostCandidates);
  const std::vector<Bzip2Unit>& units = result.Layout.Units;
  std::vector<std::string> texts(units.size());
  std::vector<UnitDecoded> outcomes(units.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < units.size(); i = next++) {
        outcomes[i] = DecodeBzip2Unit(compressed, units[i], UnitSink{&texts[i], Append});
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  uint32_t combined = 0;
  for (size_t i = 0; i < units.size() && result.Good; ++i) {
    if (!outcomes[i].Good) {
      result.Good = false;
      result.FirstReason = outcomes[i].Reason;
      result.Text += texts[i];  // a failed unit hands over only checked blocks
      break;
    }
    EXPECT_EQ(outcomes[i].DecodedBytes, texts[i].size());
    if (!units[i].Walk) {
      EXPECT_EQ(Bzip2Crc(0, Bytes(texts[i]).data(), texts[i].size()), units[i].BlockCrc);
    }
    result.Text += texts[i];
    combined = CombineBzip2Crc(combined, units[i].BlockCrc);
    if (units[i].EndsStream) {
      if (combined != units[i].StreamCrc) {
        result.Good = false;
        result.FirstReason = "stream CRC mismatch";
      }
      combined = 0;
    }
  }
  if (!result.Layout.Good) {
    result.Good = false;
    if (result.FirstReason.empty()) result.FirstReason = result.Layout.Reason;
  }
  return result;
}

// Lines of words from a small vocabulary, so that the text compresses as text does.
std::string RandomText(size_t bytes, uint32_t seed) {
  static const char* const kWords[] = {"the",   "hydraulic", "ram", "of",     "a",       "dictionary", "entry", "<p>",
                                       "bzip2", "block",     "and", "stream", "Webster", "1913",       "noun",  "verb"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    const int words = 1 + static_cast<int>(random() % 14);
    for (int w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kWords[random() % std::size(kWords)];
    }
    text += '\n';
  }
  text.resize(bytes);
  return text;
}

// Long runs of one byte: a block of 100 kB before its run-length stage decodes to megabytes.
std::string Runs(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) text.append(1 + random() % 5000, static_cast<char>('a' + random() % 3));
  text.resize(bytes);
  return text;
}

std::string RandomBytes(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// The sample's first 1.5 MB: two blocks at level 9, fifteen at level 1.
std::string Sample(const std::string& name) {
  return RunTool("gzip -dc < '" + std::string(SAMPLES_FOLDER) + "/" + name + "' | head -c 1500000 > out", "");
}

struct Writer {
  const char* Tool;
  const char* Command;  // from "in" to "out"
};

const Writer kWriters[] = {
    {"bzip2", "bzip2 -1 -c in > out"},        {"bzip2", "bzip2 -9 -c in > out"},
    {"lbzip2", "lbzip2 -1 -n 3 -c in > out"}, {"lbzip2", "lbzip2 -9 -n 2 -c in > out"},
    {"pbzip2", "pbzip2 -1 -p3 -c in > out"},  {"pbzip2", "pbzip2 -9 -p2 -c in > out"},
};

constexpr int kThreadCounts[] = {1, 2, 3, 8, 17};

bool SameUnits(const Bzip2Layout& a, const Bzip2Layout& b) {
  return a.Good == b.Good && a.Units.size() == b.Units.size() &&
         std::equal(a.Units.begin(), a.Units.end(), b.Units.begin(), [](const Bzip2Unit& x, const Bzip2Unit& y) {
           return x.FirstBit == y.FirstBit && x.EndBit == y.EndBit && x.BlockCrc == y.BlockCrc && x.Level == y.Level &&
                  x.EndsStream == y.EndsStream && x.StreamCrc == y.StreamCrc;
         });
}

// The layout is the same at every thread count; the units decoded on several threads give the
// reference's bytes.
void ExpectDecodesAs(const std::string& compressed, const std::string& reference, const std::string& label) {
  const Decoded decoded = DecodeAll(compressed, 4);
  ASSERT_TRUE(decoded.Good) << label << ": " << decoded.FirstReason;
  ASSERT_EQ(decoded.Text.size(), reference.size()) << label;
  ASSERT_TRUE(decoded.Text == reference) << label;
  for (int threads : kThreadCounts) {
    EXPECT_TRUE(SameUnits(FindBzip2Units(Bytes(compressed), threads), decoded.Layout)) << label << ", " << threads;
  }
}

TEST(Bzip2Units, EveryWriterAndInputDecodesAsTheReference) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const struct {
    const char* Name;
    std::string Text;
  } inputs[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"one line", "hydraulic ram\n"},
      {"random text", RandomText(1'500'000, 1)},
      {"runs that expand", Runs(6'000'000, 2)},
      {"random bytes", RandomBytes(1'200'000, 3)},
      {"gcide excerpt", Sample("gcide-excerpt.txt.gz")},
      {"english words", Sample("english-words.txt.gz")},
  };
  for (const Writer& writer : kWriters) {
    if (!HaveTool(writer.Tool)) continue;
    for (const auto& input : inputs) {
      const std::string compressed = RunTool(writer.Command, input.Text);
      const std::string reference = ReferenceDecode(compressed);
      ASSERT_TRUE(reference == input.Text) << writer.Command << " of " << input.Name;
      ExpectDecodesAs(compressed, reference, std::string(writer.Command) + " of " + input.Name);
    }
  }
}

TEST(Bzip2Units, ConcatenatedStreamsOfEveryLevelAndEmptyOnes) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  std::string compressed;
  std::string text;
  for (int level = 1; level <= 9; ++level) {
    const std::string piece = level % 3 == 0 ? "" : RandomText(40'000 * level, 10 + level);
    compressed += RunTool("bzip2 -" + std::to_string(level) + " -c in > out", piece);
    text += piece;
  }
  ExpectDecodesAs(compressed, ReferenceDecode(compressed), "nine streams");
  const Decoded decoded = DecodeAll(compressed, 4);
  EXPECT_TRUE(decoded.Text == text);
  EXPECT_EQ(std::count_if(decoded.Layout.Units.begin(), decoded.Layout.Units.end(),
                          [](const Bzip2Unit& u) { return u.EndsStream; }),
            6);
}

// Unit boundaries and fields checked against what a unit must be: each starts with the block magic
// and its stored CRC, and ends where the next unit or the end-of-stream magic starts.
TEST(Bzip2Units, UnitsStartAtBlockMagicsAndMeetEndToEnd) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string compressed = RunTool("bzip2 -1 -c in > out", RandomText(3'000'000, 4));
  const Bzip2Layout layout = FindBzip2Units(Bytes(compressed), 4);
  ASSERT_TRUE(layout.Good) << layout.Reason;
  ASSERT_GT(layout.Units.size(), 1u);
  auto bits = [&](uint64_t at, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | ((Bytes(compressed)[(at + i) / 8] >> (7 - (at + i) % 8)) & 1);
    return value;
  };
  EXPECT_EQ(layout.Units.front().FirstBit, 32u);
  for (size_t i = 0; i < layout.Units.size(); ++i) {
    const Bzip2Unit& unit = layout.Units[i];
    EXPECT_EQ(bits(unit.FirstBit, 48), 0x314159265359u);
    EXPECT_EQ(bits(unit.FirstBit + 48, 32), unit.BlockCrc);
    EXPECT_EQ(unit.Level, '1');
    EXPECT_EQ(unit.EndsStream, i + 1 == layout.Units.size());
    if (i + 1 < layout.Units.size()) {
      EXPECT_EQ(unit.EndBit, layout.Units[i + 1].FirstBit);
    }
  }
  const Bzip2Unit& last = layout.Units.back();
  EXPECT_EQ(bits(last.EndBit, 48), 0x177245385090u);
  EXPECT_EQ(bits(last.EndBit + 48, 32), last.StreamCrc);
  EXPECT_EQ((last.EndBit + 80 + 7) / 8, compressed.size());
  // The scan looks for each of the eight shifts of a magic within a byte apart: this file has all.
  std::set<uint64_t> shifts;
  for (const Bzip2Unit& unit : layout.Units) shifts.insert(unit.FirstBit % 8);
  shifts.insert(last.EndBit % 8);
  EXPECT_EQ(shifts.size(), 8u) << "the fixture no longer puts a magic at every shift";
}

// A bzip2 block whose header holds the block magic: the stored CRC's last 10 bits, the randomised
// bit and the origin pointer and the first 13 bits of the byte-range map spell 0x314159265359. The
// origin pointer is the rank of the text among its rotations: with one byte 0x30 in front and only
// 706,866 bytes below it, the rank is 706,866; the ranges used follow the map's bits; the last three
// bytes are chosen for the CRC. The magic then starts at bit 102, inside the real block.
std::string TextWithMagicInsideItsBlock() {
  std::mt19937 random(7);
  std::string text(1, '\x30');
  auto put = [&text](char c) {
    const size_t n = text.size();
    if (n >= 3 && text[n - 1] == c && text[n - 2] == c && text[n - 3] == c) return false;  // no runs of four
    text += c;
    return true;
  };
  while (text.size() < 1 + 706'866) put(static_cast<char>(random() % 16));  // range 0x00..0x0F
  const int highRanges[] = {3, 4, 6, 8, 9, 12};  // 0x30.. (0x30 itself excepted), 0x40.., 0x60.., ...
  for (int i = 0; i < 100'000; ++i) {
    const int range = highRanges[i % std::size(highRanges)];
    int low = static_cast<int>(random() % 16);
    if (range == 3 && low == 0) low = 1;
    put(static_cast<char>(range * 16 + low));
  }
  const uint32_t prefixCrc = Bzip2Crc(0, Bytes(text).data(), text.size());
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 16; ++b) {
      for (int c = 0; c < 16; ++c) {
        const uint8_t tail[3] = {static_cast<uint8_t>(0x40 + a), static_cast<uint8_t>(0x60 + b),
                                 static_cast<uint8_t>(0x80 + c)};
        if ((Bzip2Crc(prefixCrc, tail, 3) & 0x3FF) == 0x0C5) return text + std::string(tail, tail + 3);
      }
    }
  }
  ADD_FAILURE() << "no tail gives the CRC's last bits";
  return text;
}

TEST(Bzip2Units, MagicInsideABlockDoesNotSplitIt) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string text = TextWithMagicInsideItsBlock();
  const std::string compressed = RunTool("bzip2 -9 -c in > out", text);
  ASSERT_GT(compressed.size(), 20u);
  uint64_t at102 = 0;
  for (int i = 0; i < 48; ++i) at102 = at102 << 1 | ((Bytes(compressed)[(102 + i) / 8] >> (7 - (102 + i) % 8)) & 1);
  ASSERT_EQ(at102, 0x314159265359u) << "the fixture no longer places the magic inside the block";
  for (const std::string& file : {compressed, compressed + compressed}) {
    for (int threads : kThreadCounts) {
      const Decoded decoded = DecodeAll(file, threads);
      ASSERT_TRUE(decoded.Good) << decoded.FirstReason;
      EXPECT_EQ(decoded.Layout.Units.size(), file.size() == compressed.size() ? 1u : 2u);
      EXPECT_TRUE(decoded.Text == (file.size() == compressed.size() ? text : text + text));
    }
  }
}

// A block magic with a sound header hidden in a block's selectors (valid: libbz2 reads and ignores
// them) splits the block for the finder; the stream's CRC shows which candidate to take out, and
// the units stay parallel. With two hidden, no one candidate explains the CRC: the stream is walked.
TEST(Bzip2Units, BlockMagicsInsideABlockAreTakenOutOrWalkedOver) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string text = RandomText(1'500'000, 13);
  const std::string file = RunTool("bzip2 -9 -c in > out", text);
  const std::string once = Bzip2WithMagicInsideABlock(file), twice = Bzip2WithMagicInsideABlock(once);
  ASSERT_TRUE(ReferenceDecode(once) == text);
  ASSERT_TRUE(ReferenceDecode(twice) == text);
  const size_t blocks = FindBzip2Units(Bytes(file), 2).Units.size();
  for (int threads : kThreadCounts) {
    const Decoded parallel = DecodeAll(once, threads);
    EXPECT_TRUE(parallel.Good) << parallel.FirstReason;
    EXPECT_TRUE(parallel.Text == text);
    EXPECT_EQ(parallel.Layout.Units.size(), blocks);
    const Decoded walked = DecodeAll(twice, threads);
    EXPECT_TRUE(walked.Good) << walked.FirstReason;
    EXPECT_TRUE(walked.Text == text);
    ASSERT_EQ(walked.Layout.Units.size(), 1u);
    EXPECT_TRUE(walked.Layout.Units[0].Walk);
  }
}

// Whether `bzip2 -t` accepts the file, and what `bzip2 -dc` makes of it: the oracle.
struct ToolVerdict {
  bool Accepts;
  std::string Text;
};

ToolVerdict AskBzip2(const std::string& file) {
  ScratchFolder scratch;
  scratch.Write("in", file);
  const bool accepts = CommandStatusIn(scratch.Path(), "bzip2 -t in 2>/dev/null") == 0;
  CommandStatusIn(scratch.Path(), "bzip2 -dc in > out 2>/dev/null");
  return {accepts, accepts ? ReadWholeFile(scratch.File("out")) : std::string()};
}

// As the tool decides: a file it accepts decodes to its text, whether its units are found by their
// magics or walked; one it refuses fails, with the reason when one is given, after delivering only
// bytes of the true text, in order.
void ExpectAsTheTool(const std::string& broken, const std::string& text, const std::string& label,
                     const std::string& reason = "") {
  const ToolVerdict tool = AskBzip2(broken);
  for (const size_t most : {kMostBzip2Candidates, size_t{0}})
    for (int threads : {1, 3}) {
      const std::string where = label + (most == 0 ? ", walked" : "") + ", threads " + std::to_string(threads);
      const Decoded decoded = DecodeAll(broken, threads, most);
      EXPECT_EQ(decoded.Good, tool.Accepts) << where << ": " << decoded.FirstReason;
      if (tool.Accepts) {
        EXPECT_TRUE(decoded.Text == tool.Text) << where;
        continue;
      }
      EXPECT_TRUE(decoded.Text.size() <= text.size() && text.compare(0, decoded.Text.size(), decoded.Text) == 0)
          << where << ": bytes that are not the file's text";
      if (!reason.empty() && most != 0) {
        EXPECT_EQ(decoded.FirstReason, reason) << where;
      }
      EXPECT_TRUE(decoded.FirstReason.rfind("bzip2: ", 0) == 0 || decoded.FirstReason == "stream CRC mismatch")
          << where << ": " << decoded.FirstReason;
    }
}

TEST(Bzip2Units, BrokenFilesFailWithAReason) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string text = RandomText(450'000, 5);
  const std::string compressed = RunTool("bzip2 -1 -c in > out", text);
  const Bzip2Layout layout = FindBzip2Units(Bytes(compressed), 2);
  ASSERT_TRUE(layout.Good && layout.Units.size() >= 4);
  const Bzip2Unit& second = layout.Units[1];
  auto flipBit = [](std::string s, uint64_t bit) {
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
    return s;
  };
  const uint64_t middle = (second.FirstBit + second.EndBit) / 2;
  const struct {
    const char* Label;
    std::string Broken;
    std::string Reason;  // empty: any reason, or none where the tool accepts the file
  } cases[] = {
      {"stored block CRC", flipBit(compressed, second.FirstBit + 48 + 7), "bzip2: block CRC mismatch"},
      {"stream CRC", flipBit(compressed, layout.Units.back().EndBit + 60), "bzip2: stream CRC mismatch"},
      {"bytes in a block's middle",
       [&] {
         std::string s = compressed;
         for (uint64_t i = 0; i < 4; ++i) s[middle / 8 + i] = static_cast<char>(~s[middle / 8 + i]);
         return s;
       }(),
       ""},
      {"a block magic", flipBit(compressed, second.FirstBit + 20), ""},
      {"the end magic", flipBit(compressed, layout.Units.back().EndBit + 20), "bzip2: corrupt data after the block"},
      {"stream header", "BZh0" + compressed.substr(4), "bzip2: no stream header (\"BZh1\" to \"BZh9\")"},
      {"not bzip2", "plain text\n", "bzip2: no stream header (\"BZh1\" to \"BZh9\")"},
      {"empty file", "", "bzip2: no stream header (\"BZh1\" to \"BZh9\")"},
      // Bytes behind a stream that start no stream are ignored, as bzip2 ignores them.
      {"trailing bytes", compressed + "garbage", ""},
      {"trailing zero", compressed + std::string(1, '\0'), ""},
      {"trailing level 0", compressed + "BZh0" + compressed.substr(4), ""},
      {"trailing B", compressed + "B", "bzip2: the file ends inside a stream (cut short?)"},
      {"trailing header", compressed + "BZh9", "bzip2: the file ends inside a stream (cut short?)"},
      {"trailing header and bytes", compressed + "BZh9" + std::string(6, '\x55'),
       "bzip2: bytes after the end of a stream that start no stream"},
      {"stream header alone", "BZh9", "bzip2: the file ends inside a stream (cut short?)"},
      {"end magics over and over",
       [] {
         std::string s = "BZh9";
         for (int i = 0; i < 100'000; ++i) s += "\x17\x72\x45\x38\x50\x90";
         return s;
       }(),
       "bzip2: stream CRC mismatch (a stream of no block)"},
      {"a block magic, then end magics",
       [] {
         std::string s = "BZh9\x31\x41\x59\x26\x53\x59";
         for (int i = 0; i < 100'000; ++i) s += "\x17\x72\x45\x38\x50\x90";
         return s;
       }(),
       "bzip2: corrupt block header"},
  };
  for (const auto& c : cases) ExpectAsTheTool(c.Broken, text, c.Label, c.Reason);
  // Cut anywhere: inside the end magic and its CRC, at and around each unit's magic, in a block.
  // Every block before the cut that is whole decodes; the reason is the cut's or the last block's.
  std::vector<uint64_t> cuts = {compressed.size() - 1, compressed.size() - 4, compressed.size() - 8, 5, 4, 3, 0};
  for (const Bzip2Unit& unit : layout.Units) {
    for (int64_t delta : {-1, 0, 3, 7, 11, 200}) cuts.push_back(unit.FirstBit / 8 + delta);
  }
  std::vector<uint64_t> textAfterBlock;  // the decoded bytes up to each block's end
  for (const Bzip2Unit& unit : layout.Units) {
    std::string one;
    ASSERT_TRUE(DecodeBzip2Unit(Bytes(compressed), unit, UnitSink{&one, Append}).Good);
    textAfterBlock.push_back((textAfterBlock.empty() ? 0 : textAfterBlock.back()) + one.size());
  }
  for (uint64_t cut : cuts) {
    const std::string cutFile = compressed.substr(0, cut);
    ExpectAsTheTool(cutFile, text, "cut at " + std::to_string(cut),
                    cut <= 3 ? "bzip2: no stream header (\"BZh1\" to \"BZh9\")" : "");
    // A block followed by the whole next magic is delivered.
    uint64_t expected = 0;
    for (size_t b = 0; b < layout.Units.size() && layout.Units[b].EndBit + 48 <= cut * 8; ++b)
      expected = textAfterBlock[b];
    const Decoded decoded = DecodeAll(cutFile, 2);
    EXPECT_GE(decoded.Text.size(), expected) << "cut at " << cut << ": a whole block before the cut is lost";
  }
}

// Where the damage lies after a whole block, the unit fails with a reason that says so, and the
// bytes it handed over are that block's, checked: a caller may keep them.
TEST(Bzip2Units, DamageAfterAGoodBlockLeavesItsBytesChecked) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string first = RandomText(250'000, 11);
  const std::string second = RandomText(50'000, 12);
  const std::string one = RunTool("bzip2 -1 -c in > out", first);
  const std::string two = RunTool("bzip2 -1 -c in > out", second);
  const Bzip2Layout layout = FindBzip2Units(Bytes(one), 1);
  ASSERT_TRUE(layout.Good && layout.Units.size() == 3);
  std::string firstBlock;
  ASSERT_TRUE(DecodeBzip2Unit(Bytes(one), layout.Units[0], UnitSink{&firstBlock, Append}).Good);
  std::string lastBlock;
  ASSERT_TRUE(DecodeBzip2Unit(Bytes(one), layout.Units[2], UnitSink{&lastBlock, Append}).Good);
  std::string noSecondMagic = one;
  noSecondMagic[layout.Units[1].FirstBit / 8 + 2] ^= 0x10;
  const Bzip2Layout lone = FindBzip2Units(Bytes(two), 1);
  ASSERT_TRUE(lone.Good && lone.Units.size() == 1);
  // Units that run on past their block: over a damaged magic, or over a stream's end into bytes
  // that start no stream (which a layout takes as trailing bytes, and ignores).
  const std::string pastOne = one + "BZx1" + two.substr(4), pastTwo = two + "BZx1" + two.substr(4);
  auto toEnd = [](const Bzip2Unit& unit, const std::string& file) {
    Bzip2Unit longer = unit;
    longer.EndBit = file.size() * 8;
    longer.EndsStream = false;
    return longer;
  };
  const struct {
    const char* Label;
    std::string Broken;
    Bzip2Unit Unit;
    std::string Bytes;  // of the failing unit
    const char* Reason;
  } cases[] = {
      {"the next block's magic", noSecondMagic, FindBzip2Units(Bytes(noSecondMagic), 2).Units[0], firstBlock,
       "bzip2: corrupt data after the block"},
      // Read on past the end magic, the stream's CRC is that of three blocks, not of this one.
      {"the next stream's header", pastOne, toEnd(layout.Units[2], pastOne), lastBlock,
       "bzip2: corrupt data after the block"},
      {"the next stream's header, after one block", pastTwo, toEnd(lone.Units[0], pastTwo), second,
       "bzip2: corrupt data after the block (a stream ends inside the unit)"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    const UnitDecoded decoded = DecodeBzip2Unit(Bytes(c.Broken), c.Unit, UnitSink{&bytes, Append});
    EXPECT_FALSE(decoded.Good) << c.Label;
    EXPECT_STREQ(decoded.Reason, c.Reason) << c.Label;
    EXPECT_TRUE(bytes == c.Bytes) << c.Label;
    EXPECT_EQ(decoded.DecodedBytes, c.Bytes.size()) << c.Label;
  }
  for (const std::string& file : {pastOne, pastTwo}) EXPECT_TRUE(DecodeAll(file, 2).Good);
}

// Random damage of every kind: never a crash, never a byte that is not the file's.
TEST(Bzip2Units, RandomDamageNeverDeliversWrongBytes) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string text = RandomText(300'000, 6);
  const std::string compressed = RunTool("bzip2 -1 -c in > out", text) + RunTool("bzip2 -2 -c in > out", text);
  const std::string both = text + text;
  std::mt19937 random(8);
  for (int round = 0; round < 60; ++round) {
    std::string broken = compressed;
    const int damage = 1 + static_cast<int>(random() % 3);
    for (int d = 0; d < damage; ++d) {
      const size_t at = random() % broken.size();
      switch (random() % 3) {
        case 0:
          broken[at] = static_cast<char>(broken[at] ^ (1 << (random() % 8)));
          break;
        case 1:
          broken[at] = static_cast<char>(random());
          break;
        default:
          broken.resize(at);
          break;
      }
      if (broken.empty()) break;
    }
    const Decoded decoded = DecodeAll(broken, 1 + round % 4);
    EXPECT_TRUE(decoded.Text.size() <= both.size() && both.compare(0, decoded.Text.size(), decoded.Text) == 0)
        << "round " << round << ": bytes that are not the file's text";
    if (decoded.Good) {
      EXPECT_TRUE(decoded.Text == both) << "round " << round;
    }
  }
}

TEST(Bzip2Units, SinkAbandonsAUnit) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string text = RandomText(450'000, 9);
  const std::string compressed = RunTool("bzip2 -1 -c in > out", text);
  struct Count {
    uint64_t Bytes = 0;
    uint64_t Limit;
  } count{0, 50'000};
  auto take = [](void* context, const uint8_t*, size_t length) {
    auto* c = static_cast<Count*>(context);
    c->Bytes += length;
    return c->Bytes < c->Limit;
  };
  // A block unit hands its block over once checked; a walk stops at the first block refused.
  for (const size_t most : {kMostBzip2Candidates, size_t{0}}) {
    const Bzip2Layout layout = FindBzip2Units(Bytes(compressed), 2, most);
    ASSERT_TRUE(layout.Good);
    ASSERT_EQ(layout.Units[0].Walk, most == 0);
    count.Bytes = 0;
    const UnitDecoded decoded = DecodeBzip2Unit(Bytes(compressed), layout.Units[0], UnitSink{&count, take});
    EXPECT_FALSE(decoded.Good);
    EXPECT_TRUE(decoded.Abandoned);
    EXPECT_EQ(decoded.DecodedBytes, count.Bytes);
    EXPECT_LT(decoded.DecodedBytes, text.size());
  }
}

// Units no layout gives: outside the bytes, of no level, longer than their block's header allows
// (which would be copied whole, however long), or where no block starts.
TEST(Bzip2Units, ImpossibleUnitsAreRefused) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  const std::string real = RunTool("bzip2 -1 -c in > out", RandomBytes(250'000, 4));
  const Bzip2Layout layout = FindBzip2Units(Bytes(real), 1);
  ASSERT_TRUE(layout.Good && layout.Units.size() >= 2);
  const std::string compressed = real + std::string(3'000'000, '\x55');
  std::string sink;
  const uint64_t bits = compressed.size() * 8, first = layout.Units[0].FirstBit, crc = layout.Units[0].BlockCrc;
  const uint64_t inside = real.size() * 8 + 64;  // in the bytes behind the stream
  const struct {
    Bzip2Unit Unit;
    const char* Reason;
  } cases[] = {
      {{0, bits + 8, 0, '9', false, 0, false}, "bzip2: the unit lies outside the compressed bytes"},
      {{320, 200, 0, '9', false, 0, false}, "bzip2: the unit lies outside the compressed bytes"},
      {{32, 200, 0, '0', false, 0, false}, "bzip2: the unit lies outside the compressed bytes"},
      {{32, 40, 0, '1', false, 0, false}, "bzip2: the unit lies outside the compressed bytes"},
      {{3, bits, 0, '1', false, 0, true}, "bzip2: the unit lies outside the compressed bytes"},
      {{first, bits, static_cast<uint32_t>(crc), '1', false, 0, false},
       "bzip2: the unit is longer than any block of its level"},
      {{first, layout.Units[1].EndBit + 2'000'000, static_cast<uint32_t>(crc), '1', false, 0, false},
       "bzip2: the unit is longer than any block of its level"},
      {{inside, inside + 1'000'000, 0, '1', false, 0, false}, "bzip2: corrupt block"},
  };
  for (const auto& c : cases) {
    const UnitDecoded decoded = DecodeBzip2Unit(Bytes(compressed), c.Unit, UnitSink{&sink, Append});
    EXPECT_FALSE(decoded.Good);
    EXPECT_STREQ(decoded.Reason, c.Reason) << c.Unit.FirstBit << ".." << c.Unit.EndBit;
  }
  EXPECT_TRUE(sink.empty());
}

TEST(Bzip2Units, CrcOfKnownTextAndCombination) {
  const std::string check = "123456789";
  EXPECT_EQ(Bzip2Crc(0, Bytes(check).data(), check.size()), 0xFC891918u);  // CRC-32/BZIP2's check value
  EXPECT_EQ(Bzip2Crc(Bzip2Crc(0, Bytes(check).data(), 4), Bytes(check).data() + 4, 5), 0xFC891918u);
  static_assert(CombineBzip2Crc(0, 0x12345678) == 0x12345678);
  static_assert(CombineBzip2Crc(0x80000001, 0) == 0x00000003);
}

}  // namespace
