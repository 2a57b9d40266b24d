// The compressed source alone: decodes a compressed file through the same units, threads and
// queues as Wispmark, into one fill-sized buffer that nothing reads, and prints the time.
//
//   compressed_decode FILE [THREADS] [FILL_KB]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "searcher/decode/compressed_source.h"

// Picks the format from the file's name and first bytes, opens a decoding source on it, then
// drains that source by repeated reads until one reports something other than more text. One clock
// spans the opening and the draining, so the printed rate includes the time spent finding the
// units.
int main(int argumentCount, char** argumentVector) {
  if (argumentCount < 2) {
    std::fprintf(stderr, "usage: compressed_decode FILE [THREADS] [FILL_KB]\n");
    return 2;
  }
  const int threads =
      argumentCount > 2 ? std::atoi(argumentVector[2]) : static_cast<int>(std::thread::hardware_concurrency());
  // The argument counts KiB and the shift makes it bytes: the default 7168 becomes 7,340,032, or 7
  // MiB.
  const uint64_t fill = (argumentCount > 3 ? std::strtoull(argumentVector[3], nullptr, 10) : 7168) << 10;
  const int file = open(argumentVector[1], O_RDONLY);
  struct stat status;
  if (file < 0 || fstat(file, &status) != 0) {
    std::perror(argumentVector[1]);
    return 1;
  }
  std::vector<uint8_t> head(8);
  const ssize_t got = pread(file, head.data(), head.size(), 0);
  // Only the bytes really read are offered, so a file shorter than 8 bytes gives a shorter span
  // and a failed read an empty one.
  const wispmark::CompressedFormat* format = wispmark::DetectCompressedFormat(
      argumentVector[1], std::span(head.data(), got > 0 ? static_cast<size_t>(got) : 0));
  if (format == nullptr) {
    std::fprintf(stderr, "%s: no compressed format\n", argumentVector[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  static wispmark::CompressedSource source{};
  if (!wispmark::OpenCompressedSource(source, *format, file, static_cast<uint64_t>(status.st_size), threads)) {
    std::perror("mmap");
    return 1;
  }
  const double layoutSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<uint8_t> buffer(fill);
  uint64_t total = 0;
  for (;;) {
    const wispmark::SourceRead read = wispmark::ReadDecoded(source, buffer.data(), fill);
    // Bytes are added before the end state is tested, so text delivered together with the final
    // state still counts.
    total += read.Bytes;
    if (read.End == wispmark::TextEnd::Failed || read.End == wispmark::TextEnd::Shrank) {
      std::printf("failed: %s\n", read.Reason != nullptr ? read.Reason : "the file shrank");
      break;
    }
    if (read.End != wispmark::TextEnd::More) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate is decoded, not compressed, bytes: 3,000,000,000 bytes in 2 s print as 1500 MB/s. The
  // unit count is taken before the source is closed.
  std::printf("%s: %zu units (found in %.3f s), %llu bytes in %.3f s, %.0f MB/s, %d threads\n", format->Name.data(),
              source.Layout.Units.size(), layoutSeconds, static_cast<unsigned long long>(total), seconds,
              total / seconds / 1e6, threads);
  wispmark::CloseCompressedSource(source);
  return 0;
}
