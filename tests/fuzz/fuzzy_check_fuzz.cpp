// libFuzzer target: the fuzzy check, with its row reuse and cut-off, against the full
// Wagner-Fischer table, over a sequence of lines that all go through one portion state.
// Input: a bound selector byte, a string length byte, the string, then line records. A record is
// a control byte and bytes up to the next line feed: the line is the first (control % (previous
// length + 1)) bytes of the previous line followed by the record's bytes, so shared prefixes,
// repeats and prefixes of the previous line are one byte away. Control byte 0xFF restarts the
// state as a new portion scan does. Lines are cut to 126 bytes; empty lines are left out, as the
// line loop leaves them out.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "searcher/scan/fuzzy_check.h"
#include "tests/reference/levenshtein_reference.h"

using namespace wispmark;

namespace {

constexpr int32_t kLongest = 126;

// Small bounds, where the band and the cut-off matter, most of the time; the rest covers whole
// rows, bounds that accept everything and negative bounds.
uint32_t BoundFrom(uint8_t selector) {
  constexpr int32_t kRare[] = {8, 9, 12, 20, 60, 125, 126, 127, -1, INT32_MIN};
  if (selector < 200) return selector % 8;
  return static_cast<uint32_t>(kRare[selector % (sizeof kRare / sizeof kRare[0])]);
}

FuzzyScanState& State() {
  static FuzzyScanState* state = [] {
    auto* fresh = new FuzzyScanState;
    SetLevenshteinBorders(*fresh);
    return fresh;
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t bound = BoundFrom(data[0]);
  size_t at = 2;
  const int32_t stringLength = static_cast<int32_t>(std::min<size_t>(data[1] % (kLongest + 1), size - at));
  std::unique_ptr<uint8_t[]> string(new uint8_t[stringLength > 0 ? stringLength : 1]);
  std::memcpy(string.get(), data + at, stringLength);
  at += stringLength;
  const FuzzyString fuzzy = {string.get(), stringLength, bound};

  FuzzyScanState& state = State();
  RestartFuzzyState(state);
  uint8_t previous[kLongest];
  int32_t previousLength = 0;
  while (at < size) {
    const uint8_t control = data[at++];
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, '\n', size - at));
    const size_t recordLength = (end != nullptr ? end : data + size) - (data + at);
    if (control == 0xFF) {
      RestartFuzzyState(state);
      previousLength = 0;
    }
    uint8_t assembled[2 * kLongest];
    const int32_t kept = control % (previousLength + 1);
    std::memcpy(assembled, previous, kept);
    const int32_t added = static_cast<int32_t>(std::min<size_t>(recordLength, kLongest));
    std::memcpy(assembled + kept, data + at, added);
    at += recordLength + 1;
    const int32_t n = std::min(kept + added, kLongest);
    if (n == 0) continue;

    // An exactly sized copy: a read past the line's end is a sanitizer report.
    std::unique_ptr<uint8_t[]> line(new uint8_t[n]);
    std::memcpy(line.get(), assembled, n);
    const FuzzyOutcome outcome = FuzzyCheck(fuzzy, state, line.get(), n);

    const uint32_t gap = static_cast<uint32_t>(std::abs(stringLength - n));
    const bool checked = gap <= bound;
    const bool within = checked && ReferenceLevenshtein(std::string_view(reinterpret_cast<const char*>(line.get()), n),
                                                        std::string_view(reinterpret_cast<const char*>(string.get()),
                                                                         stringLength)) <= bound;
    if (outcome.Checked != checked || outcome.Within != within) __builtin_trap();
    if (checked) {
      std::memcpy(previous, line.get(), n);
      previousLength = n;
    }
  }
  return 0;
}
