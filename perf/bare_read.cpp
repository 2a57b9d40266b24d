// The reading limit of the searcher: reads FILE in blocks of MasterBufferSize KB into one
// page-aligned buffer and does nothing else, so that compare.sh can set each regime's rate
// against the bare cost of getting the bytes.
//
//   bare_read FILE MasterBufferSize fread|split|pread [MISALIGN]
//
//   fread  one serial fread of each block into the buffer; no byte is looked at.
//   split  the searcher's streaming without any matching: each fill is read with fread behind
//          the carried bytes, the carry (bytes behind the fill's last line feed) is found, the
//          fill is cut into 16 line-aligned portions and the carry is moved to the front; the
//          partial last fill is read but not split.
//   pread  each block is read by the OpenMP default team, every thread preading its own
//          page-aligned slice straight into the buffer at 64-bit file offsets.
//   MISALIGN (bytes, default 0) starts the buffer that far past a page boundary.
//
// Prints one line: mode, bytes read, seconds, GB/s (10^9 bytes per second), block and threads.
// Exit status 1 on a usage, open or read error, or on a line too long for the split.

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int PortionCount = 16;
constexpr std::int64_t PageBytes = 4096;

// Keeps the portion table observable so that the compiler cannot drop the boundary searches.
volatile std::int64_t PortionEndSink;

struct Options {
  const char* fileName;
  std::int64_t blockBytes;
  const char* mode;
  std::int64_t misalign;
};

[[noreturn]] void Fail(const char* message, const char* detail) {
  std::fprintf(stderr, "bare_read: %s%s\n", message, detail);
  std::exit(1);
}

unsigned char* AllocateBuffer(std::int64_t blockBytes, std::int64_t misalign) {
  std::int64_t bytes = (blockBytes + misalign + PageBytes) / PageBytes * PageBytes;
  void* block = std::aligned_alloc(PageBytes, static_cast<std::size_t>(bytes));
  if (block == nullptr) Fail("cannot allocate the buffer", "");
  return static_cast<unsigned char*>(block) + misalign;
}

std::int64_t ReadWithFread(const Options& options, unsigned char* buffer) {
  std::FILE* file = std::fopen(options.fileName, "rb");
  if (file == nullptr) Fail("cannot open ", options.fileName);
  std::int64_t total = 0;
  for (;;) {
    std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(options.blockBytes), file);
    total += static_cast<std::int64_t>(got);
    if (got < static_cast<std::size_t>(options.blockBytes)) break;
  }
  if (std::ferror(file)) Fail("read error in ", options.fileName);
  std::fclose(file);
  return total;
}

// Offset of the first line feed in [from, from + length), or -1.
std::int64_t FindLineFeed(const unsigned char* buffer, std::int64_t from, std::int64_t length) {
  if (length <= 0) return -1;
  const void* hit = std::memchr(buffer + from, '\n', static_cast<std::size_t>(length));
  return hit == nullptr ? -1 : static_cast<const unsigned char*>(hit) - buffer;
}

// The streaming of the searcher with the scan left out.
std::int64_t ReadAndSplit(const Options& options, unsigned char* buffer) {
  std::FILE* file = std::fopen(options.fileName, "rb");
  if (file == nullptr) Fail("cannot open ", options.fileName);
  std::fseek(file, 0, SEEK_END);
  std::uint64_t unread = static_cast<std::uint64_t>(ftello(file));
  std::fseek(file, 0, SEEK_SET);

  const std::int64_t fill = options.blockBytes;
  const std::int64_t stride = fill / PortionCount;
  const std::int64_t searchLength = (stride / 24) * 28;
  std::int64_t carry = 0;
  std::int64_t total = 0;

  while (unread >= static_cast<std::uint64_t>(fill - carry)) {
    std::size_t wanted = static_cast<std::size_t>(fill - carry);
    std::size_t got = std::fread(buffer + carry, 1, wanted, file);
    if (got != wanted) Fail("short read in ", options.fileName);
    total += static_cast<std::int64_t>(got);
    unread -= got;

    std::int64_t lastFeed = fill - 1;
    if (buffer[lastFeed] != '\n') {
      const void* hit = memrchr(buffer, '\n', static_cast<std::size_t>(fill - 1));
      if (hit == nullptr) Fail("a line longer than the buffer", "");
      lastFeed = static_cast<const unsigned char*>(hit) - buffer;
    }
    carry = fill - 1 - lastFeed;

    std::int64_t portionEnd[PortionCount];
    for (int k = 1; k < PortionCount; ++k) {
      std::int64_t from = k * stride - 1;
      std::int64_t length = searchLength;
      if (from + length > lastFeed + 1) length = lastFeed + 1 - from;
      std::int64_t feed = FindLineFeed(buffer, from, length);
      if (feed < 0) Fail("a line too long for the 16-way split", "");
      portionEnd[k - 1] = feed;
    }
    portionEnd[PortionCount - 1] = lastFeed;
    if (portionEnd[PortionCount - 2] + 1 >= lastFeed) Fail("a line too long for the 16-way split", "");
    for (int k = 0; k < PortionCount; ++k) PortionEndSink = portionEnd[k];

    std::memmove(buffer, buffer + fill - carry, static_cast<std::size_t>(carry));
  }
  if (unread > 0) {
    std::size_t got = std::fread(buffer + carry, 1, static_cast<std::size_t>(unread), file);
    total += static_cast<std::int64_t>(got);
  }
  std::fclose(file);
  return total;
}

// Reads bytes [offset, offset + length) of the file into target, whatever pread delivers per call.
bool PreadAll(int fd, unsigned char* target, std::int64_t length, std::int64_t offset) {
  while (length > 0) {
    ssize_t got = pread(fd, target, static_cast<std::size_t>(length), static_cast<off_t>(offset));
    if (got <= 0) return false;
    target += got;
    length -= got;
    offset += got;
  }
  return true;
}

std::int64_t ReadWithParallelPread(const Options& options, unsigned char* buffer) {
  int fd = open(options.fileName, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) Fail("cannot open ", options.fileName);
  const std::int64_t size = info.st_size;
  bool failed = false;
  for (std::int64_t offset = 0; offset < size; offset += options.blockBytes) {
    const std::int64_t block = size - offset < options.blockBytes ? size - offset : options.blockBytes;
#pragma omp parallel reduction(|| : failed)
    {
      const std::int64_t threads = omp_get_num_threads();
      const std::int64_t slice = (block / threads + PageBytes) / PageBytes * PageBytes;
      const std::int64_t first = omp_get_thread_num() * slice;
      const std::int64_t length = first >= block ? 0 : (block - first < slice ? block - first : slice);
      if (length > 0) failed = !PreadAll(fd, buffer + first, length, offset + first);
    }
    if (failed) Fail("read error in ", options.fileName);
  }
  close(fd);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bare_read FILE MasterBufferSize fread|split|pread [MISALIGN]\n");
    return 1;
  }
  Options options{argv[1], std::atoll(argv[2]) * 1024, argv[3], argc == 5 ? std::atoll(argv[4]) : 0};
  if (options.blockBytes < 1024 || options.misalign < 0 || options.misalign >= PageBytes)
    Fail("MasterBufferSize must be at least 1 and MISALIGN 0 to 4095", "");
  unsigned char* buffer = AllocateBuffer(options.blockBytes, options.misalign);
  std::memset(buffer, 0, static_cast<std::size_t>(options.blockBytes));  // fault the pages in first

  const std::string_view mode = options.mode;
  int threads = 1;
  auto start = std::chrono::steady_clock::now();
  std::int64_t bytes = 0;
  if (mode == "fread") {
    bytes = ReadWithFread(options, buffer);
  } else if (mode == "split") {
    bytes = ReadAndSplit(options, buffer);
  } else if (mode == "pread") {
    threads = omp_get_max_threads();
    bytes = ReadWithParallelPread(options, buffer);
  } else {
    Fail("unknown mode ", options.mode);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %lld bytes in %.4f s = %.2f GB/s (block %lld bytes, %d thread%s, misalign %lld)\n", options.mode,
              static_cast<long long>(bytes), seconds, bytes / seconds / 1e9, static_cast<long long>(options.blockBytes),
              threads, threads == 1 ? "" : "s", static_cast<long long>(options.misalign));
  return 0;
}
