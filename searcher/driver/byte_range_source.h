// A byte range of a regular file as the ring's source: the bytes [Start, Start + ReadBytes) of a
// file that other processes may read at the same time (Wispmark-mpi's share of it). Read at any
// offset by any thread, concurrently: a random-access source. Reads nothing outside the range.
#pragma once

#include <atomic>
#include <cstdint>

#include "searcher/ring/text_source.h"

namespace wispmark {

// The range's bytes: offset 0 is byte Start of the file. File and Start are set before the ring
// starts and only read after; Delivered (relaxed) counts the bytes read so far, for the progress line.
struct RangeBytes {
  int File;
  uint64_t Start;
  std::atomic<uint64_t> Delivered;
};
[[nodiscard]] SourceRead ReadRange(void* range, uint8_t* destination, uint64_t length, uint64_t offset);

// The ring's source for `readBytes` bytes of the range.
[[nodiscard]] TextSource RangeSource(RangeBytes& range, uint64_t readBytes);

}  // namespace wispmark
