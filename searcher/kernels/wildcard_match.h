// The wildcard matcher: does the whole text match the whole pattern? Nine wildcards, ASCII
// letters compared without regard to case, bytes 0x80 and above by value, no escapes.
// Runs in time bounded by pattern length x text length, allocates nothing, keeps no state
// between calls, and reads no byte outside pattern[0..patternLength-1] and text[0..textLength-1].
#pragma once

#include <cstdint>

// patternLength 1 to 126 (a compiled program holds at most 126 positions); textLength >= 0.
[[nodiscard]] bool WildcardMatch(const uint8_t* pattern, int32_t patternLength, const uint8_t* text,
                                 int32_t textLength);
