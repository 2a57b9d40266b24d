// The two clocks of the console output: the process clock (processor time of all threads, in
// clock ticks) and the processor's time-stamp counter, read after a serialising CPUID.
#pragma once

#include <cpuid.h>
#include <x86intrin.h>

#include <cstdint>
#include <ctime>

namespace wispmark {

[[nodiscard]] inline int32_t ReadProcessClock() { return static_cast<int32_t>(std::clock()); }

[[nodiscard]] inline uint64_t ReadSerialisedTimeStamp() {
  unsigned eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  return __rdtsc();
}

// The time-stamp counter after every earlier instruction has finished, without CPUID's cost
// (a trap under a hypervisor): cheap enough to time every slice's read.
[[nodiscard]] inline uint64_t ReadOrderedTimeStamp() {
  _mm_lfence();
  return __rdtsc();
}

}  // namespace wispmark
