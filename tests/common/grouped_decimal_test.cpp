/*
 * Checks that 64-bit values print with a comma between groups of three digits, in three shapes
 * sharing one caller-owned buffer: unpadded, zero-padded to full width, and a fixed-length tail of
 * the padded form.
 */
#include "common/grouped_decimal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace common;

namespace {

struct Case {
  uint64_t Value;
  const char* Grouped;
  const char* Field;
};

// The padded form is 26 characters, 20 digits and 6 commas, which the largest uint64_t fills
// exactly.
constexpr Case kCases[] = {
    {0, "0", "00,000,000,000,000,000,000"},
    {5, "5", "00,000,000,000,000,000,005"},
    {999, "999", "00,000,000,000,000,000,999"},
    {1000, "1,000", "00,000,000,000,000,001,000"},
    {1234, "1,234", "00,000,000,000,000,001,234"},
    {123456, "123,456", "00,000,000,000,000,123,456"},
    {1000000, "1,000,000", "00,000,000,000,001,000,000"},
    {12345678901ULL, "12,345,678,901", "00,000,000,012,345,678,901"},
    {18446744073709551615ULL, "18,446,744,073,709,551,615", "18,446,744,073,709,551,615"},
};

TEST(GroupedDecimal, TableOfValues) {
  for (const Case& c : kCases) {
    GroupedDecimalBuffer buffer;
    const char* text = GroupedDecimal(c.Value, buffer);
    EXPECT_STREQ(text, c.Grouped) << c.Value;
    // The text is right-aligned, so the returned pointer is rarely the buffer's start: "1,234"
    // begins at 26 - 5 = 21.
    EXPECT_EQ(text, buffer + 26 - std::strlen(c.Grouped)) << "text must end at position 25";
    EXPECT_EQ(buffer[26], '\0');
    const char* field = GroupedDecimalField(c.Value, buffer);
    EXPECT_EQ(field, static_cast<const char*>(buffer));
    EXPECT_STREQ(field, c.Field) << c.Value;
  }
}

TEST(GroupedDecimal, FourteenCharacterTailCutsLeadingDigits) {
  const struct {
    uint64_t Value;
    const char* Tail;
  } cases[] = {{5, "00,000,000,005"}, {98765432109ULL, "98,765,432,109"}, {12345678901234ULL, "45,678,901,234"}};
  for (const auto& c : cases) {
    GroupedDecimalBuffer buffer;
    // Skipping 12 of 26 characters leaves the last 14, so 12345678901234 loses its leading "12,3".
    EXPECT_STREQ(GroupedDecimalField(c.Value, buffer) + 12, c.Tail);
    EXPECT_STREQ(GroupedDecimalTail(c.Value, buffer, 14), c.Tail);
  }
}

TEST(GroupedDecimal, MatchesPlainFormattingForEveryMagnitude) {
  // Growth is at most tenfold, so no digit count from 1 to 20 is skipped; from step 40 the
  // unsigned product wraps, which is well defined.
  for (uint64_t value = 1, step = 0; step < 64; ++step, value = value * 3 + 7) {
    std::string digits = std::to_string(value), expected;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) expected += ',';
      expected += digits[i];
    }
    GroupedDecimalBuffer buffer;
    EXPECT_EQ(GroupedDecimal(value, buffer), expected);
  }
}

}  // namespace
