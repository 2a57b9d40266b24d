/*
 * Splits a file among processes at line starts and reads one process's share. A nominal cut by
 * proportion is moved forward to a line start, the read length then adds the lookahead, and the
 * source built from both maps the ring's offsets into the file. Every read is a pread at an
 * explicit offset, so no call depends on a shared file position.
 */
#include "searcher/mpi/mpi_range.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wispmark {

namespace {

// Most lines are far shorter; a longer one costs one more read per block.
constexpr size_t kScanBlock = 64 << 10;

}  // namespace

// The product is formed in 128 bits because size times rank can exceed 64. For 10 bytes and 3
// ranks the cuts are 0, 3, 6, and rank 3 gives 10, the file's end.
uint64_t NominalStart(int rank, int ranks, uint64_t fileSize) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(fileSize) * static_cast<unsigned>(rank) /
                               static_cast<unsigned>(ranks));
}

LineStart FindLineStart(int file, uint64_t nominal, uint64_t fileSize) {
  if (nominal == 0) return {0, 0};
  uint8_t block[kScanBlock];
  // Starting one byte early keeps a cut that already is a line start: in "ab\ncd\n", nominal 3
  // finds the feed at 2 and returns 3, while nominal 4 returns 6.
  for (uint64_t at = nominal - 1; at < fileSize;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanBlock, fileSize - at));
    const ssize_t got = pread(file, block, want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {0, errno};
    if (got == 0) break;  // the file shrank: no line starts before its promised end
    if (const void* lineFeed = std::memchr(block, '\n', static_cast<size_t>(got)))
      return {at + static_cast<uint64_t>(static_cast<const uint8_t*>(lineFeed) - block) + 1, 0};
    at += static_cast<uint64_t>(got);
  }
  return {fileSize, 0};
}

// Needs start <= end <= fileSize, or the unsigned differences wrap. Range 100 to 180 of 200 bytes
// with lookahead 50 gives 80 + 20 = 100.
uint64_t RangeReadBytes(uint64_t start, uint64_t end, uint64_t fileSize, int32_t lookahead) {
  return end - start + std::min<uint64_t>(static_cast<uint64_t>(std::max(lookahead, 0)), fileSize - end);
}

SourceRead ReadRange(void* range, uint8_t* destination, uint64_t length, uint64_t offset) {
  auto& bytes = *static_cast<RangeBytes*>(range);
  uint64_t done = 0;
  // pread may return less than asked, so the loop goes on until the length is filled; on failure
  // or early end, done still reports the bytes delivered.
  while (done < length) {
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
