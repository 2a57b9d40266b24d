#include "bench/key_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "bench/crc32c2_8slice.h"
#include "bench/key_crc.h"
#include "bench/key_walk.h"
#include "tests/bench/bench_twins.h"

using namespace slotmeter;

namespace {

std::string Text(const KeyText& key) { return std::string(key.Bytes, kKeyTextLength); }

TEST(KeyText, KnownKeys) {
  const struct {
    uint64_t Value;
    const char* Text;
  } cases[] = {
      {0, "0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000"},
      {3111111111, "0000,0000,0000,0000,0000,0000,0000,0000,1011,1001,0110,1111,1100,1001,1100,0111"},
      {(kWalkKeyCount - 1) * kKeyStep,  // 18,446,744,073,664,367,019: the walk's last key
       "1111,1111,1111,1111,1111,1111,1111,1111,1111,1101,0100,1110,1000,1001,1010,1011"},
  };
  EXPECT_EQ((kWalkKeyCount - 1) * kKeyStep, 18446744073664367019u);
  EXPECT_EQ(kWalkKeyCount, 166020696830u);
  for (const auto& c : cases) {
    KeyText text;
    RenderKeyText(c.Value, text);
    EXPECT_EQ(Text(text), c.Text) << c.Value;
    EXPECT_EQ(LiteralKeyText(c.Value), c.Text) << c.Value;
  }
}

// Advancing a text by the walk's step gives the text rendered afresh, also where the high half
// of the value changes and where the value wraps.
TEST(KeyText, AdvanceMatchesFreshRendering) {
  std::mt19937_64 random(42);
  for (int run = 0; run < 2000; ++run) {
    uint64_t value = run < 1000 ? random() : UINT64_MAX - random() % (200 * kKeyStep);
    KeyText text;
    RenderKeyText(value, text);
    for (int step = 0; step < 100; ++step) {
      const uint64_t previous = value;
      value += kKeyStep;
      AdvanceKeyText(previous, value, text);
      ASSERT_EQ(Text(text), LiteralKeyText(value)) << "after " << previous;
    }
  }
}

// The CRC taken from the key value equals the CRC of the key text, for every single bit and for
// random values.
TEST(KeyText, KeyCrcMatchesCrcOfTheText) {
  CRC32C2_8slice_init();
  const KeyCrc keyCrc;
  std::mt19937_64 random(99);
  for (int i = 0; i < 64 + 10000; ++i) {
    const uint64_t value = i < 64 ? uint64_t{1} << i : random();
    const std::string text = LiteralKeyText(value);
    ASSERT_EQ(keyCrc(value), CRC32C2_8slice(text.data(), text.size())) << value;
  }
}

// The lanes give each run's CRCs: runs at random keys, runs that cross a change of the value's
// high half, and lengths that leave a rest after the groups of four values.
TEST(KeyText, KeyCrcLanesMatchCrcOfTheTexts) {
  CRC32C2_8slice_init();
  const KeyCrc keyCrc;
  std::mt19937_64 random(7);
  for (const uint32_t length : {1u, 3u, 4u, 64u, 101u}) {
    for (int trial = 0; trial < 20; ++trial) {
      uint64_t firstValue[8];
      for (int r = 0; r < 8; ++r) {
        uint64_t key = random() % (kWalkKeyCount - length);
        // Half of the runs start a few keys before their high half changes.
        if (r % 2 == 1) key = std::min(kWalkKeyCount - length, (((key * kKeyStep >> 32) + 1) << 32) / kKeyStep - r % 4);
        firstValue[r] = key * kKeyStep;
      }
      uint32_t out[101][8];
      keyCrc.Lanes(firstValue, kKeyStep, length, out);
      for (uint32_t i = 0; i < length; ++i)
        for (int r = 0; r < 8; ++r) {
          const std::string text = LiteralKeyText(firstValue[r] + i * kKeyStep);
          ASSERT_EQ(out[i][r], CRC32C2_8slice(text.data(), text.size())) << "run " << r << ", value " << i;
        }
    }
  }
}

}  // namespace
