// Command-line numbers, read like atoi (leading blanks, an optional sign, digits; the first
// other character ends the number; no digits give 0), but saturating instead of overflowing.
#pragma once

#include <cstdint>

namespace wispmark {

[[nodiscard]] int64_t ParseDecimalArgument(const char* text);

}  // namespace wispmark
