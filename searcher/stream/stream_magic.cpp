/*
 * Tells a stream's format by comparing its first bytes with a table of byte ranges, one row per
 * magic. Each row is compared over the shorter of the head and the magic, so one pass finds a
 * whole match, a head that may still grow into one, or neither. Nothing is kept between calls: a
 * caller with a longer head passes all of it again.
 */
#include "searcher/stream/stream_magic.h"

#include <algorithm>

namespace wispmark {

namespace {

// One byte of a magic: any value from Low to High.
struct ByteRange {
  uint8_t Low;
  uint8_t High;
};

struct StreamMagic {
  const CompressedFormat* Format;
  uint8_t Length;
  ByteRange Bytes[kLongestStreamMagic];
};

constexpr ByteRange Is(uint8_t value) { return {value, value}; }

constexpr ByteRange kLevel{'1', '9'};

const StreamMagic kStreamMagics[] = {
    {&kGzipFormat, 2, {Is(0x1f), Is(0x8b)}},
    {&kBzip2Format,
     10,
     {Is('B'), Is('Z'), Is('h'), kLevel, Is(0x31), Is(0x41), Is(0x59), Is(0x26), Is(0x53), Is(0x59)}},
    {&kBzip2Format,
     10,
     {Is('B'), Is('Z'), Is('h'), kLevel, Is(0x17), Is(0x72), Is(0x45), Is(0x38), Is(0x50), Is(0x90)}},
    {&kXzFormat, 6, {Is(0xfd), Is(0x37), Is(0x7a), Is(0x58), Is(0x5a), Is(0x00)}},
    {&kZstdFormat, 4, {Is(0x28), Is(0xb5), Is(0x2f), Is(0xfd)}},
    {&kZstdFormat, 4, {{0x50, 0x5f}, Is(0x2a), Is(0x4d), Is(0x18)}},
};

// Whether the first `count` bytes of the head agree with the magic.
bool Agrees(const StreamMagic& magic, std::span<const uint8_t> head, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (head[i] < magic.Bytes[i].Low || head[i] > magic.Bytes[i].High) return false;
  return true;
}

}  // namespace

// An empty head agrees with every row and is Undecided. "BZh" is Undecided too, while "BZh0" is
// Plain, as '0' lies below kLevel.
StreamHeadVerdict ClassifyStreamHead(std::span<const uint8_t> head) {
  bool undecided = false;
  for (const StreamMagic& magic : kStreamMagics) {
    const size_t count = std::min<size_t>(head.size(), magic.Length);
    if (!Agrees(magic, head, count)) continue;
    if (count == magic.Length) return {StreamHead::Compressed, magic.Format};
    undecided = true;
  }
  return {undecided ? StreamHead::Undecided : StreamHead::Plain, nullptr};
}

}  // namespace wispmark
