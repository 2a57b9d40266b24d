/*
 * Finds the first byte where two dumps differ, so that a failure can name its place.
 */
#include "tests/driver/clean_run_suite.h"

#include <gtest/gtest.h>

void ExpectWholeLinesOf(const std::string& dump, const std::string& clean) {
  // Checked first because the loop below bounds its index by the dump's size only.
  ASSERT_LE(dump.size(), clean.size());
  size_t same = 0;
  while (same < dump.size() && dump[same] == clean[same]) ++same;
  ASSERT_EQ(same, dump.size()) << "the dump departs from the clean run's at byte " << same;
  if (!dump.empty()) {
    EXPECT_TRUE(dump.ends_with("\r\n")) << "the dump ends inside a line, at byte " << dump.size();
  }
}
