// The dump lines, in one of two forms: "[pattern] line /file/\r\n" or "line\r\n". A scan only
// appends them to a buffer; the driver alone writes buffers to the dump file, in file order.
#pragma once

#include <cstdint>

namespace wispmark {

struct DumpForm {
  bool PatternSourceInfo;  // even MasterBufferSize: exact and wildcards lines carry the source
  const char* Prefix;      // "[pattern] "
  int32_t PrefixLength;
  const char* Suffix;  // " /textualfile/"
  int32_t SuffixLength;
};

struct DumpBuffer {
  char* Bytes;  // lent by the driver; never allocated here
  int64_t Used;
  int64_t Capacity;
};

// The bytes the dump line of a line of `length` bytes takes. allowSource is false in the fuzzy
// regime, whose lines are always bare.
[[nodiscard]] inline int64_t DumpLineBytes(const DumpForm& form, int64_t length, bool allowSource) {
  const bool withSource = allowSource && form.PatternSourceInfo;
  return length + 2 + (withSource ? int64_t{form.PrefixLength} + form.SuffixLength : 0);
}

// Appends the line whole (it may hold NUL bytes) and "\r\n", and counts it. False, with nothing
// appended or counted, when the buffer has no room for it.
[[nodiscard]] bool AppendDumpLine(const DumpForm& form, DumpBuffer& buffer, uint64_t& dumpedXgrams, const uint8_t* line,
                                  int32_t length, bool allowSource);

}  // namespace wispmark
