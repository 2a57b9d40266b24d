/*
 * Builds the skip tables for a pattern and compares their entries with what the pattern itself
 * implies. BuildSkipTables fills the one shared SkipTables object, so a test has to build first
 * and finish its checks before the next build. Two small patterns are worked out by hand,
 * including the value for absent bytes and pairs; random patterns are compared with tables found
 * by a plain search from the right.
 */
#include "searcher/kernels/skip_tables.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace wispmark;

namespace {

// The first byte is the low half of the index: 'a','b' gives 97 + 256 * 98 = 25185. Swapping the
// halves would look up the pair 'b','a'.
int32_t PairIndex(uint8_t first, uint8_t second) { return first + 256 * second; }

void Build(const std::vector<uint8_t>& pattern) {
  BuildSkipTables(pattern.data(), static_cast<int32_t>(pattern.size()));
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Checks every entry of the three tables: the listed ones against their values, all others
// against the "does not occur" value.
void ExpectTables(const std::map<uint8_t, int32_t>& lastByte, int32_t lastByteOtherwise,
                  const std::map<uint8_t, int32_t>& nextByte, int32_t nextByteOtherwise,
                  const std::map<int32_t, int32_t>& pair, int32_t pairOtherwise) {
  for (int32_t x = 0; x < 256; ++x) {
    const auto last = lastByte.find(static_cast<uint8_t>(x));
    const auto next = nextByte.find(static_cast<uint8_t>(x));
    EXPECT_EQ(SkipTables.LastByteShift[x], last == lastByte.end() ? lastByteOtherwise : last->second) << x;
    EXPECT_EQ(SkipTables.NextByteShift[x], next == nextByte.end() ? nextByteOtherwise : next->second) << x;
  }
  for (int32_t index = 0; index < 65536; ++index) {
    const auto entry = pair.find(index);
    ASSERT_EQ(SkipTables.PairPosition[index], entry == pair.end() ? pairOtherwise : entry->second)
        << "pair " << (index & 255) << "," << (index >> 8);
  }
}

TEST(SkipTables, RightmostOccurrencesOfAbcab) {
  Build(Bytes("abcab"));
  // With m = 5, LastByteShift leaves the last position out, so 'b' counts from position 1: 4 - 1 =
  // 3. NextByteShift includes it: 5 - 4 = 1. The pair 'a','b' starts at 0 and 3, and the right one
  // wins.
  ExpectTables({{'a', 1}, {'b', 3}, {'c', 2}}, 5, {{'a', 2}, {'b', 1}, {'c', 3}}, 6,
               {{PairIndex('a', 'b'), 3}, {PairIndex('b', 'c'), 1}, {PairIndex('c', 'a'), 2}}, 4);
}

TEST(SkipTables, TwoEqualBytes) {
  Build(Bytes("aa"));
  ExpectTables({{'a', 1}}, 2, {{'a', 1}}, 3, {{PairIndex('a', 'a'), 0}}, 1);
}

// The tables' definitions read literally: search each position from the right.
struct ReferenceTables {
  std::vector<int32_t> LastByte, NextByte, Pair;
};

ReferenceTables DefinedTables(const std::vector<uint8_t>& p) {
  const int32_t m = static_cast<int32_t>(p.size());
  ReferenceTables tables{std::vector<int32_t>(256, m), std::vector<int32_t>(256, m + 1),
                         std::vector<int32_t>(65536, m - 1)};
  for (int32_t x = 0; x < 256; ++x) {
    // Starts at m - 2 because the last byte measured against itself would give a shift of 0.
    for (int32_t k = m - 2; k >= 0; --k) {
      if (p[k] == x) {
        tables.LastByte[x] = m - 1 - k;
        break;
      }
    }
    for (int32_t k = m - 1; k >= 0; --k) {
      if (p[k] == x) {
        tables.NextByte[x] = m - k;
        break;
      }
    }
  }
  for (int32_t index = 0; index < 65536; ++index) {
    for (int32_t k = m - 2; k >= 0; --k) {
      if (PairIndex(p[k], p[k + 1]) == index) {
        tables.Pair[index] = k;
        break;
      }
    }
  }
  return tables;
}

TEST(SkipTables, MatchDefinitionForRandomStrings) {
  // Small alphabets make repeated bytes and pairs common; the high bytes catch signed indexing.
  const std::vector<std::vector<uint8_t>> alphabets = {{'a', 'b'}, {0x00, 0xFF, 'a'}, {0x80, 0xE9, 0x7F, 'x', 'y'}};
  std::mt19937 random(20240611);
  for (const auto& alphabet : alphabets) {
    // Two bytes is the least length that holds a pair.
    for (size_t m : {2, 3, 4, 10, 11, 64, 125, 126}) {
      std::vector<uint8_t> pattern(m);
      for (auto& byte : pattern) byte = alphabet[random() % alphabet.size()];
      Build(pattern);
      const ReferenceTables expected = DefinedTables(pattern);
      for (int32_t x = 0; x < 256; ++x) {
        ASSERT_EQ(SkipTables.LastByteShift[x], expected.LastByte[x]) << "m=" << m << " x=" << x;
        ASSERT_EQ(SkipTables.NextByteShift[x], expected.NextByte[x]) << "m=" << m << " x=" << x;
      }
      for (int32_t index = 0; index < 65536; ++index) {
        ASSERT_EQ(SkipTables.PairPosition[index], expected.Pair[index]) << "m=" << m << " pair=" << index;
      }
    }
  }
}

}  // namespace
