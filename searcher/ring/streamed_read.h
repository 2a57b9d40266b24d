// A regular file too large for the page cache to keep, read through the cache in one pass by
// many threads at once: the kernel is told the file is read in order (POSIX_FADV_SEQUENTIAL,
// which widens its read-ahead), and the pages well behind the reads are dropped
// (POSIX_FADV_DONTNEED), so that the pass leaves other files' pages where they are. Exact for any
// offset and length: the bytes are those of ReadFileAt (text_source.h), Shrank where the file
// ends first. The advice only moves pages out of the cache: a page dropped too early is read
// again, never wrong. Any thread may read; the record is only read once the ring starts.
#pragma once

#include <cstdint>

#include "searcher/ring/text_source.h"

namespace wispmark {

// The stretch of the file that one piece of advice covers (a multiple of the page): one call per
// stretch costs nothing beside its reads, where one per 256 KiB slice, on pages some neighbouring
// read still copies, makes the kernel drain every core's page lists (doc/PERFORMANCE.md).
inline constexpr uint64_t kDropStrideBytes = uint64_t{32} << 20;
// How far behind the read that crosses a stretch's start the stretch dropped then ends: the
// threads' reads in flight span a few fills, far less than this.
inline constexpr uint64_t kDropBehindBytes = uint64_t{64} << 20;

// One regular file read this way. Set up by the main thread before the ring starts, then only
// read; the descriptor stays open for the run.
struct StreamedFile {
  int File = -1;
  uint64_t Size = 0;  // the size promised at the start
};

// Tells the kernel that `file` is read once from start to end.
void AdviseStreamed(const StreamedFile& file);

// The source that reads through `file`, which must stay where it is for the run.
[[nodiscard]] TextSource StreamedFileSource(const StreamedFile* file);

// Drops from the page cache every page that holds a byte of [offset, offset + length) of `file`.
void DropPages(int file, uint64_t offset, uint64_t length);

}  // namespace wispmark
