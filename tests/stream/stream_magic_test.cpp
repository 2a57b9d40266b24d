// A stream's first bytes against the verdict they must get: every format's magic, decided at its
// last byte and not before; every proper prefix undecided; a byte off anywhere, or just outside a
// range (the level digit, the skippable frames' nibble), plain at that byte.
#include "searcher/stream/stream_magic.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace wispmark;

struct Magic {
  std::string Name;
  std::string Bytes;
  const CompressedFormat* Format;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

std::span<const uint8_t> Span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

std::vector<Magic> EveryMagic() {
  std::vector<Magic> magics = {
      {"gzip", Bytes({0x1f, 0x8b}), &kGzipFormat},
      {"xz", Bytes({0xfd, '7', 'z', 'X', 'Z', 0x00}), &kXzFormat},
      {"zstd frame", Bytes({0x28, 0xb5, 0x2f, 0xfd}), &kZstdFormat},
  };
  for (char level = '1'; level <= '9'; ++level) {
    magics.push_back({std::string("bzip2 block, level ") + level,
                      "BZh" + std::string(1, level) + Bytes({0x31, 0x41, 0x59, 0x26, 0x53, 0x59}), &kBzip2Format});
    magics.push_back({std::string("bzip2 empty stream, level ") + level,
                      "BZh" + std::string(1, level) + Bytes({0x17, 0x72, 0x45, 0x38, 0x50, 0x90}), &kBzip2Format});
  }
  for (int nibble = 0; nibble < 16; ++nibble)
    magics.push_back(
        {"zstd skippable " + std::to_string(nibble), Bytes({0x50 + nibble, 0x2a, 0x4d, 0x18}), &kZstdFormat});
  return magics;
}

TEST(StreamMagic, EveryMagicDecidesAtItsLastByte) {
  for (const Magic& magic : EveryMagic()) {
    SCOPED_TRACE(magic.Name);
    for (size_t length = 1; length < magic.Bytes.size(); ++length)
      EXPECT_EQ(ClassifyStreamHead(Span(magic.Bytes.substr(0, length))).Head, StreamHead::Undecided) << length;
    const StreamHeadVerdict verdict = ClassifyStreamHead(Span(magic.Bytes));
    EXPECT_EQ(verdict.Head, StreamHead::Compressed);
    EXPECT_EQ(verdict.Format, magic.Format);
    // Bytes behind the magic change nothing.
    EXPECT_EQ(ClassifyStreamHead(Span(magic.Bytes + "\n1234")).Format, magic.Format);
  }
}

// Each byte of each magic changed in turn (one bit, or to its neighbours): plain at that byte,
// unless the change is still inside the byte's range or makes another format's magic.
TEST(StreamMagic, ABytePastAMagicIsPlainAtThatByte) {
  const std::vector<Magic> magics = EveryMagic();
  auto isSomePrefix = [&](const std::string& bytes) {
    for (const Magic& other : magics)
      if (other.Bytes.compare(0, bytes.size(), bytes) == 0) return true;
    return false;
  };
  for (const Magic& magic : magics) {
    for (size_t at = 0; at < magic.Bytes.size(); ++at) {
      for (const int change : {1, 2, 0x10, 0x40, 0x80, -1, 0x100 - 2}) {
        std::string near = magic.Bytes.substr(0, at + 1);
        near[at] = static_cast<char>((static_cast<uint8_t>(near[at]) + change) & 0xff);
        if (isSomePrefix(near)) continue;  // '2' for '1' in the level, 0x51 for 0x50, ...
        SCOPED_TRACE(magic.Name + ", byte " + std::to_string(at) + " changed by " + std::to_string(change));
        const StreamHeadVerdict verdict = ClassifyStreamHead(Span(near));
        EXPECT_EQ(verdict.Head, StreamHead::Plain);
        EXPECT_EQ(verdict.Format, nullptr);
      }
    }
  }
}

TEST(StreamMagic, TextAndTheEdgesOfTheRanges) {
  struct Row {
    const char* Name;
    std::string Bytes;
    StreamHead Head;
  };
  const Row rows[] = {
      {"nothing yet", "", StreamHead::Undecided},
      {"a line of text", "hydraulic ram\n", StreamHead::Plain},
      {"bzip2 level 0", "BZh0" + Bytes({0x31, 0x41, 0x59, 0x26, 0x53, 0x59}), StreamHead::Plain},
      {"bzip2 level ':'", "BZh:", StreamHead::Plain},
      {"bzip2 header, then text", "BZh9 is a header", StreamHead::Plain},
      {"bzip2 block magic, last byte off", "BZh9" + Bytes({0x31, 0x41, 0x59, 0x26, 0x53, 0x58}), StreamHead::Plain},
      {"below the skippable frames", Bytes({0x4f, 0x2a, 0x4d, 0x18}), StreamHead::Plain},
      {"above the skippable frames", Bytes({0x60, 0x2a, 0x4d, 0x18}), StreamHead::Plain},
      {"zstd's magic read the other way", Bytes({0xfd, 0x2f, 0xb5, 0x28}), StreamHead::Plain},
      {"gzip, its bytes swapped", Bytes({0x8b, 0x1f}), StreamHead::Plain},
      {"xz without its NUL",
       "\xfd"
       "7zXZ\n",
       StreamHead::Plain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(ClassifyStreamHead(Span(row.Bytes)).Head, row.Head);
  }
}

}  // namespace
