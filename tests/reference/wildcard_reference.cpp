#include "tests/reference/wildcard_reference.h"

#include <cstdint>
#include <vector>

#include "tests/reference/wildcard_classes.h"

// The recursive form, one entry per (pattern position, text position), with patternSize the
// pattern's end:
//   match(patternSize, ti) = ti is the text's end;
//   run           = match(pi + 1, ti) or (t in class and match(pi, ti + 1));
//   optional one  = match(pi + 1, ti) or (t in class and match(pi + 1, ti + 1));
//   exactly one   = t in class and match(pi + 1, ti + 1);
//   ordinary byte = Fold(t) == Fold(w) and match(pi + 1, ti + 1).
// Evaluated as a table from the ends backwards, so that a 21169-byte line costs one step per
// pattern and text position instead of the backtracking's many splits; the answers are those of
// the recursion.
bool ReferenceWildcardMatch(std::string_view pattern, std::string_view text) {
  const size_t patternSize = pattern.size(), textSize = text.size();
  // match[pi][ti], one flat block: a call costs one allocation.
  std::vector<uint8_t> table((patternSize + 1) * (textSize + 1), 0);
  auto match = [&](size_t pi, size_t ti) -> uint8_t& { return table[pi * (textSize + 1) + ti]; };
  match(patternSize, textSize) = 1;
  for (size_t pi = patternSize; pi-- > 0;) {
    const uint8_t w = static_cast<uint8_t>(pattern[pi]);
    for (size_t ti = textSize + 1; ti-- > 0;) {
      const bool has = ti < textSize;
      const uint8_t t = has ? static_cast<uint8_t>(text[ti]) : 0;
      bool result;
      switch (w) {
        case '*':
        case '.':
        case '`':
          result = match(pi + 1, ti) || (has && InClass(w, t) && match(pi, ti + 1));
          break;
        case '@':
        case '^':
        case '|':
          result = match(pi + 1, ti) || (has && InClass(w, t) && match(pi + 1, ti + 1));
          break;
        case '#':
        case '$':
        case '~':
          result = has && InClass(w, t) && match(pi + 1, ti + 1);
          break;
        default:
          result = has && Fold(t) == Fold(w) && match(pi + 1, ti + 1);
          break;
      }
      match(pi, ti) = result;
    }
  }
  return match(0, 0) != 0;
}
