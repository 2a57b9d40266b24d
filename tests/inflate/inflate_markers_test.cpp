// Our inflate against zlib's: real files of every form and random streams decode to the same
// bytes; from every block start the decoding with markers, once the true window replaces them,
// gives the text from there; damaged and cut streams end as zlib's do, after the same bytes.
#include "searcher/inflate/inflate_markers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/decode/compressed_fixtures.h"
#include "tests/gzip/gzip_forms.h"

namespace wispmark::inflate {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

enum class Ending { Whole, Failed, Cut };

struct Block {
  uint64_t Bit;     // where its header begins
  uint64_t Output;  // the decoded bytes before it
  uint32_t Type;
  bool Final;
};

struct OurDecode {
  std::string Text;
  Ending End;
  std::vector<Block> Blocks;
};

Ending EndOf(Stop stop, const Inflater& inflater) {
  if (stop == Stop::Failed) return Ending::Failed;
  if (stop == Stop::Cut) return Ending::Cut;
  return inflater.Phase == InflatePhase::StreamEnd ? Ending::Whole : Ending::Cut;
}

// Ours in bytes from `bit`, the buffer emptied behind the window as it fills; every block noted.
OurDecode DecodeWithOurs(std::span<const uint8_t> input, uint64_t bit) {
  auto inflater = std::make_unique<Inflater>();
  StartInflate(*inflater, input, bit);
  constexpr size_t kCapacity = 256 << 10;
  std::vector<uint8_t> out(kCapacity);
  OurDecode decoded{{}, Ending::Cut, {}};
  size_t produced = 0, kept = 0;
  for (;;) {
    if (inflater->Phase == InflatePhase::BlockHeader) {
      const uint64_t at = BitPosition(inflater->Reader);
      const uint32_t header =
          at + 3 <= input.size() * 8
              ? (input[at / 8] | (at / 8 + 1 < input.size() ? input[at / 8 + 1] << 8 : 0)) >> (at % 8)
              : 0;
      decoded.Blocks.push_back({at, decoded.Text.size() + produced - kept, header >> 1 & 3, (header & 1) != 0});
    }
    const Stop stop = Inflate(*inflater, out.data(), produced, kCapacity, 0);
    if (stop == Stop::OutputFull) {
      decoded.Text.append(reinterpret_cast<char*>(out.data()) + kept, produced - kept);
      std::memmove(out.data(), out.data() + produced - kWindowBytes, kWindowBytes);
      produced = kept = kWindowBytes;
      continue;
    }
    if (stop == Stop::BlockStart && inflater->Phase != InflatePhase::StreamEnd) continue;
    decoded.Text.append(reinterpret_cast<char*>(out.data()) + kept, produced - kept);
    decoded.End = EndOf(stop, *inflater);
    return decoded;
  }
}

// zlib's raw inflate of the same bytes, with a dictionary when one is given.
std::pair<std::string, Ending> DecodeWithZlib(std::span<const uint8_t> input, const std::string& dictionary = "") {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  if (!dictionary.empty())
    inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  std::string text;
  std::vector<uint8_t> out(1 << 16);
  Ending end = Ending::Cut;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = ::inflate(&z, Z_NO_FLUSH);
    text.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    if (status == Z_STREAM_END) end = Ending::Whole;
    if (status == Z_DATA_ERROR) end = Ending::Failed;
    if (status != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return {text, end};
}

// Texts that compress each their own way: words, a real sample, bytes of no pattern, few letters.
std::vector<std::pair<std::string, std::string>> Texts() {
  std::mt19937 random(17);
  std::string noise(150'000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string letters(400'000, 'a');
  for (char& c : letters) c = static_cast<char>('a' + random() % 3);
  std::string mixed = RandomWordLines(100'000, 4, 9) + noise.substr(0, 70'000) + RandomWordLines(100'000, 5, 9);
  return {{"dictionary", SampleText("gcide-excerpt.txt", 400'000)},
          {"word list", SampleText("english-words.txt", 300'000)},
          {"word lines", RandomWordLines(400'000, 3, 11)},
          {"random bytes", noise},
          {"three letters", letters},
          {"words and noise", mixed}};
}

TEST(InflateMarkers, DecodesEveryFormAsTheText) {
  for (const auto& [textName, text] : Texts())
    for (const GzipForm& form : GzipForms()) {
      if (!form.OneMember) continue;
      SCOPED_TRACE(textName + ", " + form.Name);
      ScratchFolder folder;
      const std::string gzip = MakeGzipForm(folder, form, text);
      const OurDecode ours = DecodeWithOurs(Bytes(gzip), GzipDataStart(gzip) * 8);
      EXPECT_EQ(ours.End, Ending::Whole);
      EXPECT_TRUE(ours.Text == text) << ours.Text.size() << " bytes instead of " << text.size();
    }
}

// From each block on, with the 32 KiB before it unknown: markers, then bytes once the last 32 KiB
// hold none (as a chunk decodes); the true window then gives the text from the block on.
TEST(InflateMarkers, MarkersFromEveryBlockStartResolveToTheText) {
  for (const auto& [textName, text] : Texts())
    for (const GzipForm& form : GzipForms()) {
      if (!form.OneMember) continue;
      ScratchFolder folder;
      const std::string gzip = MakeGzipForm(folder, form, text);
      const OurDecode whole = DecodeWithOurs(Bytes(gzip), GzipDataStart(gzip) * 8);
      ASSERT_TRUE(whole.Text == text);
      auto inflater = std::make_unique<Inflater>();
      constexpr size_t kMost = 96 << 10;  // symbols decoded from each block
      std::vector<uint16_t> symbols(kMost + kOutputSlack + 258);
      std::vector<uint8_t> bytes(kMost + kWindowBytes + kOutputSlack + 258), resolved(symbols.size());
      for (const Block& block : whole.Blocks) {
        SCOPED_TRACE(textName + ", " + form.Name + ", block at bit " + std::to_string(block.Bit));
        StartInflate(*inflater, Bytes(gzip), block.Bit);
        size_t produced = 0;
        Stop stop;
        do stop = Inflate(*inflater, symbols.data(), produced, symbols.size(), 0);
        while (stop == Stop::BlockStart && inflater->Phase != InflatePhase::StreamEnd);
        ASSERT_NE(stop, Stop::Failed) << inflater->Failure;
        ASSERT_NE(stop, Stop::Cut);
        const size_t windowLength = std::min<size_t>(block.Output, kWindowBytes);
        ASSERT_EQ(ResolveMarkers(std::span(symbols.data(), produced),
                                 reinterpret_cast<const uint8_t*>(text.data()) + block.Output - windowLength,
                                 static_cast<uint32_t>(windowLength), resolved.data()),
                  produced);
        std::string got(reinterpret_cast<char*>(resolved.data()), produced);
        if (stop == Stop::MarkersGone) {
          ASSERT_GE(produced, kWindowBytes);
          for (size_t i = produced - kWindowBytes; i < produced; ++i) ASSERT_LT(symbols[i], kFirstMarker);
          std::memcpy(bytes.data(), resolved.data() + produced - kWindowBytes, kWindowBytes);
          size_t inBytes = kWindowBytes;
          do stop = Inflate(*inflater, bytes.data(), inBytes, bytes.size(), 0);
          while (stop == Stop::BlockStart && inflater->Phase != InflatePhase::StreamEnd);
          ASSERT_NE(stop, Stop::Failed) << inflater->Failure;
          got.append(reinterpret_cast<char*>(bytes.data()) + kWindowBytes, inBytes - kWindowBytes);
        }
        ASSERT_TRUE(text.compare(block.Output, got.size(), got) == 0);
      }
    }
}

// The plain rule: a symbol below 256 is its byte, marker 256 + i the byte i of a full window (the
// window's first `missing` bytes unknown); the index of the first marker into them, or the end.
size_t ResolveByRule(const std::vector<uint16_t>& symbols, const std::string& window, uint32_t missing,
                     std::string& bytes) {
  bytes.clear();
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] < kFirstMarker) {
      bytes += static_cast<char>(symbols[i]);
      continue;
    }
    const uint32_t index = symbols[i] - kFirstMarker;
    if (index < missing) return i;
    bytes += window[index];
  }
  return symbols.size();
}

// The replacement against its plain rule around every width it goes in (16 symbols at a time,
// then one by one), markers at every density, in place and into a buffer of its own, with the
// window full and short.
TEST(InflateMarkers, ReplacementFollowsThePlainRule) {
  std::mt19937 random(27);
  std::string window(kWindowBytes, '\0');
  for (char& c : window) c = static_cast<char>(random());
  for (uint32_t windowLength : {kWindowBytes, kWindowBytes - 1, uint32_t{1000}})
    for (size_t count : {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096, 65'537})
      for (uint32_t markersIn16 : {0, 1, 8, 16}) {
        SCOPED_TRACE("window " + std::to_string(windowLength) + ", " + std::to_string(count) + " symbols, " +
                     std::to_string(markersIn16) + " markers in 16");
        const uint32_t missing = kWindowBytes - windowLength;
        std::vector<uint16_t> symbols(count);
        for (uint16_t& symbol : symbols) {
          const bool marker = random() % 16 < markersIn16;
          // Markers into the known part of the window only, but for the last one when it is short.
          symbol = marker ? static_cast<uint16_t>(kFirstMarker + missing + random() % windowLength)
                          : static_cast<uint16_t>(random() % 256);
        }
        if (missing > 0 && count > 0) symbols.back() = kFirstMarker;
        std::string expected;
        const size_t expectedEnd = ResolveByRule(symbols, window, missing, expected);
        const auto* known = reinterpret_cast<const uint8_t*>(window.data()) + missing;
        std::vector<uint8_t> apart(count + 1, 0);
        ASSERT_EQ(ResolveMarkers(symbols, known, windowLength, apart.data()), expectedEnd);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(apart.data()), expectedEnd) == expected);
        std::vector<uint16_t> inPlace = symbols;
        auto* own = reinterpret_cast<uint8_t*>(inPlace.data());
        ASSERT_EQ(ResolveMarkers(inPlace, known, windowLength, own), expectedEnd);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(own), expectedEnd) == expected);
      }
}

// Bytes changed, streams cut and streams of noise: ours ends as zlib does, after the same bytes.
TEST(InflateMarkers, DamagedCutAndRandomStreamsEndAsZlibs) {
  std::mt19937 random(29);
  const std::string text = SampleText("gcide-excerpt.txt", 100'000);
  for (const GzipForm& form : GzipForms()) {
    if (!form.OneMember) continue;
    ScratchFolder folder;
    const std::string gzip = MakeGzipForm(folder, form, text);
    const size_t start = GzipDataStart(gzip);
    const std::string deflate = gzip.substr(start, gzip.size() - start - 8);
    for (int trial = 0; trial < 60; ++trial) {
      std::string damaged = deflate;
      if (trial % 3 == 0) {
        damaged.resize(random() % deflate.size());
      } else {
        for (int flips = 1 + trial % 4; flips > 0; --flips)
          damaged[random() % damaged.size()] ^= static_cast<char>(1 << (random() % 8));
      }
      SCOPED_TRACE(std::string(form.Name) + ", trial " + std::to_string(trial));
      const auto [reference, referenceEnd] = DecodeWithZlib(Bytes(damaged));
      const OurDecode ours = DecodeWithOurs(Bytes(damaged), 0);
      EXPECT_EQ(ours.End, referenceEnd);
      EXPECT_TRUE(ours.Text == reference) << ours.Text.size() << " bytes instead of " << reference.size();
    }
  }
  // Found by the fuzzer: a fixed block's invalid distance code (30 or 31, five bits) with only four
  // of its bits in the input is a cut stream, as zlib has it, not a fault.
  const std::string regressions[] = {std::string("\x13\xc1\xf7", 3)};
  for (const std::string& stream : regressions) {
    const auto [reference, referenceEnd] = DecodeWithZlib(Bytes(stream));
    const OurDecode ours = DecodeWithOurs(Bytes(stream), 0);
    EXPECT_EQ(ours.End, referenceEnd);
    EXPECT_TRUE(ours.Text == reference);
  }
  for (int trial = 0; trial < 3000; ++trial) {
    std::string noise(1 + random() % 400, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    noise[0] = static_cast<char>((noise[0] & ~6) | (trial % 3) << 1);  // every block type
    const auto [reference, referenceEnd] = DecodeWithZlib(Bytes(noise));
    const OurDecode ours = DecodeWithOurs(Bytes(noise), 0);
    ASSERT_EQ(ours.End, referenceEnd) << "trial " << trial;
    ASSERT_TRUE(ours.Text == reference) << "trial " << trial;
  }
}

}  // namespace
}  // namespace wispmark::inflate
