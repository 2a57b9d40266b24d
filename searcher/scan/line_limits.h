// The line lengths every regime passes over, and the string's limit: one place for the scans,
// the set-up and the usage text. Lengths count the bytes before a line feed, a final carriage
// return included.
#pragma once

#include <cstdint>

namespace wispmark {

inline constexpr int32_t ExactLineLimit = 21167;      // exact: longer lines are passed over
inline constexpr int32_t WildcardsLineLimit = 21170;  // wildcards: lines of this many bytes and more
inline constexpr int32_t FuzzyCopyLimit = 128;        // fuzzy: lines of this many bytes and more
inline constexpr int32_t FuzzyLineLimit = 126;        // the Levenshtein matrix holds lines up to this
inline constexpr int32_t StringLimit = 126;           // the incoming string, every regime

// What the usage text announces (Note5): the longest exact or wildcards line it can still dump
// plus one, and the fuzzy limit.
inline constexpr int32_t AnnouncedLineLimit = 21168;

}  // namespace wispmark
