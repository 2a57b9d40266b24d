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

// Thread t's stretch for one way: the first way in the first half of its t-th share of the file,
// the other in the second half, each on a block boundary.
uint64_t StretchAt(uint64_t size, int t, int way) {
  const uint64_t share = size / kProbeThreads;
  const uint64_t at = static_cast<uint64_t>(t) * share + (2 * static_cast<uint64_t>(way) + 1) * share / 4;
  return at / kDirectAlignment * kDirectAlignment;
}

// Reads [at, at + kProbeStretchBytes) in pieces into `buffer`; false when a read fails or ends.
bool ReadStretch(int file, uint8_t* buffer, uint64_t at) {
  for (uint64_t done = 0; done < kProbeStretchBytes; done += kProbeReadBytes) {
    ssize_t got;
    do {
      got = pread(file, buffer, static_cast<size_t>(kProbeReadBytes), static_cast<off_t>(at + done));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(kProbeReadBytes)) return false;
  }
  return true;
}

}  // namespace

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ProbeColdFile(int cached, int direct, uint64_t size, ProbeClock clock, ProbeTimes& times) {
  // Each stretch fits a quarter of its thread's share, so that no two meet.
  if (size / kProbeThreads / 4 < kProbeStretchBytes + kDirectAlignment) return false;
  // Pages of the cached stretches already held would time the memory, not the device.
  for (int t = 0; t < kProbeThreads; ++t) DropPages(cached, StretchAt(size, t, 1), kProbeStretchBytes);
  std::atomic<bool> good{true};
  double start = 0, middle = 0, end = 0;
#pragma omp parallel num_threads(kProbeThreads)
  {
    const int t = omp_get_thread_num();
    const int threads = omp_get_num_threads();
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, static_cast<size_t>(kProbeReadBytes)));
    if (buffer == nullptr) good.store(false, std::memory_order_relaxed);
      // Each way starts when every thread is ready and ends when the last is done; one thread reads the clock.
#pragma omp barrier
#pragma omp single
    start = clock();
    if (buffer != nullptr)
      for (int k = t; k < kProbeThreads; k += threads)
        if (!ReadStretch(direct, buffer, StretchAt(size, k, 0))) good.store(false, std::memory_order_relaxed);
#pragma omp barrier
#pragma omp single
    middle = clock();
    if (buffer != nullptr)
      for (int k = t; k < kProbeThreads; k += threads) {
        const uint64_t at = StretchAt(size, k, 1);
        posix_fadvise(cached, static_cast<off_t>(at), static_cast<off_t>(kProbeStretchBytes), POSIX_FADV_WILLNEED);
        if (!ReadStretch(cached, buffer, at)) good.store(false, std::memory_order_relaxed);
      }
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
  if (path == ReadPath::Direct)
    for (int t = 0; t < kProbeThreads; ++t) DropPages(cached, StretchAt(size, t, 1), kProbeStretchBytes);
  return path;
}

}  // namespace wispmark
