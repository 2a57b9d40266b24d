// A regular file too large for the page cache to keep, read through the cache in one pass by
// many threads at once: each read asks the kernel to start, kAheadBytes further on, the read that
// some thread will make there (POSIX_FADV_WILLNEED), and drops from the cache the pages it has
// copied out (POSIX_FADV_DONTNEED), so that the pass leaves other files' pages where they are.
// Exact for any offset and length: the bytes are those of ReadFileAt (text_source.h), Shrank
// where the file ends first. The advice only moves pages in and out of the cache: a page dropped
// too early is read again, never wrong. Any thread may read; the record is only read.
#pragma once

#include <cstdint>

#include "searcher/ring/text_source.h"

namespace wispmark {

// How far ahead of a read the kernel is asked to read: enough that the device has many reads in
// flight for 15 threads of 256 KiB slices (measured in doc/PERFORMANCE.md).
inline constexpr uint64_t kAheadBytes = uint64_t{64} << 20;
// How far behind a read the pages at the edges of earlier reads are dropped: those pages are
// shared with a neighbouring read, which by then has copied them out.
inline constexpr uint64_t kBehindBytes = uint64_t{64} << 20;

// One regular file read this way. Set up by the main thread before the ring starts, then only
// read; the descriptor stays open for the run.
struct StreamedFile {
  int File = -1;
  uint64_t Size = 0;  // the size promised at the start
  uint64_t AheadBytes = kAheadBytes;
  uint64_t BehindBytes = kBehindBytes;
};

// Tells the kernel that `file` is read once from start to end, and starts the first stretch.
void AdviseStreamed(const StreamedFile& file);

// The source that reads through `file`, which must stay where it is for the run.
[[nodiscard]] TextSource StreamedFileSource(const StreamedFile* file);

// Drops from the page cache every page that holds a byte of [offset, offset + length) of `file`.
void DropPages(int file, uint64_t offset, uint64_t length);

}  // namespace wispmark
