// The dump styles line by line: Wispmark's forms replace a final CR by CR LF, wispgrep's keeps
// the line's own end and adds LF behind an optional prefix, the counted style appends a single
// LF and marks the first line; and every style fills a buffer to its last byte, never past it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "searcher/scan/dump_writer.h"

namespace {

using wispmark::AppendDumpLine;
using wispmark::DumpBuffer;
using wispmark::DumpForm;
using wispmark::DumpLineBytes;
using wispmark::DumpStyle;

const DumpForm kWispmarkSource{true, "[ab] ", 5, " /f/", 4, DumpStyle::Wispmark, nullptr};
const DumpForm kWispmarkBare{false, "[ab] ", 5, " /f/", 4, DumpStyle::Wispmark, nullptr};
const DumpForm kGrepPrefix{false, "f:", 2, nullptr, 0, DumpStyle::Grep, nullptr};
const DumpForm kGrepBare{false, nullptr, 0, nullptr, 0, DumpStyle::Grep, nullptr};

TEST(DumpStyles, EachStyleWritesItsLineWithItsEnd) {
  struct Case {
    const DumpForm* Form;
    std::string Line;  // the bytes before the line feed
    bool AllowSource;
    std::string Written;
  };
  const std::vector<Case> cases = {
      {&kWispmarkSource, "x ab y", true, "[ab] x ab y /f/\r\n"},
      {&kWispmarkSource, "x ab y\r", true, "[ab] x ab y /f/\r\n"},
      {&kWispmarkSource, "fuzzy\r", false, "fuzzy\r\n"},
      {&kWispmarkBare, "x ab\r", true, "x ab\r\n"},
      {&kWispmarkBare, "", true, "\r\n"},
      {&kGrepPrefix, "x ab y", true, "f:x ab y\n"},
      {&kGrepPrefix, "x ab y\r", false, "f:x ab y\r\n"},
      {&kGrepBare, std::string("a\0b\r", 4), true, std::string("a\0b\r\n", 5)},
      {&kGrepBare, "\r", true, "\r\n"},
  };
  for (const Case& test : cases) {
    // The exact room the line takes, then one byte less.
    for (const size_t room : {test.Written.size(), test.Written.size() - 1}) {
      std::vector<char> bytes(room + 8, '#');
      DumpBuffer buffer{bytes.data(), 0, static_cast<int64_t>(room)};
      uint64_t counted = 0;
      const bool taken = AppendDumpLine(*test.Form, buffer, counted, reinterpret_cast<const uint8_t*>(test.Line.data()),
                                        static_cast<int32_t>(test.Line.size()), test.AllowSource);
      const bool fits = room == test.Written.size();
      EXPECT_EQ(taken, fits) << test.Written;
      EXPECT_EQ(counted, fits ? 1u : 0u) << test.Written;
      EXPECT_EQ(std::string(bytes.data(), static_cast<size_t>(buffer.Used)), fits ? test.Written : "") << test.Written;
      EXPECT_EQ(std::string(bytes.data() + room, 8), "########") << "written past the buffer: " << test.Written;
      EXPECT_LE(static_cast<int64_t>(test.Written.size()),
                DumpLineBytes(*test.Form, static_cast<int64_t>(test.Line.size()), test.AllowSource))
          << "the bound is short: " << test.Written;
    }
  }
}

TEST(DumpStyles, CountedLinesTakeOneByteAndMarkTheFirst) {
  std::atomic<int> first{0};
  const DumpForm counted{false, nullptr, 0, nullptr, 0, DumpStyle::Counted, &first};
  char bytes[4] = {'#', '#', '#', '#'};
  DumpBuffer buffer{bytes, 0, 3};
  uint64_t lines = 0;
  const uint8_t line[] = "x ab\r";
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(AppendDumpLine(counted, buffer, lines, line, 5, true));
  EXPECT_FALSE(AppendDumpLine(counted, buffer, lines, line, 5, true)) << "a full buffer takes no count";
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(std::string(bytes, 4), "\n\n\n#");
  EXPECT_EQ(first.load(), wispmark::kFirstLineFound);
  // A word already set (a signal's number) stays as it is.
  first.store(15);
  buffer.Used = 0;
  EXPECT_TRUE(AppendDumpLine(counted, buffer, lines, line, 5, true));
  EXPECT_EQ(first.load(), 15);
}

}  // namespace
