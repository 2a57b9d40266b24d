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

// Where each way's stretch starts: in the middle of the file's first half, or of its second, on a
// block boundary.
uint64_t StretchAt(uint64_t size, int way) {
  const uint64_t half = size / 2;
  return (static_cast<uint64_t>(way) * half + (half - kProbeStretchBytes) / 2) / kDirectAlignment * kDirectAlignment;
}

// The team reads [at, at + length) from `file` in kProbeReadBytes pieces handed out in order, as
// the ring hands out its slices; false when a read fails or ends early.
bool ReadStretch(int file, uint8_t* buffer, uint64_t at, uint64_t length, std::atomic<uint64_t>& next) {
  bool good = true;
  for (;;) {
    const uint64_t piece = next.fetch_add(kProbeReadBytes, std::memory_order_relaxed);
    if (piece >= length) return good;
    ssize_t got;
    do {
      got = pread(file, buffer, static_cast<size_t>(kProbeReadBytes), static_cast<off_t>(at + piece));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(kProbeReadBytes)) good = false;
  }
}

// Each way's stretch in two halves, timed in the order direct, streamed, streamed, direct, so that
// a rate that drifts during the probe weighs on both ways alike.
struct Phase {
  int Way;  // 0: direct, 1: streamed
  uint64_t From;
};
constexpr uint64_t kHalfStretch = kProbeStretchBytes / 2;
constexpr Phase kPhases[] = {{0, 0}, {1, 0}, {1, kHalfStretch}, {0, kHalfStretch}};
constexpr int kPhaseCount = 4;
static_assert(kHalfStretch % kProbeReadBytes == 0);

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
  std::atomic<uint64_t> next[kPhaseCount] = {};
  double readings[kPhaseCount + 1] = {};
#pragma omp parallel num_threads(kProbeThreads)
  {
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, static_cast<size_t>(kProbeReadBytes)));
    if (buffer == nullptr) good.store(false, std::memory_order_relaxed);
      // A phase starts when every thread is ready and ends when the last is done; one thread reads the clock.
#pragma omp barrier
#pragma omp single
    readings[0] = clock();
    for (int p = 0; p < kPhaseCount; ++p) {
      const Phase& phase = kPhases[p];
      const int file = phase.Way == 0 ? direct : cached;
      if (buffer != nullptr &&
          !ReadStretch(file, buffer, StretchAt(size, phase.Way) + phase.From, kHalfStretch, next[p]))
        good.store(false, std::memory_order_relaxed);
#pragma omp barrier
#pragma omp single
      readings[p + 1] = clock();
    }
    std::free(buffer);
  }
  times = ProbeTimes{};
  for (int p = 0; p < kPhaseCount; ++p)
    (kPhases[p].Way == 0 ? times.DirectSeconds : times.StreamedSeconds) += readings[p + 1] - readings[p];
  return good.load(std::memory_order_relaxed);
}

ReadPath PathFromProbe(const ProbeTimes& times) {
  return times.DirectSeconds * (1 + kDirectMargin) <= times.StreamedSeconds ? ReadPath::Direct : ReadPath::Streamed;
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
