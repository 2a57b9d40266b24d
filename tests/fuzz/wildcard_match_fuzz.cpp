// libFuzzer target: the wildcard matcher against the recursive rule it is defined by, as the
// shared reference reads it. Input: one byte that sets the pattern length (1 to 126), the
// pattern, then the text (cut to kMaximumText bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "searcher/kernels/wildcard_match.h"
#include "tests/reference/wildcard_classes.h"
#include "tests/reference/wildcard_reference.h"

using namespace wispmark;

namespace {

constexpr int32_t kMaximumText = 80;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t available = static_cast<int32_t>(size - 1);
  int32_t patternLength = 1 + data[0] % kWildcardMaxPatternLength;
  if (patternLength > available) patternLength = available;
  int32_t textLength = available - patternLength;
  if (textLength > kMaximumText) textLength = kMaximumText;

  // Separate, exactly sized copies: a read past either end is a sanitizer report.
  std::unique_ptr<uint8_t[]> pattern(new uint8_t[patternLength]);
  std::unique_ptr<uint8_t[]> text(new uint8_t[textLength > 0 ? textLength : 1]);
  std::unique_ptr<uint8_t[]> swapped(new uint8_t[textLength > 0 ? textLength : 1]);
  std::memcpy(pattern.get(), data + 1, patternLength);
  std::memcpy(text.get(), data + 1 + patternLength, textLength);
  for (int32_t i = 0; i < textLength; ++i) swapped[i] = IsAlphaByte(text[i]) ? text[i] ^ 0x20 : text[i];

  const bool expected =
      ReferenceWildcardMatch(std::string_view(reinterpret_cast<const char*>(pattern.get()), patternLength),
                             std::string_view(reinterpret_cast<const char*>(text.get()), textLength));

  static WildcardProgram program;
  CompileWildcardProgram(pattern.get(), patternLength, program);
  if (MatchWildcardProgram(program, text.get(), textLength) != expected) std::abort();
  if (MatchWildcardProgram(program, swapped.get(), textLength) != expected) std::abort();
  if (WildcardMatch(pattern.get(), patternLength, text.get(), textLength) != expected) std::abort();
  return 0;
}
