// The reading limit of the searcher: gets every byte of FILE in blocks of MasterBufferSize KB and
// does nothing else with them, so that compare.sh can set each regime's rate against the bare
// cost of getting the bytes.
//
//   bare_read FILE MasterBufferSize MODE [--slice KB] [--slots N] [--misalign BYTES]
//
//   fread   one serial fread of each block into one buffer; no byte is looked at.
//   split   fread of each block behind the carried bytes, then the searcher's own carry and
//           16-way split of the fill (searcher/ring/portion_split), then the carry moved to
//           the front; the partial last fill is read but not split.
//   pread   each block is cut into slices that the OpenMP default team shares out, every
//           thread preading its slices straight into the block's buffer at 64-bit offsets.
//   pieces  every thread preads pieces of --slice KB (default 256) into one buffer of its own,
//           which stays in its core's cache; the team shares the file's pieces out dynamically,
//           with no barrier between blocks. The block size only names the row.
//   mapped  the file is mapped once, shared and read-only; each block is cut into the same
//           slices, and every thread counts the line feeds of its slices in place, so that
//           every byte is touched without being copied. The unmapping is timed too.
//   --slice KB  slices of this size (dynamic shares); default: one page-rounded slice per
//           thread and block, as the searcher's team would take them with no other work.
//   --slots N  pread: the blocks go round N buffers (1 to 8, default 1), as the searcher's fills
//           go round its slots, so that a slice seldom lands where its thread wrote before.
//   --misalign BYTES (0 to 4095) starts the buffer that far past a page boundary.
//
// Prints one line: mode, bytes read, seconds, GB/s (10^9 bytes per second), block, slice and
// threads. Exit status 1 on a usage, open, map or read error, or on a line too long for the split.

#include <emmintrin.h>
#include <fcntl.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "searcher/ring/portion_split.h"

namespace {

constexpr int64_t kPageBytes = 4096;

// Keep the split's table and the line-feed counts observable, so that no work can be dropped.
volatile int64_t Sink;

struct Options {
  const char* FileName;
  int64_t BlockBytes;
  std::string_view Mode;
  int64_t SliceBytes;  // 0: one slice per thread and block
  int64_t Slots;       // pread: blocks in rotation over this many buffers
  int64_t Misalign;
};

[[noreturn]] void Fail(const char* message, const char* detail) {
  std::fprintf(stderr, "bare_read: %s%s\n", message, detail);
  std::exit(1);
}

uint8_t* AllocateBuffer(int64_t blockBytes, int64_t misalign) {
  const int64_t bytes = (blockBytes + misalign + kPageBytes) / kPageBytes * kPageBytes;
  void* block = std::aligned_alloc(kPageBytes, static_cast<size_t>(bytes));
  if (block == nullptr) Fail("cannot allocate the buffer", "");
  auto* buffer = static_cast<uint8_t*>(block) + misalign;
  std::memset(buffer, 0, static_cast<size_t>(blockBytes));  // fault the pages in first
  return buffer;
}

int64_t ReadWithFread(const Options& options, uint8_t* buffer) {
  std::FILE* file = std::fopen(options.FileName, "rb");
  if (file == nullptr) Fail("cannot open ", options.FileName);
  int64_t total = 0;
  for (;;) {
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(options.BlockBytes), file);
    total += static_cast<int64_t>(got);
    if (got < static_cast<size_t>(options.BlockBytes)) break;
  }
  if (std::ferror(file)) Fail("read error in ", options.FileName);
  std::fclose(file);
  return total;
}

// The streaming of the searcher with the scan left out.
int64_t ReadAndSplit(const Options& options, uint8_t* buffer) {
  if (options.BlockBytes > int64_t{2097151} * 1024) Fail("the split takes at most 2097151 KB", "");
  std::FILE* file = std::fopen(options.FileName, "rb");
  if (file == nullptr) Fail("cannot open ", options.FileName);
  std::fseek(file, 0, SEEK_END);
  auto unread = static_cast<uint64_t>(ftello(file));
  std::fseek(file, 0, SEEK_SET);

  const auto fill = static_cast<int32_t>(options.BlockBytes);
  int32_t carry = 0;
  int64_t total = 0;
  while (unread >= static_cast<uint64_t>(fill - carry)) {
    const auto wanted = static_cast<size_t>(fill - carry);
    const size_t got = std::fread(buffer + carry, 1, wanted, file);
    if (got != wanted) Fail("short read in ", options.FileName);
    total += static_cast<int64_t>(got);
    unread -= got;
    wispmark::PortionTable portions;
    const wispmark::FillSplit split = wispmark::SplitFill(buffer, fill, &portions);
    if (!split.Splits) Fail("a line too long for the 16-way split", "");
    Sink = portions.PortionEnd[wispmark::PortionCount - 2];
    carry = split.CarryLength;
    std::memmove(buffer, buffer + fill - carry, static_cast<size_t>(carry));
  }
  if (unread > 0) total += static_cast<int64_t>(std::fread(buffer + carry, 1, static_cast<size_t>(unread), file));
  std::fclose(file);
  return total;
}

// Reads bytes [offset, offset + length) of the file into target, whatever pread delivers per call.
bool PreadAll(int fd, uint8_t* target, int64_t length, int64_t offset) {
  while (length > 0) {
    const ssize_t got = pread(fd, target, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (got <= 0) return false;
    target += got;
    length -= got;
    offset += got;
  }
  return true;
}

// Line feeds in [at, at + length): every byte is loaded once, 16 at a time.
int64_t CountLineFeeds(const uint8_t* at, int64_t length) {
  const __m128i lineFeed = _mm_set1_epi8('\n');
  int64_t count = 0;
  int64_t i = 0;
  while (i + 16 <= length) {
    // Byte lanes count down by one per line feed; at most 255 rounds before they are summed.
    __m128i lanes = _mm_setzero_si128();
    const int64_t end = std::min(length, i + 255 * 16);
    for (; i + 16 <= end; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, lineFeed));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
  for (; i < length; ++i) count += at[i] == '\n';
  return count;
}

// Runs work(first, length) over the slices of every block of a file of `size` bytes, shared out
// by the team of one parallel region per block; false as soon as a slice's work fails.
template <typename Work>
bool ForEachSlice(const Options& options, int64_t size, Work work) {
  bool failed = false;
  for (int64_t offset = 0; offset < size && !failed; offset += options.BlockBytes) {
    const int64_t block = std::min(size - offset, options.BlockBytes);
#pragma omp parallel reduction(|| : failed)
    {
      const int64_t threads = omp_get_num_threads();
      if (options.SliceBytes == 0) {
        const int64_t slice = (block / threads + kPageBytes) / kPageBytes * kPageBytes;
        const int64_t first = omp_get_thread_num() * slice;
        if (first < block) failed = !work(offset, first, std::min(slice, block - first));
      } else {
        const int64_t slices = (block + options.SliceBytes - 1) / options.SliceBytes;
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t s = 0; s < slices; ++s) {
          const int64_t first = s * options.SliceBytes;
          if (!work(offset, first, std::min(options.SliceBytes, block - first))) failed = true;
        }
      }
    }
  }
  return !failed;
}

int64_t ReadWithParallelPread(const Options& options, uint8_t* buffer) {
  const int fd = open(options.FileName, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) Fail("cannot open ", options.FileName);
  const bool read = ForEachSlice(options, info.st_size, [&](int64_t offset, int64_t first, int64_t length) {
    const int64_t slot = offset / options.BlockBytes % options.Slots;
    return PreadAll(fd, buffer + slot * options.BlockBytes + first, length, offset + first);
  });
  if (!read) Fail("read error in ", options.FileName);
  close(fd);
  return info.st_size;
}

// Each thread's one buffer, allocated and faulted in by the thread itself (so that its pages lie
// near its core) before the clock starts; the pieces then land in lines that thread wrote last.
int64_t ReadIntoOwnBuffers(const Options& options, uint8_t* const* buffers) {
  const int fd = open(options.FileName, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) Fail("cannot open ", options.FileName);
  const int64_t piece = options.SliceBytes;
  const int64_t pieces = (info.st_size + piece - 1) / piece;
  bool failed = false;
#pragma omp parallel reduction(|| : failed)
  {
    uint8_t* own = buffers[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t k = 0; k < pieces; ++k) {
      const int64_t first = k * piece;
      if (!PreadAll(fd, own, std::min(piece, info.st_size - first), first)) failed = true;
    }
  }
  if (failed) Fail("read error in ", options.FileName);
  close(fd);
  return info.st_size;
}

int64_t ScanInPlace(const Options& options) {
  const int fd = open(options.FileName, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) Fail("cannot open ", options.FileName);
  const int64_t size = info.st_size;
  if (size == 0) return 0;
  void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) Fail("cannot map ", options.FileName);
  const auto* bytes = static_cast<const uint8_t*>(mapping);
  int64_t lineFeeds = 0;
  ForEachSlice(options, size, [&](int64_t offset, int64_t first, int64_t length) {
    const int64_t count = CountLineFeeds(bytes + offset + first, length);
#pragma omp atomic
    lineFeeds += count;
    return true;
  });
  Sink = lineFeeds;
  munmap(mapping, static_cast<size_t>(size));
  close(fd);
  return size;
}

[[noreturn]] void Usage() {
  Fail(
      "usage: bare_read FILE MasterBufferSize fread|split|pread|pieces|mapped [--slice KB] [--slots N] "
      "[--misalign BYTES]",
      "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Usage();
  Options options{argv[1], std::atoll(argv[2]) * 1024, argv[3], 0, 1, 0};
  for (int a = 4; a < argc; a += 2) {
    const std::string_view option = argv[a];
    if (a + 1 >= argc) Usage();
    if (option == "--slice")
      options.SliceBytes = std::atoll(argv[a + 1]) * 1024;
    else if (option == "--slots")
      options.Slots = std::atoll(argv[a + 1]);
    else if (option == "--misalign")
      options.Misalign = std::atoll(argv[a + 1]);
    else
      Usage();
  }
  if (options.BlockBytes < 1024 || options.SliceBytes < 0 || options.Slots < 1 || options.Slots > 8 ||
      options.Misalign < 0 || options.Misalign >= kPageBytes)
    Fail("MasterBufferSize and the slice must be at least 1 KB, the slots 1 to 8, the misalignment 0 to 4095", "");

  // The buffers are allocated and faulted in before the clock starts; the mapped mode needs none.
  const bool ownBuffers = options.Mode == "pieces";
  if (ownBuffers && options.SliceBytes == 0) options.SliceBytes = 256 * 1024;
  uint8_t* buffer = options.Mode == "mapped" || ownBuffers
                        ? nullptr
                        : AllocateBuffer(options.BlockBytes * options.Slots, options.Misalign);
  uint8_t** buffers = nullptr;
  if (ownBuffers) {
    buffers = new uint8_t*[static_cast<size_t>(omp_get_max_threads())];
#pragma omp parallel
    buffers[omp_get_thread_num()] = AllocateBuffer(options.SliceBytes, options.Misalign);
  }
  int threads = 1;
  const auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  if (options.Mode == "fread") {
    bytes = ReadWithFread(options, buffer);
  } else if (options.Mode == "split") {
    bytes = ReadAndSplit(options, buffer);
  } else if (ownBuffers) {
    threads = omp_get_max_threads();
    bytes = ReadIntoOwnBuffers(options, buffers);
  } else if (options.Mode == "pread" || options.Mode == "mapped") {
    threads = omp_get_max_threads();
    bytes = options.Mode == "pread" ? ReadWithParallelPread(options, buffer) : ScanInPlace(options);
  } else {
    Fail("unknown mode ", argv[3]);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char slice[32] = "per thread";
  if (options.SliceBytes > 0)
    std::snprintf(slice, sizeof slice, "%lld bytes", static_cast<long long>(options.SliceBytes));
  std::printf("%s: %lld bytes in %.4f s = %.2f GB/s (block %lld bytes, slice %s, %d thread%s, misalign %lld)\n",
              argv[3], static_cast<long long>(bytes), seconds, static_cast<double>(bytes) / seconds / 1e9,
              static_cast<long long>(options.BlockBytes), slice, threads, threads == 1 ? "" : "s",
              static_cast<long long>(options.Misalign));
  return 0;
}
