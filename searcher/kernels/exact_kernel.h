// The exact-search kernel: the leftmost occurrence of pattern[0..m-1] lying wholly inside
// haystack[0..n-1], or nullptr. Case-sensitive on raw unsigned bytes. 2 <= m <= 126, and
// SkipTables must have been built from the same pattern. Reads no byte outside haystack[0..n-1]
// and pattern[0..m-1], writes nothing, takes no lock: any number of threads may call it at once.
#pragma once

#include <cstdint>

namespace wispmark {

[[nodiscard]] const uint8_t* Harpoon_Quadruplet_7Longstep(const uint8_t* haystack, const uint8_t* pattern, uint32_t n,
                                                          uint32_t m);

// The kernel with a chosen candidate filter, for the tests and the bench: the same result as
// Harpoon_Quadruplet_7Longstep on every input, which takes the widest filter the processor runs.
// None runs each path's scalar loop alone; a filter this build or processor lacks runs as the
// widest narrower one.
enum class CandidateFilter { None, Sse2, Avx2 };
[[nodiscard]] bool CandidateFilterRuns(CandidateFilter filter);
[[nodiscard]] const uint8_t* SearchWithFilter(CandidateFilter filter, const uint8_t* haystack, const uint8_t* pattern,
                                              uint32_t n, uint32_t m);

}  // namespace wispmark
