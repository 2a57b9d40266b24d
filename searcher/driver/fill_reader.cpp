/*
 * Repeats pread until the whole range has arrived, since one call may deliver only part of it.
 */
#include "searcher/driver/fill_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool ReadFileBytes(int file, uint8_t* destination, uint64_t length, uint64_t fileOffset) {
  while (length > 0) {
    const ssize_t got = pread(file, destination, static_cast<size_t>(std::min<uint64_t>(length, 1 << 30)),
                              static_cast<off_t>(fileOffset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early, which fails just like an error.
    if (got <= 0) return false;
    destination += got;
    length -= static_cast<uint64_t>(got);
    fileOffset += static_cast<uint64_t>(got);
  }
  return true;
}
