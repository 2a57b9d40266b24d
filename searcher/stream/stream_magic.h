// Which compressed format, if any, a stream's first bytes show. A stream has no name to go by,
// so its magic alone decides, and it is told from the shortest prefix that can decide: the
// bytes are read one at a time until then, so a plain stream is never held up for more bytes
// than its first few. Pure; reads nothing but the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "searcher/decode/compressed_formats.h"

namespace wispmark {

// The longest prefix that a decision may need: bzip2's "BZh", its level and a 48-bit magic.
inline constexpr size_t kLongestStreamMagic = 10;

enum class StreamHead : uint8_t {
  Undecided,   // every byte so far is a prefix of some format's magic: read one more
  Plain,       // no format's magic: the stream is searched as its bytes
  Compressed,  // a format's whole magic
};

struct StreamHeadVerdict {
  StreamHead Head;
  const CompressedFormat* Format;  // Compressed: which; else null
};

// The magics, each at the very start of the stream:
//   gzip   1f 8b
//   bzip2  "BZh", a level '1' to '9', then the block magic 31 41 59 26 53 59 or the
//          end-of-stream magic 17 72 45 38 50 90 (a stream of no block)
//   xz     fd 37 7a 58 5a 00
//   zstd   28 b5 2f fd, or a skippable frame's 5? 2a 4d 18 (magic 0x184D2A50 to 0x184D2A5F)
// A stream that ends while Undecided is plain. `head` holds at most kLongestStreamMagic bytes
// that count; more are ignored.
[[nodiscard]] StreamHeadVerdict ClassifyStreamHead(std::span<const uint8_t> head);

}  // namespace wispmark
