// One process's part of a file that several processes search together. Process r of R takes
// the bytes [r S / R, (r + 1) S / R) and owns the lines that start there: its range runs from
// the first line start at or after its nominal start to the next process's, so every line
// belongs to exactly one process and each range but the last ends with a line feed.
#pragma once

#include <cstdint>

namespace wispmark {

// r S / R, exact for every 64-bit size.
[[nodiscard]] uint64_t NominalStart(int rank, int ranks, uint64_t fileSize);

// The first line start at or after `nominal`: 0 for 0, else one past the first line feed at
// or after nominal - 1, or fileSize when there is none. Read with pread in small blocks, so
// that a scan costs one block unless a line is longer. Error: errno of a failed read.
struct LineStart {
  uint64_t Offset;
  int Error;
};
[[nodiscard]] LineStart FindLineStart(int file, uint64_t nominal, uint64_t fileSize);

// How many bytes the ring reads for the range [start, end): its own lines, and for a string
// with a line feed up to `lookahead` bytes of the next range, where an occurrence that starts
// in its last line may end. No occurrence fits in those bytes alone, so none is found there.
[[nodiscard]] uint64_t RangeReadBytes(uint64_t start, uint64_t end, uint64_t fileSize, int32_t lookahead);

}  // namespace wispmark
