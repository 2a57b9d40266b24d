/*
 * Turns the arguments into one SearchRequest: the parameter count decides their layout, the string
 * is copied lowercased, and the regime then decides whether that copy stands. Refusals are stored,
 * not printed, and a size refusal can stand beside one for a short string.
 */
#include "searcher/driver/command_line.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "searcher/driver/decimal_argument.h"

namespace wispmark {

namespace {

constexpr char kWildcardCharacters[] = {'*', '@', '#', '^', '$', '|', '~', '`', '.'};

const uint8_t* FindFirstByte(const uint8_t* buffer, int32_t n, uint8_t byte) {
  return n > 0 ? static_cast<const uint8_t*>(std::memchr(buffer, byte, static_cast<size_t>(n))) : nullptr;
}

}  // namespace

SearchRequest ParseCommandLine(int argumentCount, char** argumentVector) {
  SearchRequest request{};
  const int parameters = argumentCount - 1;
  if (parameters != 3 && parameters != 4) {
    request.ShowUsage = true;
    return request;
  }
  // With three parameters there is no leading distance, so the string is argument 1 instead of 2
  // and the file name 2 instead of 3.
  const bool exactOrWildcards = parameters == 3;
  const int offset = exactOrWildcards ? 1 : 0;
  request.Typed = argumentVector[2 - offset];
  request.TextualFileName = argumentVector[3 - offset];
  request.MasterBufferSize = ParseDecimalArgument(argumentVector[parameters]);
  // The parser can return up to 2^40 either way, so the value is clamped before it is narrowed to
  // int32_t.
  if (!exactOrWildcards)
    request.Bound =
        static_cast<int32_t>(std::clamp<int64_t>(ParseDecimalArgument(argumentVector[1]), INT32_MIN, INT32_MAX));

  int32_t length = 0;
  for (; request.Typed[length] != '\0'; ++length) {
    // Tested before the byte is stored: a string of exactly kStringLimit bytes passes, one more is
    // refused.
    if (length == kStringLimit) {
      request.StringRefusal = {"Wispmark: Incoming xgram exceeding the limit.\n", 1};
      return request;
    }
    const uint8_t byte = static_cast<uint8_t>(request.Typed[length]);
    request.Pattern[length] = byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte + 32) : byte;
  }
  request.Pattern[length] = '\0';
  request.PatternLength = length;

  request.SearchRegime = Regime::Fuzzy;
  if (exactOrWildcards) {
    const auto* typedBytes = reinterpret_cast<const uint8_t*>(request.Typed);
    const bool wildcards = std::any_of(std::begin(kWildcardCharacters), std::end(kWildcardCharacters), [&](char w) {
      return FindFirstByte(typedBytes, length, static_cast<uint8_t>(w));
    });
    request.SearchRegime = wildcards ? Regime::Wildcards : Regime::Exact;
    if (!wildcards) {
      if (length < 2) request.StringRefusal = {"Wispmark: Incoming xgram should be longer than 1 char.\n", 1};
      // Exact search keeps case: this overwrites the lowercased copy, and the + 1 brings the NUL
      // along.
      std::memcpy(request.Pattern, request.Typed, static_cast<size_t>(length) + 1);
    }
  }
  if (request.MasterBufferSize < 1 || request.MasterBufferSize > kMaximumMasterBufferSize)
    request.SizeRefusal = {"Wispmark: MasterBufferSize must be from 1 to 2097151 (KB).\n", 1};
  return request;
}

}  // namespace wispmark
