// libFuzzer target: the wildcard matcher against the recursive rule it is defined by.
// Input: one byte that sets the pattern length (1 to 126), the pattern, then the text (cut to
// kMaximumText bytes). The rule is memoised over (pattern position, text position) so that
// patterns full of run wildcards stay cheap; memoising changes no result of the recursive form.
#include "searcher/kernels/wildcard_match.h"
#include "tests/reference/wildcard_classes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t kMaximumText = 80;

struct Rule {
  const uint8_t* pattern;
  int32_t patternLength;
  const uint8_t* text;
  int32_t textLength;
  int8_t memo[kWildcardMaxPatternLength + 1][kMaximumText + 1];

  // A run matches when the rest matches here or it takes one byte of its class and stays; an
  // optional one when the rest matches here or it takes one byte; the others take exactly one.
  bool From(int32_t pi, int32_t ti) {
    if (pi == patternLength) return ti == textLength;
    int8_t& known = memo[pi][ti];
    if (known >= 0) return known;
    const uint8_t w = pattern[pi];
    const bool haveByte = ti < textLength;
    bool result;
    switch (w) {
      case '*': case '.': case '`':
        result = From(pi + 1, ti) || (haveByte && InClass(w, text[ti]) && From(pi, ti + 1));
        break;
      case '@': case '^': case '|':
        result = From(pi + 1, ti) || (haveByte && InClass(w, text[ti]) && From(pi + 1, ti + 1));
        break;
      case '#': case '$': case '~':
        result = haveByte && InClass(w, text[ti]) && From(pi + 1, ti + 1);
        break;
      default:
        result = haveByte && Fold(text[ti]) == Fold(w) && From(pi + 1, ti + 1);
        break;
    }
    known = result;
    return result;
  }
};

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

  static Rule rule;
  rule.pattern = pattern.get();
  rule.patternLength = patternLength;
  rule.text = text.get();
  rule.textLength = textLength;
  std::memset(rule.memo, -1, sizeof rule.memo);
  const bool expected = rule.From(0, 0);

  static WildcardProgram program;
  CompileWildcardProgram(pattern.get(), patternLength, program);
  if (MatchWildcardProgram(program, text.get(), textLength) != expected) std::abort();
  if (MatchWildcardProgram(program, swapped.get(), textLength) != expected) std::abort();
  if (WildcardMatch(pattern.get(), patternLength, text.get(), textLength) != expected) std::abort();
  return 0;
}
