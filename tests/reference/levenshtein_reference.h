// The whole Wagner-Fischer table, no reuse, no band, no cut-off: the slow twin of the fuzzy
// check. Bytes compare as they are (no case folding), NUL and 0x80 and above included.
#pragma once

#include <cstdint>
#include <string_view>

[[nodiscard]] uint32_t ReferenceLevenshtein(std::string_view a, std::string_view b);
