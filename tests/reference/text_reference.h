// Plain byte-string helpers of the slow twins: a substring search that tries every position,
// and the searcher's lowercasing. No product code; for tests, fuzz targets and models only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The first position at or after `from` where `needle` starts in `haystack`, or npos. An empty
// needle is found at `from` (when from <= haystack.size()).
[[nodiscard]] size_t ReferenceFind(std::string_view haystack, std::string_view needle, size_t from = 0);
[[nodiscard]] bool ReferenceContains(std::string_view haystack, std::string_view needle);

// 'A'..'Z' to 'a'..'z'; every other byte, 0x80 and above included, unchanged.
[[nodiscard]] std::string LowercaseAscii(std::string_view text);

// The value in decimal with a comma before every group of three digits from the right
// (1,234,567): how either program prints its counts, spelled out for expectations.
[[nodiscard]] std::string ReferenceGrouped(uint64_t value);
