// Whether a regular file is read through the page cache or not (direct_read.h, streamed_read.h;
// between those two, cold_probe.h chooses by timing the device). Looks at
// the file's size against the machine's memory and, where that leaves it open, at how much of the
// file the cache holds, sampled with mincore on a read-only mapping that touches no page. Reads
// no byte of the file and changes nothing in the cache. Main thread, before the ring starts.
#pragma once

#include <cstdint>

namespace wispmark {

enum class ReadPath : uint8_t {
  Cached,    // pread through the page cache
  Direct,    // O_DIRECT, around it
  Streamed,  // pread through the cache, read in order by advice, the pages behind dropped
};

// The environment variable that forces a path, for tests and measurements: "direct",
// "streamed" or "cached"; unset or anything else leaves the choice to the file.
inline constexpr const char* kReadPathVariable = "WISPMARK_READ_PATH";

// The path that kReadPathVariable forces; false where it forces none.
[[nodiscard]] bool ForcedReadPath(ReadPath& path);

// The share of the file's pages in the page cache, from `samples` pages spread evenly over it
// (each at a point of its own stretch, so that a pattern of whole stretches is caught); from 0 to
// 1; -1 where the file cannot be mapped.
[[nodiscard]] double SampledResidentShare(int file, uint64_t size, int samples);

// The path for a regular file of `size` bytes on `file`, with `memoryBytes` of physical memory:
// Cached for a file the cache holds or should keep; Direct for one it does not and cannot hold,
// where the device's rate then decides between Direct and Streamed (ChooseColdPath); Streamed
// only where forced.
[[nodiscard]] ReadPath ChooseReadPath(int file, uint64_t size, uint64_t memoryBytes);

// The machine's physical memory in bytes.
[[nodiscard]] uint64_t PhysicalMemoryBytes();

}  // namespace wispmark
