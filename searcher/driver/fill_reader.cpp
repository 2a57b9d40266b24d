#include "searcher/driver/fill_reader.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "searcher/driver/cpu_clock.h"

namespace {

constexpr uint64_t kSmallestSlice = 256 * 1024;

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

void PlanBlockRead(BlockRead& read, int file, uint8_t* destination, uint64_t length, uint64_t fileOffset) {
  read.File = file;
  read.Destination = destination;
  read.Length = length;
  read.FileOffset = fileOffset;
  const uint64_t threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  // Page-sized multiples keep every slice but the first page-aligned in the buffer.
  const uint64_t share = (length / (2 * threads) + 4095) & ~uint64_t{4095};
  read.SliceBytes = std::max(kSmallestSlice, share);
  read.Slices = length == 0 ? 0 : static_cast<int>((length + read.SliceBytes - 1) / read.SliceBytes);
  read.Remaining.store(read.Slices, std::memory_order_relaxed);
  read.Short.store(false, std::memory_order_relaxed);
  read.FinishedTimeStamp = ReadSerialisedTimeStamp();
  read.FinishedClock = ReadProcessClock();
}

void ReadBlockSlice(void* blockRead, int slice) {
  BlockRead& read = *static_cast<BlockRead*>(blockRead);
  const uint64_t start = static_cast<uint64_t>(slice) * read.SliceBytes;
  const uint64_t bytes = std::min(read.SliceBytes, read.Length - start);
  if (!ReadWhole(read.File, read.Destination + start, bytes, read.FileOffset + start))
    read.Short.store(true, std::memory_order_relaxed);
  if (read.Remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    read.FinishedTimeStamp = ReadSerialisedTimeStamp();
    read.FinishedClock = ReadProcessClock();
  }
}

void ReadPlannedBlock(BlockRead& read) {
  if (read.Slices == 0) return;
  if (read.Slices == 1) {
    ReadBlockSlice(&read, 0);
    return;
  }
#pragma omp parallel for schedule(dynamic, 1)
  for (int slice = 0; slice < read.Slices; ++slice) ReadBlockSlice(&read, slice);
}
