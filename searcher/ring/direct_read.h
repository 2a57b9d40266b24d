// A regular file read around the page cache: pread on a second descriptor opened with O_DIRECT,
// for a file that is not resident, where the cache would only cost a copy and evict what others
// keep. Exact for any destination, offset and length: it writes no byte outside
// [destination, destination + length), and a file that ends before its promised size says Shrank
// (behind the bytes it delivered, the rest of the destination may then hold anything: the device
// writes the whole block that holds the file's new end).
//
// Where destination and offset agree modulo kDirectAlignment, the aligned middle is read straight
// into the destination and only a head and a tail under one block go through the thread's bounce
// buffer; otherwise every piece is read into the bounce buffer and copied from there. Each
// reading thread owns one bounce buffer (thread_local, kBounceBytes, made at its first read and
// freed at its end). A read the file system refuses (EINVAL) is done by the cached descriptor.
#pragma once

#include <cstdint>

#include "searcher/ring/text_source.h"

namespace wispmark {

// The alignment of offsets, lengths and buffers that every Linux file system takes for O_DIRECT
// (this machine's disk wants 512; 4096 also suits 4Kn drives).
inline constexpr uint64_t kDirectAlignment = 4096;
// One read through the bounce buffer; also its size. Large enough that one read keeps the device
// busy (measured in doc/PERFORMANCE.md), small enough to stay near the thread's L2 cache.
inline constexpr uint64_t kBounceBytes = uint64_t{1} << 20;

// The two descriptors of one regular file. Set up by the main thread before the ring starts, then
// only read; the descriptors stay open for the run.
struct DirectFile {
  int Direct = -1;    // opened with O_DIRECT; -1: none (every read goes to Cached)
  int Cached = -1;    // the ordinary descriptor of the same file
  uint64_t Size = 0;  // the size promised at the start
};

// A second descriptor of the same open file (same device and inode) with O_DIRECT; -1 with errno
// where the file system refuses it (EINVAL on tmpfs, for one) or the file cannot be reopened.
// `name` is tried when the process's descriptor folder is not there to reopen through.
[[nodiscard]] int OpenDirect(int file, const char* name);

// The source that reads through `file`, which must stay where it is for the run.
[[nodiscard]] TextSource DirectFileSource(const DirectFile* file);

}  // namespace wispmark
