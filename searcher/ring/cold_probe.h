// Which way a file that the page cache does not hold reads faster on this device now: around
// the cache (direct_read.h) or through it with advice (streamed_read.h). A virtual disk's rates
// drift with its host, by two times and more within an hour, so no rule fixed beforehand holds;
// a short timed read each way, at stretches of the file well apart, says which way it is now.
// Main thread, before the ring starts; the probe's own team ends before it returns. Reads
// kProbeStretchBytes each way; a direct read leaves no page in the cache, and the streamed
// stretch's pages stay only where the streamed way is chosen, whose pass then reads and drops them.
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
// The direct way only where the probe finds it this much faster: the streamed way leaves the cache
// as it found it all the same, and a probe of a few tens of milliseconds on a busy machine errs
// by as much; wrongly direct cost 2 to 4 times the time here, wrongly streamed never over 1.2.
inline constexpr double kDirectMargin = 0.2;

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
