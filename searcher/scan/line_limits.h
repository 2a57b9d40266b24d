// The line lengths every regime passes over, and the string's limit: one place for the scans,
// the set-up and the usage text. Lengths count the bytes before a line feed, a final carriage
// return included.
#pragma once

#include <cstdint>

namespace wispmark {

inline constexpr int32_t kExactLineLimit = 21167;      // exact: longer lines are passed over
inline constexpr int32_t kWildcardsLineLimit = 21170;  // wildcards: lines of this many bytes and more
inline constexpr int32_t kFuzzyCopyLimit = 128;        // fuzzy: lines of this many bytes and more
inline constexpr int32_t kFuzzyLineLimit = 126;        // the Levenshtein matrix holds lines up to this
inline constexpr int32_t kStringLimit = 126;           // the incoming string, every regime

// What the usage text announces (Note5): the longest exact or wildcards line it can still dump
// plus one, and the fuzzy limit.
inline constexpr int32_t kAnnouncedLineLimit = 21168;

}  // namespace wispmark
