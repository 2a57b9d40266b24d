// The dump lines, in one of three styles. Wispmark's: "[pattern] line /file/\r\n" or
// "line\r\n", a final carriage return of the line replaced by the CR LF. wispgrep's: an
// optional prefix ("file:"), the line with its own end (a final carriage return kept), "\n";
// or a single "\n" for a line only counted, so that the bytes written in file order count the
// lines before any stop. A scan only appends them to a buffer; the driver alone writes buffers to
// the dump file, in file order.
#pragma once

#include <atomic>
#include <cstdint>

namespace wispmark {

enum class DumpStyle : uint8_t {
  Wispmark,  // the specified forms, chosen by PatternSourceInfo
  Grep,      // Prefix (may be empty), the line as it ends, "\n"
  Counted,   // "\n" alone: a count, written in file order
};

// Stored into DumpForm::FirstLine at the first line counted: the ring's stop word, so that a
// search for whether any line matches ends there. No signal is 0 or negative.
inline constexpr int kFirstLineFound = -2;

struct DumpForm {
  bool PatternSourceInfo;  // even MasterBufferSize: exact and wildcards lines carry the source
  const char* Prefix;      // "[pattern] "; Grep: "file:" or nothing
  int32_t PrefixLength;
  const char* Suffix;  // " /textualfile/"
  int32_t SuffixLength;
  DumpStyle Style;  // Wispmark unless a program asks for another
  // Counted: null, or a word that the first line counted sets to kFirstLineFound when it is
  // still 0 (any thread, relaxed: the ring's writer only polls it).
  std::atomic<int>* FirstLine;
};

struct DumpBuffer {
  char* Bytes;  // lent by the driver; never allocated here
  int64_t Used;
  int64_t Capacity;
};

// At most the bytes that the dump line of a line of `length` bytes takes, in every style.
// allowSource is false in the fuzzy regime, whose Wispmark lines are always bare.
[[nodiscard]] inline int64_t DumpLineBytes(const DumpForm& form, int64_t length, bool allowSource) {
  if (form.Style == DumpStyle::Counted) return 1;
  if (form.Style == DumpStyle::Grep) return form.PrefixLength + length + 1;
  const bool withSource = allowSource && form.PatternSourceInfo;
  return length + 2 + (withSource ? int64_t{form.PrefixLength} + form.SuffixLength : 0);
}

// Appends the dump line of the `length` bytes before a line feed (a final carriage return
// included), whole (it may hold NUL bytes), and counts it. False, with nothing appended or
// counted, when the buffer has no room for it.
[[nodiscard]] bool AppendDumpLine(const DumpForm& form, DumpBuffer& buffer, uint64_t& dumpedXgrams, const uint8_t* line,
                                  int32_t length, bool allowSource);

}  // namespace wispmark
