#include "tests/reference/search_reference.h"

#include <algorithm>
#include <cstdint>

#include "tests/reference/fill_reference.h"
#include "tests/reference/levenshtein_reference.h"
#include "tests/reference/text_reference.h"
#include "tests/reference/wildcard_reference.h"

namespace {

// Line limits: bytes before the line feed, a carriage return included.
constexpr size_t kExactLongestLine = 21167;    // longer: passed over
constexpr size_t kWildcardsLineLimit = 21170;  // this many or more: passed over
constexpr size_t kFuzzyLineLimit = 128;        // this many or more: passed over
constexpr size_t kFuzzyStopLength = 127;       // after the carriage return's removal: the run stops
constexpr size_t kLongestString = 126;
constexpr int64_t kLargestMasterBufferSize = 2097151;

const std::string kTooLongLine = "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n";

// Like atoi: leading blanks, a sign, digits up to the first other byte; no digits give 0. Far
// beyond every accepted value it stops growing instead of overflowing.
int64_t ParseLikeAtoi(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{1} << 40);
  return negative ? -value : value;
}

std::string WithoutFinalCarriageReturn(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool HoldsWildcard(const std::string& typed) {
  for (const char w : {'*', '@', '#', '^', '$', '|', '~', '`', '.'})
    if (typed.find(w) != std::string::npos) return true;
  return false;
}

ReferenceOutcome Refusal(int exitCode, std::string message, std::string dump = "") {
  ReferenceOutcome outcome;
  outcome.ExitCode = exitCode;
  outcome.Message = std::move(message);
  outcome.Dump = std::move(dump);
  return outcome;
}

}  // namespace

ReferenceOutcome ReferenceSearch(std::string_view file, const std::vector<std::string>& parameters) {
  if (parameters.size() != 3 && parameters.size() != 4) return Refusal(-1, "");
  const bool fuzzy = parameters.size() == 4;
  const std::string& typed = parameters[fuzzy ? 1 : 0];
  const std::string& fileName = parameters[fuzzy ? 2 : 1];
  const std::string& sizeText = parameters[fuzzy ? 3 : 2];

  if (typed.size() > kLongestString) return Refusal(1, "Wispmark: Incoming xgram exceeding the limit.\n");
  const bool exact = !fuzzy && !HoldsWildcard(typed);
  if (exact && typed.size() < 2) return Refusal(1, "Wispmark: Incoming xgram should be longer than 1 char.\n");
  const int64_t masterBufferSize = ParseLikeAtoi(sizeText);
  if (masterBufferSize < 1 || masterBufferSize > kLargestMasterBufferSize)
    return Refusal(1, "Wispmark: MasterBufferSize must be from 1 to 2097151 (KB).\n");
  // The bound is compared unsigned: a negative one is no bound at all.
  int64_t signedBound = fuzzy ? ParseLikeAtoi(parameters[0]) : 0;
  signedBound = std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, signedBound));
  const uint64_t bound = static_cast<uint32_t>(static_cast<int32_t>(signedBound));

  const std::string lowered = LowercaseAscii(typed);
  const bool sourceForm = masterBufferSize % 2 == 0 && !fuzzy;
  const std::string shownString = exact ? typed : lowered;
  std::string dump;
  auto dumpLine = [&](const std::string& line) {
    dump += sourceForm ? "[" + shownString + "] " + line + " /" + fileName + "/\r\n" : line + "\r\n";
  };

  const ReferenceFillPlan plan = ReferenceFills(file, static_cast<uint64_t>(masterBufferSize) * 1024);
  // Lines that start here or later are never looked at.
  const size_t stop = plan.Failed ? plan.StopOrFinalStart : file.size();

  if (exact) {
    // The whole file is one range: an occurrence may hold line feeds and run past the stop.
    uint64_t dumped = 0;
    size_t pos = 0;
    for (;;) {
      const size_t h = ReferenceFind(file, typed, pos);
      if (h == std::string_view::npos) break;
      size_t lineStart = h;
      while (lineStart > pos && file[lineStart - 1] != '\n') --lineStart;
      if (lineStart >= stop) break;
      size_t lineFeed = h;
      while (lineFeed < file.size() && file[lineFeed] != '\n') ++lineFeed;  // the file's end ends the last line
      const size_t length = lineFeed - lineStart;
      if (length <= kExactLongestLine) {
        dumpLine(WithoutFinalCarriageReturn(std::string(file.substr(lineStart, length))));
        ++dumped;
      }
      if (lineFeed == file.size()) break;
      pos = lineFeed + 1;
    }
    if (plan.Failed) return Refusal(1, kTooLongLine, dump);
    ReferenceOutcome outcome;
    outcome.CountLine = "Wispmark: Dumped xgrams: " + ReferenceGrouped(dumped);
    outcome.Dump = dump;
    return outcome;
  }

  // The line regimes: every line, the unterminated last one too.
  uint64_t total = 0, checked = 0, dumped = 0;
  const size_t limit = fuzzy ? kFuzzyLineLimit : kWildcardsLineLimit;
  for (size_t lineStart = 0; lineStart < stop;) {
    size_t lineFeed = lineStart;
    while (lineFeed < file.size() && file[lineFeed] != '\n') ++lineFeed;  // the file's end ends the last line
    const size_t n = lineFeed - lineStart;
    const std::string line = WithoutFinalCarriageReturn(std::string(file.substr(lineStart, n)));
    lineStart = lineFeed + 1;
    ++total;
    if (n == 0 || n >= limit) continue;
    if (!fuzzy) {
      ++checked;
      if (ReferenceWildcardMatch(lowered, LowercaseAscii(line))) {
        dumpLine(line);
        ++dumped;
      }
      continue;
    }
    if (line.size() == kFuzzyStopLength) return Refusal(2, "\nWispmark: Incoming xgram exceeding the limit.\n", dump);
    const uint64_t gap = line.size() > typed.size() ? line.size() - typed.size() : typed.size() - line.size();
    if (gap > bound) continue;
    ++checked;
    if (ReferenceLevenshtein(line, typed) <= bound) {
      dumpLine(line);
      ++dumped;
    }
  }
  if (plan.Failed) return Refusal(1, kTooLongLine, dump);
  ReferenceOutcome outcome;
  outcome.CountLine = "Wispmark: Total/Checked/Dumped xgrams: " + ReferenceGrouped(total) + "/" +
                      ReferenceGrouped(checked) + "/" + ReferenceGrouped(dumped);
  outcome.Dump = dump;
  return outcome;
}
