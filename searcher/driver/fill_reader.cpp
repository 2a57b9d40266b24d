#include "searcher/driver/fill_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr uint64_t kSliceBytes = 1 << 20;  // below this a block is read by one thread

bool ReadWhole(int file, uint8_t* destination, uint64_t length, uint64_t fileOffset) {
  while (length > 0) {
    const ssize_t got = pread(file, destination, static_cast<size_t>(std::min<uint64_t>(length, 1 << 30)),
                              static_cast<off_t>(fileOffset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    destination += got;
    length -= static_cast<uint64_t>(got);
    fileOffset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

bool ReadFileBlock(int file, uint8_t* destination, uint64_t length, uint64_t fileOffset) {
  if (length < 2 * kSliceBytes) return ReadWhole(file, destination, length, fileOffset);
  const int64_t slices = static_cast<int64_t>((length + kSliceBytes - 1) / kSliceBytes);
  bool complete = true;
#pragma omp parallel for schedule(static) reduction(&& : complete)
  for (int64_t slice = 0; slice < slices; ++slice) {
    const uint64_t start = static_cast<uint64_t>(slice) * kSliceBytes;
    const uint64_t bytes = std::min(kSliceBytes, length - start);
    complete = ReadWhole(file, destination + start, bytes, fileOffset + start) && complete;
  }
  return complete;
}
