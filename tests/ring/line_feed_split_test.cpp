// The split decided from the line-feed index alone against the shared reference and against
// SplitFill on the bytes: random fills whose line lengths sit around a boundary's reach, with
// long carries, lone line feeds and fills without any.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "searcher/ring/portion_split.h"
#include "tests/reference/fill_reference.h"
#include "tests/ring/line_feed_index_reference.h"

using namespace wispmark;

namespace {

struct SplitCase {
  const char* Name;
  int32_t FillBytes;
  int LongestLine;  // lines of 0 to this many bytes
  int CarryBytes;   // the fill ends in this many bytes without a line feed
};

const SplitCase kCases[] = {
    {"short lines", 1024, 20, 0},
    {"lines near the reach", 2048, 160, 5},
    {"lines past the reach", 1024, 90, 0},
    {"a carry of a stride", 1024, 10, 64},
    {"a carry past a stride", 2048, 10, 129},
    {"one line", 3072, 100000, 0},
    {"no line feed", 1024, 0, 1024},
};

std::string RandomFill(const SplitCase& c, uint32_t seed) {
  std::mt19937 random(seed);
  std::string fill;
  const size_t body = static_cast<size_t>(c.FillBytes - c.CarryBytes);
  while (fill.size() < body) {
    const int length = static_cast<int>(random() % static_cast<uint32_t>(c.LongestLine + 1));
    fill.append(static_cast<size_t>(length), "ab"[random() % 2]);
    fill += '\n';
  }
  fill.resize(body);
  fill.append(static_cast<size_t>(c.CarryBytes), 'c');
  return fill;
}

TEST(LineFeedSplit, DecidesAsTheBytesDo) {
  for (const SplitCase& c : kCases) {
    for (uint32_t seed = 0; seed < 200; ++seed) {
      const std::string fill = RandomFill(c, seed);
      const auto* bytes = reinterpret_cast<const uint8_t*>(fill.data());
      const FillSplit byBytes = SplitFill(bytes, c.FillBytes, nullptr);
      const FillSplit byIndex = SplitFillByIndex(c.FillBytes, PlainLineFeedIndex(bytes, c.FillBytes));
      const ReferenceSplit reference = ReferenceSplitFill(fill);
      SCOPED_TRACE(std::string(c.Name) + ", seed " + std::to_string(seed));
      EXPECT_EQ(byIndex.Splits, reference.Splits);
      EXPECT_EQ(byIndex.Splits, byBytes.Splits);
      EXPECT_EQ(byIndex.LongLineStart, byBytes.LongLineStart);
      if (reference.Splits) {
        EXPECT_EQ(static_cast<size_t>(byIndex.CarryLength), reference.CarryLength);
      } else {
        EXPECT_EQ(static_cast<size_t>(byIndex.LongLineStart), reference.LongLineStart);
      }
    }
  }
}

}  // namespace
