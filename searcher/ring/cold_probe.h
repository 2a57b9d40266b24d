// Which way a file that the page cache does not hold reads faster on this device now: around
// the cache (direct_read.h) or through it with advice (streamed_read.h). A virtual disk's rates
// drift with its host, by two times and more within an hour, so no rule fixed beforehand holds;
// a short timed read each way, at stretches of the file well apart, says which way it is now.
// Main thread, before the ring starts; the probe's own threads end before it returns. Reads
// kProbeThreads x kProbeStretchBytes each way; leaves no page of its direct stretches in the
// cache, and those of its cached stretches only where it chooses the cached way, whose pass then
// reads and drops them.
#pragma once

#include <cstdint>

#include "searcher/ring/read_path.h"

namespace wispmark {

// Threads that read at once in the probe, as many as the ring's usual team.
inline constexpr int kProbeThreads = 16;
// The stretch that the team reads each way, one stretch in kProbeReadBytes pieces handed out in
// order as the ring hands out its slices: the device (and the host behind a virtual one) sees the
// ring's own pattern, where scattered stretches measured another rate.
inline constexpr uint64_t kProbeStretchBytes = uint64_t{64} << 20;
inline constexpr uint64_t kProbeReadBytes = uint64_t{256} << 10;
// The direct way is taken on a near tie: it copies nothing and leaves the cache alone.
inline constexpr double kDirectTieShare = 0.05;

struct ProbeTimes {
  double DirectSeconds = 0;
  double StreamedSeconds = 0;
};

// Seconds on a monotonic clock; the probe reads it before and after each way.
using ProbeClock = double (*)();
[[nodiscard]] double MonotonicSeconds();

// Times the two ways on `size` bytes reachable through `cached` and `direct` (the same file).
// False where the file is too small for stretches well apart, or a read fails: then no way is
// known to be faster.
[[nodiscard]] bool ProbeColdFile(int cached, int direct, uint64_t size, ProbeClock clock, ProbeTimes& times);

// The faster way by the times: Direct or Streamed.
[[nodiscard]] ReadPath PathFromProbe(const ProbeTimes& times);

// The way for a file that ChooseReadPath sends around the cache, `direct` its O_DIRECT
// descriptor: the forced path where kReadPathVariable forces Direct or Streamed, else the
// probe's; Direct where the probe cannot tell.
[[nodiscard]] ReadPath ChooseColdPath(int cached, int direct, uint64_t size);

}  // namespace wispmark
