/*
 * Stateless byte loops: the containment test rests on the search, while lowercasing and grouping
 * each build a new string.
 */
#include "tests/reference/text_reference.h"

size_t ReferenceFind(std::string_view haystack, std::string_view needle, size_t from) {
  // The sum stays on the left because haystack.size() - needle.size() would wrap for a longer
  // needle.
  for (size_t at = from; at + needle.size() <= haystack.size(); ++at) {
    size_t same = 0;
    while (same < needle.size() && haystack[at + same] == needle[same]) ++same;
    if (same == needle.size()) return at;
  }
  return std::string_view::npos;
}

bool ReferenceContains(std::string_view haystack, std::string_view needle) {
  return ReferenceFind(haystack, needle) != std::string_view::npos;
}

std::string LowercaseAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return lowered;
}

std::string ReferenceGrouped(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t at = 0; at < digits.size(); ++at) {
    // Counts the digits left: 1234567 gets commas at 1 and 4; at > 0 keeps 123 from becoming ,123.
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}
