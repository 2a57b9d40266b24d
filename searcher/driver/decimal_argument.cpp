/*
 * Reads a decimal number digit by digit, holding its magnitude to at most 2^40.
 */
#include "searcher/driver/decimal_argument.h"

namespace wispmark {

int64_t ParseDecimalArgument(const char* text) {
  constexpr int64_t kSaturation = int64_t{1} << 40;  // far beyond every accepted value
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Capping after each digit keeps the next step, at most 2^40 * 10 + 9, inside int64_t.
    if (value > kSaturation) value = kSaturation;
  }
  return negative ? -value : value;
}

}  // namespace wispmark
