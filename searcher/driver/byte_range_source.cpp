/*
 * Fills a request for part of a file range by repeated pread calls, which leave the shared file
 * position alone, so threads can use one descriptor at once.
 */
#include "searcher/driver/byte_range_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wispmark {

// RangeBytes holds no length, so callers must keep offset + length inside the range.
SourceRead ReadRange(void* range, uint8_t* destination, uint64_t length, uint64_t offset) {
  auto& bytes = *static_cast<RangeBytes*>(range);
  uint64_t done = 0;
  while (done < length) {
    // A call asks for at most 1 GiB, and a short count only advances `done`.
    const ssize_t got =
        pread(bytes.File, destination + done, static_cast<size_t>(std::min<uint64_t>(length - done, 1 << 30)),
              static_cast<off_t>(bytes.Start + offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {done, TextEnd::Failed, errno, nullptr};
    if (got == 0) return {done, TextEnd::Shrank, 0, nullptr};  // the file ended before the range
    bytes.Delivered.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    done += static_cast<uint64_t>(got);
  }
  return {done, TextEnd::More, 0, nullptr};
}

TextSource RangeSource(RangeBytes& range, uint64_t readBytes) {
  return TextSource{SourceOrder::RandomAccess, readBytes, &range, ReadRange};
}

}  // namespace wispmark
