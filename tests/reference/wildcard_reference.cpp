#include "tests/reference/wildcard_reference.h"

#include <cstdint>
#include <vector>

#include "tests/reference/wildcard_classes.h"

// The recursive form, one entry per (pattern position, text position):
//   match(P, ti)  = ti is the text's end;
//   run           = match(pi + 1, ti) or (t in class and match(pi, ti + 1));
//   optional one  = match(pi + 1, ti) or (t in class and match(pi + 1, ti + 1));
//   exactly one   = t in class and match(pi + 1, ti + 1);
//   ordinary byte = Fold(t) == Fold(w) and match(pi + 1, ti + 1).
// Evaluated as a table from the ends backwards, so that a 21169-byte line costs P x T steps
// instead of the backtracking's many splits; the answers are those of the recursion.
bool ReferenceWildcardMatch(std::string_view pattern, std::string_view text) {
  const size_t P = pattern.size(), T = text.size();
  // match[pi][ti], one flat block: a call costs one allocation.
  std::vector<uint8_t> table((P + 1) * (T + 1), 0);
  auto match = [&](size_t pi, size_t ti) -> uint8_t& { return table[pi * (T + 1) + ti]; };
  match(P, T) = 1;
  for (size_t pi = P; pi-- > 0;) {
    const uint8_t w = static_cast<uint8_t>(pattern[pi]);
    for (size_t ti = T + 1; ti-- > 0;) {
      const bool has = ti < T;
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
