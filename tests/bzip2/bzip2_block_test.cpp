// Our bzip2 block decoder against libbz2: blocks written by libbz2 over inputs chosen for every
// alphabet size, run-length edge, selector and table count and block size, and by the bzip2,
// lbzip2 and pbzip2 tools and Python's bz2, must all be taken and decode to the input; damaged
// blocks must be refused with nothing handed over, or decode exactly as libbz2 decodes them.
#include "searcher/bzip2/bzip2_block.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "searcher/bzip2/bzip2_units.h"
#include "tests/bzip2/bzip2_block_reference.h"
#include "tests/driver/wispmark_runner.h"

using namespace wispmark;

namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Libbz2Compress(const std::string& text, int level) {
  std::string out(text.size() + text.size() / 100 + 600, '\0');
  auto length = static_cast<unsigned>(out.size());
  const int code = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(text.data()),
                                            static_cast<unsigned>(text.size()), level, 0, 30);
  EXPECT_EQ(code, BZ_OK);
  out.resize(length);
  return out;
}

bool Append(void* context, const uint8_t* bytes, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
  return true;
}

// Every block of the file through our decoder alone; the stream CRCs combined from the CRCs it
// computed. Fails the test at the first block it does not take.
std::string DecodeEveryBlock(const std::string& file, const std::string& label) {
  const std::vector<uint8_t> compressed(file.begin(), file.end());  // exactly its size: overreads are seen
  const Bzip2Layout layout = FindBzip2Units(compressed, 2);
  EXPECT_TRUE(layout.Good) << label << ": " << layout.Reason;
  std::string text;
  uint32_t combined = 0;
  for (size_t b = 0; b < layout.Units.size(); ++b) {
    const Bzip2Unit& unit = layout.Units[b];
    std::string piece;
    const Bzip2BlockDecoded decoded = DecodeBzip2Block(compressed, unit, UnitSink{&piece, Append});
    if (decoded.Verdict != Bzip2BlockVerdict::Decoded) {
      ADD_FAILURE() << label << ": block " << b << " refused: " << (decoded.Why ? decoded.Why : "?");
      return text;
    }
    EXPECT_EQ(decoded.DecodedBytes, piece.size()) << label;
    EXPECT_EQ(decoded.Crc, Bzip2Crc(0, Bytes(piece).data(), piece.size())) << label;
    combined = CombineBzip2Crc(combined, decoded.Crc);
    if (unit.EndsStream) {
      EXPECT_EQ(combined, unit.StreamCrc) << label << ": block " << b;
      combined = 0;
    }
    text += piece;
  }
  return text;
}

// Random bytes over `alphabet` distinct values spread over 0..255.
std::string OverAlphabet(int alphabet, size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>((random() % alphabet) * 97 % 256);
  return text;
}

// Runs of exactly `run` equal bytes, each byte unlike the one before: the run-length stage's edges.
std::string RunsOf(size_t run, size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  char last = 0;
  while (text.size() < bytes) {
    char c;
    do c = static_cast<char>('a' + random() % 6);
    while (c == last);
    text.append(run, c);
    last = c;
  }
  return text;
}

// A short random phrase repeated: the transform's output is long runs of one byte, which
// move-to-front makes long RUNA/RUNB runs.
std::string Repeated(size_t period, size_t bytes, uint32_t seed) {
  const std::string phrase = OverAlphabet(40, period, seed);
  std::string text;
  while (text.size() < bytes) text += phrase;
  text.resize(bytes);
  return text;
}

std::string WordText(size_t bytes, uint32_t seed) {
  static const char* const kWords[] = {"the", "hydraulic", "ram", "of",   "a",       "dictionary", "entry", "<p>",
                                       "by",  "block",     "and", "wave", "Webster", "1913",       "noun",  "verb",
                                       "Q",   "zephyr",    "x",   "--",   "(",       ")",          "\t",    "\r"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    const int words = 1 + static_cast<int>(random() % 14);
    for (int w = 0; w < words; ++w) text += std::string(w > 0 ? " " : "") + kWords[random() % std::size(kWords)];
    text += '\n';
  }
  text.resize(bytes);
  return text;
}

struct Case {
  std::string Name;
  int Level;
  std::string Text;
};

std::vector<Case> LibbzCases() {
  std::vector<Case> cases;
  for (int alphabet = 1; alphabet <= 256; ++alphabet) {
    cases.push_back({"alphabet " + std::to_string(alphabet), 1 + alphabet % 9, OverAlphabet(alphabet, 2500, alphabet)});
  }
  for (size_t run : {1,   2,   3,   4,   5,   6,   7,   8,   9,   250, 254, 255, 256, 257, 258,
                     259, 260, 261, 262, 263, 264, 300, 515, 516, 517, 518, 519, 520, 4000}) {
    cases.push_back({"runs of " + std::to_string(run), 9, RunsOf(run, 60'000, static_cast<uint32_t>(run))});
  }
  cases.push_back({"one byte a million times", 1, std::string(1'000'000, 'x')});
  cases.push_back({"a run that ends the input", 2, WordText(5000, 7) + std::string(4, 'y')});
  // A text that is a shorter one repeated ("abab") has links of several cycles: small blocks
  // walk whole, large ones in pieces.
  for (size_t period : {1, 2, 3, 7, 64, 1000}) {
    cases.push_back({"phrase of " + std::to_string(period) + " repeated", 9, Repeated(period, 850'000, 11)});
    cases.push_back({"phrase of " + std::to_string(period) + " repeated, small", 1, Repeated(period, 6000, 12)});
  }
  // Symbols that fill 1 to 18001 selectors of 50, and the symbol counts where the tables go
  // from 2 to 6 (random bytes have no runs: a symbol each, and the end of block).
  for (size_t bytes : {1,   2,   48,  49,  50,   51,   99,   100,  101,  198,  199,  200,  201,
                       598, 599, 600, 601, 1198, 1199, 1200, 1201, 2398, 2399, 2400, 2401, 25'000}) {
    cases.push_back({"random bytes, " + std::to_string(bytes), 1, OverAlphabet(256, bytes, 5)});
  }
  cases.push_back({"a full level-9 block of random bytes", 9, OverAlphabet(256, 899'981, 6)});
  for (int level = 1; level <= 9; ++level) {
    cases.push_back({"text at level " + std::to_string(level), level, WordText(1'200'000, 20 + level)});
  }
  return cases;
}

TEST(Bzip2Block, EveryLibbz2BlockDecodesAsItsInput) {
  for (const Case& c : LibbzCases()) {
    const std::string file = Libbz2Compress(c.Text, c.Level);
    const std::string text = DecodeEveryBlock(file, c.Name);
    ASSERT_EQ(text.size(), c.Text.size()) << c.Name;
    ASSERT_TRUE(text == c.Text) << c.Name;
  }
}

bool HaveTool(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null").c_str()) == 0; }

// `command` reads "in" and writes "out" in a scratch folder.
std::string RunTool(const std::string& command, const std::string& input) {
  const ScratchFolder scratch;
  scratch.Write("in", input);
  const std::string line = "cd '" + scratch.Path() + "' && " + command + " 2>/dev/null";
  EXPECT_EQ(std::system(line.c_str()), 0) << command;
  return ReadWholeFile(scratch.File("out"));
}

std::string Sample(const std::string& name, size_t bytes) {
  return RunTool(
      "gzip -dc < '" + std::string(SAMPLES_FOLDER) + "/" + name + "' | head -c " + std::to_string(bytes) + " > out",
      "");
}

TEST(Bzip2Block, EveryWritersBlocksDecodeAsTheInput) {
  const struct {
    const char* Tool;
    const char* Command;
  } writers[] = {
      {"bzip2", "bzip2 -1 -c in > out"},
      {"bzip2", "bzip2 -9 -c in > out"},
      {"lbzip2", "lbzip2 -1 -n 3 -c in > out"},
      {"lbzip2", "lbzip2 -9 -n 2 -c in > out"},
      {"pbzip2", "pbzip2 -1 -p3 -c in > out"},
      {"pbzip2", "pbzip2 -9 -p2 -c in > out"},
      {"python3",
       "python3 -c 'import bz2,sys; open(\"out\",\"wb\").write(bz2.compress(open(\"in\",\"rb\").read(), 1))'"},
      {"python3",
       "python3 -c 'import bz2,sys; open(\"out\",\"wb\").write(bz2.compress(open(\"in\",\"rb\").read(), 9))'"},
  };
  const Case inputs[] = {
      {"gcide excerpt", 0, Sample("gcide-excerpt.txt.gz", 2'000'000)},
      {"english words", 0, Sample("english-words.txt.gz", 1'000'000)},
      {"runs", 0, RunsOf(259, 300'000, 3) + RunsOf(4, 300'000, 4)},
      {"random bytes", 0, OverAlphabet(256, 300'000, 8)},
      {"one byte", 0, "x"},
  };
  for (const auto& writer : writers) {
    if (!HaveTool(writer.Tool)) continue;
    for (const Case& input : inputs) {
      const std::string label = std::string(writer.Command) + " of " + input.Name;
      const std::string text = DecodeEveryBlock(RunTool(writer.Command, input.Text), label);
      ASSERT_EQ(text.size(), input.Text.size()) << label;
      ASSERT_TRUE(text == input.Text) << label;
    }
  }
}

// Our decoder on one unit against libbz2's reference on the same bits: a refusal hands over
// nothing; a decoded block is libbz2's, byte for byte. And the unit decoder, which falls back to
// libbz2 on a refusal, must agree with libbz2 whatever ours did.
void ExpectAgreesWithLibbz2(std::span<const uint8_t> compressed, const Bzip2Unit& unit, const std::string& label) {
  std::string ours;
  const Bzip2BlockDecoded decoded = DecodeBzip2Block(compressed, unit, UnitSink{&ours, Append});
  const bzip2_reference::Decoded reference = bzip2_reference::Libbz2Unit(compressed, unit);
  if (decoded.Verdict == Bzip2BlockVerdict::Refused) {
    EXPECT_TRUE(ours.empty()) << label;
  } else {
    ASSERT_EQ(decoded.Verdict, Bzip2BlockVerdict::Decoded) << label;
    EXPECT_TRUE(reference.Good) << label << ": we decoded what libbz2 refuses";
    EXPECT_TRUE(ours == reference.Text) << label;
  }
  // With the CRC left to the caller, a block that decodes at all gives the bytes libbz2 hands
  // over before its own check fails (all of them) or before it finds the block broken (none).
  std::string unchecked;
  const Bzip2BlockDecoded loose =
      DecodeBzip2Block(compressed, unit, UnitSink{&unchecked, Append}, Bzip2CrcCheck::LeftToCaller);
  if (loose.Verdict == Bzip2BlockVerdict::Decoded) {
    EXPECT_TRUE(reference.Text.empty() || unchecked == reference.Text) << label;
    EXPECT_EQ(loose.Crc, Bzip2Crc(0, Bytes(unchecked).data(), unchecked.size())) << label;
  } else {
    EXPECT_TRUE(unchecked.empty()) << label;
  }
  std::string withFallback;
  const UnitDecoded unitDecoded = DecodeBzip2Unit(compressed, unit, UnitSink{&withFallback, Append});
  EXPECT_EQ(unitDecoded.Good, reference.Good) << label;
  if (unitDecoded.Good) {
    EXPECT_TRUE(withFallback == reference.Text) << label;
  }
}

std::vector<std::string> SmallFiles() {
  return {Libbz2Compress(WordText(40'000, 1), 1), Libbz2Compress(RunsOf(259, 30'000, 2) + WordText(3000, 3), 1),
          Libbz2Compress(OverAlphabet(256, 3000, 4), 1), Libbz2Compress(OverAlphabet(3, 20'000, 5), 1),
          Libbz2Compress(Repeated(5, 90'000, 6), 1)};
}

TEST(Bzip2Block, FlippedBitsAreRefusedOrDecodeAsLibbz2) {
  std::mt19937 random(77);
  for (const std::string& good : SmallFiles()) {
    for (int trial = 0; trial < 150; ++trial) {
      std::string broken = good;
      const int flips = 1 + trial % 3;
      for (int f = 0; f < flips; ++f) {
        // Past the stream header, and mostly in the block's first bits, where the tables are.
        const size_t span = trial % 2 == 0 ? broken.size() - 4 : std::min<size_t>(broken.size() - 4, 120);
        const size_t bit = 32 + random() % (span * 8);
        broken[bit / 8] = static_cast<char>(broken[bit / 8] ^ (0x80 >> (bit % 8)));
      }
      const std::vector<uint8_t> compressed(broken.begin(), broken.end());
      const Bzip2Layout layout = FindBzip2Units(compressed, 1);
      for (const Bzip2Unit& unit : layout.Units) {
        ExpectAgreesWithLibbz2(compressed, unit, "trial " + std::to_string(trial));
      }
    }
  }
}

// A unit's bounds moved off the block's: cut short, run on into the next bits, started late.
TEST(Bzip2Block, UnitsThatAreNotTheBlockAreRefused) {
  for (const std::string& good : SmallFiles()) {
    const std::string twice = good + good;
    const std::vector<uint8_t> compressed(twice.begin(), twice.end());
    const Bzip2Layout layout = FindBzip2Units(compressed, 1);
    ASSERT_TRUE(layout.Good && !layout.Units.empty());
    const Bzip2Unit whole = layout.Units.front();
    for (int64_t shift : {-80, -48, -9, -8, -7, -1, 1, 7, 8, 9, 48, 200}) {
      Bzip2Unit cut = whole;
      cut.EndBit = static_cast<uint64_t>(static_cast<int64_t>(whole.EndBit) + shift);
      std::string ours;
      const Bzip2BlockDecoded decoded = DecodeBzip2Block(compressed, cut, UnitSink{&ours, Append});
      EXPECT_EQ(decoded.Verdict, Bzip2BlockVerdict::Refused) << shift;
      EXPECT_TRUE(ours.empty());
      ExpectAgreesWithLibbz2(compressed, cut, "end moved by " + std::to_string(shift));
    }
    for (uint64_t cutAt = whole.FirstBit + 1; cutAt < whole.EndBit; cutAt += (whole.EndBit - whole.FirstBit) / 97 + 1) {
      Bzip2Unit cut = whole;
      cut.EndBit = cutAt;
      const std::vector<uint8_t> file(compressed.begin(), compressed.begin() + static_cast<int64_t>((cutAt + 7) / 8));
      std::string ours;
      EXPECT_EQ(DecodeBzip2Block(file, cut, UnitSink{&ours, Append}).Verdict, Bzip2BlockVerdict::Refused) << cutAt;
      EXPECT_TRUE(ours.empty());
    }
    Bzip2Unit late = whole;
    late.FirstBit += 1;
    EXPECT_EQ(DecodeBzip2Block(compressed, late, UnitSink{nullptr, Append}).Verdict, Bzip2BlockVerdict::Refused);
  }
}

// A block that ours refuses and libbz2 takes: a real block given more selectors (each a single 0
// bit, "the same table") than any writer writes. The unit decoder, through libbz2, decodes it.
std::string WithSelectors(const std::string& file, int selectors) {
  std::vector<bool> bits;
  for (const char c : file) {
    for (int k = 7; k >= 0; --k) bits.push_back((static_cast<uint8_t>(c) >> k) & 1);
  }
  auto read = [&](size_t at, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | bits[at + i];
    return value;
  };
  size_t at = 32 + 48 + 32 + 1 + 24;  // the symbol map's ranges
  const uint32_t ranges = read(at, 16);
  at += 16 + 16 * std::popcount(ranges) + 3;
  const size_t countAt = at;
  const uint32_t had = read(countAt, 15);
  at += 15;
  for (uint32_t s = 0; s < had; ++s) {
    while (bits[at]) ++at;
    ++at;
  }
  const size_t end = FindBzip2Units(Bytes(file), 1).Units.at(0).EndBit + 48 + 32 + selectors - had;
  bits.insert(bits.begin() + static_cast<int64_t>(at), static_cast<size_t>(selectors) - had, false);
  for (int i = 0; i < 15; ++i) bits[countAt + i] = (selectors >> (14 - i)) & 1;
  bits.resize(((end + 7) / 8) * 8, false);  // the old padding dropped, the new one zeros
  std::string out(bits.size() / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i) out[i / 8] = static_cast<char>(out[i / 8] | bits[i] << (7 - i % 8));
  return out;
}

TEST(Bzip2Block, ABlockOursRefusesIsDecodedByLibbz2) {
  const std::string text = WordText(20'000, 4);
  const std::string file = Libbz2Compress(text, 1);
  for (int selectors : {18'002, 18'003, 32'767}) {
    const std::string changed = WithSelectors(file, selectors);
    const Bzip2Layout layout = FindBzip2Units(Bytes(changed), 1);
    ASSERT_EQ(layout.Units.size(), 1u) << layout.Reason;
    std::string ours;
    const Bzip2BlockDecoded decoded = DecodeBzip2Block(Bytes(changed), layout.Units[0], UnitSink{&ours, Append});
    EXPECT_EQ(decoded.Verdict, selectors > 18'002 ? Bzip2BlockVerdict::Refused : Bzip2BlockVerdict::Decoded);
    if (decoded.Verdict == Bzip2BlockVerdict::Decoded) {
      EXPECT_TRUE(ours == text);
    }
    ExpectAgreesWithLibbz2(Bytes(changed), layout.Units[0], std::to_string(selectors) + " selectors");
    std::string viaUnit;
    EXPECT_TRUE(DecodeBzip2Unit(Bytes(changed), layout.Units[0], UnitSink{&viaUnit, Append}).Good) << selectors;
    EXPECT_TRUE(viaUnit == text) << selectors;
  }
}

bool Refuse(void*, const uint8_t*, size_t) { return false; }

TEST(Bzip2Block, ASinkThatStopsAbandonsTheBlock) {
  const std::string file = Libbz2Compress(WordText(300'000, 9), 9);
  const Bzip2Layout layout = FindBzip2Units(Bytes(file), 1);
  ASSERT_EQ(layout.Units.size(), 1u);
  const Bzip2BlockDecoded decoded = DecodeBzip2Block(Bytes(file), layout.Units[0], UnitSink{nullptr, Refuse});
  EXPECT_EQ(decoded.Verdict, Bzip2BlockVerdict::Abandoned);
  UnitDecoded unit{};
  EXPECT_TRUE(DecodeBzip2UnitOurselves(Bytes(file), layout.Units[0], UnitSink{nullptr, Refuse}, unit));
  EXPECT_TRUE(unit.Abandoned && !unit.Good);
}

TEST(Bzip2Block, FastCrcIsBzip2Crc) {
  std::mt19937 random(3);
  std::vector<uint8_t> bytes(300);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  for (size_t from = 0; from < 9; ++from) {
    for (size_t length = 0; from + length <= bytes.size(); length += 1 + length / 8) {
      const uint32_t start = static_cast<uint32_t>(random());
      EXPECT_EQ(Bzip2CrcFast(start, bytes.data() + from, length), Bzip2Crc(start, bytes.data() + from, length));
    }
  }
}

}  // namespace
