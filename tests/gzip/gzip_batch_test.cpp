// A stream's batches of one gzip member in-process: each batch a chain of units decoded at once on
// threads of their own, the next laid out before its seed is known. A batch given its seed later
// goes on with the text; a batch laid out at a false start (one bit off a true block) and then
// cancelled hands on nothing, ends, and tells no failure; a batch cut inside its read-ahead stops
// at its block start, as a batch that ends there.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "searcher/decode/compressed_formats.h"
#include "searcher/gzip/gzip_chunks.h"
#include "searcher/gzip/gzip_unit_decode.h"
#include "tests/decode/compressed_fixtures.h"
#include "tests/gzip/gzip_forms.h"

namespace wispmark {
namespace {

struct UnitText {
  std::string Text;
  std::vector<uint8_t> Room = std::vector<uint8_t>(1 << 16);
  UnitDecoded Decoded{};
};

bool Take(void* context, const uint8_t* bytes, size_t length) {
  static_cast<UnitText*>(context)->Text.append(reinterpret_cast<const char*>(bytes), length);
  return true;
}
uint8_t* Room(void* context, size_t* length) {
  UnitText& unit = *static_cast<UnitText*>(context);
  *length = unit.Room.size();
  return unit.Room.data();
}
void Commit(void* context, size_t length) {
  UnitText& unit = *static_cast<UnitText*>(context);
  unit.Text.append(reinterpret_cast<const char*>(unit.Room.data()), length);
}

// Every unit of the batch at once, each on a thread; what each handed on and how it ended.
std::vector<UnitText> DecodeBatch(
    std::span<const uint8_t> bytes, const UnitLayout& layout, const std::function<void()>& meanwhile = [] {}) {
  std::vector<UnitText> units(layout.Units.size());
  std::vector<std::thread> threads;
  for (size_t u = 0; u < units.size(); ++u)
    threads.emplace_back([&, u] {
      units[u].Decoded = DecodeGzipUnit(bytes, layout, u, DecodedSink{{&units[u], Take}, Room, Commit}).Decoded;
    });
  meanwhile();
  for (std::thread& thread : threads) thread.join();
  return units;
}

std::string Joined(const std::vector<UnitText>& units) {
  std::string text;
  for (const UnitText& unit : units) text += unit.Text;
  return text;
}

GzipChain& ChainOf(const UnitLayout& layout) { return *static_cast<GzipChain*>(layout.FormatRecords.get()); }

std::span<const uint8_t> Bytes(const std::string& s, size_t from) {
  return {reinterpret_cast<const uint8_t*>(s.data()) + from, s.size() - from};
}

TEST(GzipBatch, ASeedGivenLaterGoesOnAndACancelledBatchHandsOnNothing) {
  const std::string text = RandomWordLines(3'000'000, 51, 9);
  ScratchFolder folder;
  const std::string member = CompressWith(folder, std::string("gzip -c -6"), text);
  const size_t data = GzipDataStart(member);
  const std::span<const uint8_t> whole = Bytes(member, data);
  const uint64_t batchBytes = whole.size() / 3;
  const GzipSeed none{{}, 0, 0};
  // The first batch: its bytes and a read-ahead of as many, stopping at a guessed block.
  const std::span<const uint8_t> firstBytes = whole.first(2 * batchBytes);
  const UnitLayout first = GzipBatchLayout(firstBytes, 0, batchBytes, true, &none, 4, 64 << 10);
  const GzipChain& firstChain = ChainOf(first);
  ASSERT_TRUE(firstChain.StopGuessed);
  const uint64_t stop = firstChain.StopBit;
  // The next batch from there, without its seed yet; and one a bit off it, to be cancelled.
  const std::span<const uint8_t> nextBytes = whole.subspan(stop / 8);
  const UnitLayout next = GzipBatchLayout(nextBytes, stop % 8, UINT64_MAX, false, nullptr, 4, 64 << 10);
  const std::span<const uint8_t> falseBytes = whole.subspan((stop + 1) / 8);
  const UnitLayout offByOne = GzipBatchLayout(falseBytes, (stop + 1) % 8, UINT64_MAX, false, nullptr, 4, 64 << 10);

  std::vector<UnitText> nextUnits, falseUnits;
  std::thread nextDecoders([&] { nextUnits = DecodeBatch(nextBytes, next); });
  std::thread falseDecoders([&] { falseUnits = DecodeBatch(falseBytes, offByOne); });
  const std::vector<UnitText> firstUnits = DecodeBatch(firstBytes, first);
  GzipChain& chain = ChainOf(first);
  const int64_t last = LastTrueUnit(chain);
  ASSERT_GE(last, 0);
  ASSERT_TRUE(chain.Links[static_cast<size_t>(last)].InsideMember);
  ASSERT_EQ(chain.Links[static_cast<size_t>(last)].EndBit, stop) << "a guessed block of gzip's own was no start";
  GzipSeed seed{std::vector<uint8_t>(32 << 10), 0, 0};
  const int64_t windowLength = TakeWindow(chain, last, seed.Window.data());
  ASSERT_GE(windowLength, 0);
  seed.Window.resize(static_cast<size_t>(windowLength));
  ASSERT_TRUE(MemberThrough(chain, last, seed.Crc, seed.Length));
  CancelChain(ChainOf(offByOne));
  SetSeed(ChainOf(next), seed);
  nextDecoders.join();
  falseDecoders.join();

  const std::string before = Joined(firstUnits);
  EXPECT_EQ(before.size(), seed.Length);
  EXPECT_TRUE(before + Joined(nextUnits) == text) << "the two batches are not the text";
  for (const UnitText& unit : nextUnits) EXPECT_FALSE(unit.Decoded.Abandoned && !unit.Text.empty());
  EXPECT_EQ(Joined(falseUnits), "") << "a cancelled batch handed text on";
  GzipChain& cancelled = ChainOf(offByOne);
  for (size_t u = 0; u < falseUnits.size(); ++u)
    EXPECT_TRUE(cancelled.Links[u].Fate != ChunkFate::Unknown || falseUnits[u].Decoded.Abandoned);
}

// A batch whose bytes end a few bytes past its stop, inside the block that holds it: its last
// True unit never fails as a cut stream. It stops at the last block start it passed, or (when it
// handed text on past that) at its own start, saying how much it handed on, and the window and
// sums there are the text's.
TEST(GzipBatch, ABlockLongerThanTheReadAheadIsNoCut) {
  const std::string text = RandomWordLines(1'000'000, 52, 9);
  ScratchFolder folder;
  const std::string member = CompressWith(folder, std::string("gzip -c -6"), text);
  const std::span<const uint8_t> whole = Bytes(member, GzipDataStart(member));
  const GzipSeed none{{}, 0, 0};
  const std::span<const uint8_t> cut = whole.first(whole.size() / 2);
  const UnitLayout layout = GzipBatchLayout(cut, 0, cut.size() - 4, true, &none, 4, 64 << 10);
  const std::vector<UnitText> units = DecodeBatch(cut, layout);
  GzipChain& chain = ChainOf(layout);
  const int64_t last = LastTrueUnit(chain);
  ASSERT_GE(last, 0);
  const ChunkLink& link = chain.Links[static_cast<size_t>(last)];
  EXPECT_TRUE(units[static_cast<size_t>(last)].Decoded.Good) << units[static_cast<size_t>(last)].Decoded.Reason;
  EXPECT_TRUE(link.InsideMember);
  const std::string handedOn = Joined(units);
  EXPECT_TRUE(text.starts_with(handedOn));
  uint32_t crc = 0;
  uint64_t length = 0;
  ASSERT_TRUE(MemberThrough(chain, last, crc, length));
  std::vector<uint8_t> window(32 << 10);
  const int64_t windowLength = TakeWindow(chain, last, window.data());
  ASSERT_GE(windowLength, 0);
  EXPECT_EQ(length + link.HandedOn, handedOn.size());
  EXPECT_TRUE(text.substr(length - static_cast<uint64_t>(windowLength), static_cast<uint64_t>(windowLength)) ==
              std::string(reinterpret_cast<const char*>(window.data()), static_cast<size_t>(windowLength)));
}

}  // namespace
}  // namespace wispmark
