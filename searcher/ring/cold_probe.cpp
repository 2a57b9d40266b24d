#include "searcher/ring/cold_probe.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "searcher/ring/direct_read.h"
#include "searcher/ring/streamed_read.h"

namespace wispmark {

namespace {

// Where each way's stretch starts: a quarter and three quarters into the file, on a block boundary.
uint64_t StretchAt(uint64_t size, int way) {
  return (size / 4 * (2 * static_cast<uint64_t>(way) + 1)) / kDirectAlignment * kDirectAlignment;
}

// The team reads [at, at + kProbeStretchBytes) from `file` in kProbeReadBytes pieces handed out
// in order, as the ring hands out its slices; false when a read fails or ends early.
bool ReadStretch(int file, uint8_t* buffer, uint64_t at, std::atomic<uint64_t>& next) {
  bool good = true;
  for (;;) {
    const uint64_t piece = next.fetch_add(kProbeReadBytes, std::memory_order_relaxed);
    if (piece >= kProbeStretchBytes) return good;
    ssize_t got;
    do {
      got = pread(file, buffer, static_cast<size_t>(kProbeReadBytes), static_cast<off_t>(at + piece));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(kProbeReadBytes)) good = false;
  }
}

}  // namespace

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ProbeColdFile(int cached, int direct, uint64_t size, ProbeClock clock, ProbeTimes& times) {
  if (size / 2 < kProbeStretchBytes + kDirectAlignment) return false;
  // Pages of the cached stretch already held would time the memory, not the device.
  DropPages(cached, StretchAt(size, 1), kProbeStretchBytes);
  posix_fadvise(cached, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::atomic<bool> good{true};
  std::atomic<uint64_t> directNext{0}, cachedNext{0};
  double start = 0, middle = 0, end = 0;
#pragma omp parallel num_threads(kProbeThreads)
  {
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, static_cast<size_t>(kProbeReadBytes)));
    if (buffer == nullptr) good.store(false, std::memory_order_relaxed);
      // Each way starts when every thread is ready and ends when the last is done; one thread reads the clock.
#pragma omp barrier
#pragma omp single
    start = clock();
    if (buffer != nullptr && !ReadStretch(direct, buffer, StretchAt(size, 0), directNext))
      good.store(false, std::memory_order_relaxed);
#pragma omp barrier
#pragma omp single
    middle = clock();
    if (buffer != nullptr && !ReadStretch(cached, buffer, StretchAt(size, 1), cachedNext))
      good.store(false, std::memory_order_relaxed);
#pragma omp barrier
#pragma omp single
    end = clock();
    std::free(buffer);
  }
  times.DirectSeconds = middle - start;
  times.StreamedSeconds = end - middle;
  return good.load(std::memory_order_relaxed);
}

ReadPath PathFromProbe(const ProbeTimes& times) {
  return times.DirectSeconds <= times.StreamedSeconds * (1 + kDirectTieShare) ? ReadPath::Direct : ReadPath::Streamed;
}

ReadPath ChooseColdPath(int cached, int direct, uint64_t size) {
  if (ReadPath forced; ForcedReadPath(forced) && forced != ReadPath::Cached) return forced;
  ProbeTimes times;
  if (!ProbeColdFile(cached, direct, size, MonotonicSeconds, times)) return ReadPath::Direct;
  const ReadPath path = PathFromProbe(times);
  // The cached stretches' pages would stay behind a pass that never reads them through the cache.
  if (path == ReadPath::Direct) {
    DropPages(cached, StretchAt(size, 1), kProbeStretchBytes);
    posix_fadvise(cached, 0, 0, POSIX_FADV_NORMAL);
  }
  return path;
}

}  // namespace wispmark
