// The dump of a search by several processes, in file order. Process 0 writes Wispmark.txt
// itself from the start; every other process writes its lines into an unnamed file beside it
// while the parts before its own are still being searched, and copies them into place once
// their sizes give its offset. An unnamed file leaves nothing behind when a process dies.
#pragma once

#include <cstdint>

namespace wispmark {

// A new, empty, unnamed file in the current folder, open for reading and writing; -1 on failure.
[[nodiscard]] int OpenPartFile();

// What the copy of a part into Wispmark.txt achieved: Error 0 and GoodBytes = the part's
// size, or the errno of the failed write (or open, or close) and the bytes of the whole dump
// lines that reached the dump before it.
struct PartCopy {
  uint64_t GoodBytes;
  int32_t Error;
};

// Copies the part's first partBytes bytes to Wispmark.txt at `offset`, through `buffer`.
[[nodiscard]] PartCopy CopyPartIntoDump(int part, uint64_t partBytes, uint64_t offset, uint8_t* buffer,
                                        uint64_t bufferBytes);

// The end of the last whole dump line (its "\r\n") in the part's first `bytes` bytes; 0 when none.
[[nodiscard]] uint64_t WholeLinesEnd(int part, uint64_t bytes, uint8_t* buffer, uint64_t bufferBytes);

}  // namespace wispmark
