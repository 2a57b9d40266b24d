// The dump writer: every matching line, in one of two forms, "[pattern] line /file/\r\n" or
// "line\r\n". Lines are gathered per scanned range in that range's own buffer and written to the
// dump file in large blocks under the one lock DumpCritical, so a dump line is never torn or
// mixed. A block is written early only when its buffer is full; otherwise the driver writes the
// buffers in file order, and the dump keeps the file's order.
#pragma once

#include <cstdint>
#include <cstdio>

struct DumpTarget {
  FILE* File;
  bool PatternSourceInfo;  // even MasterBufferSize: exact and wildcards lines carry the source
  const char* Prefix;      // "[pattern] "
  int32_t PrefixLength;
  const char* Suffix;  // " /textualfile/"
  int32_t SuffixLength;
};

struct DumpBuffer {
  char* Bytes;  // one allocation per buffer at set-up
  int64_t Used;
  int64_t Capacity;
};

// The line is written whole with its length (it may hold NUL bytes), then "\r\n".
// allowSource is false in the fuzzy regime, whose lines are always bare.
void WriteDumpLine(const DumpTarget& target, DumpBuffer& buffer, uint64_t& dumpedXgrams, const uint8_t* line,
                   int32_t length, bool allowSource);

// Writes what the buffer holds and empties it; safe on any thread at any time.
void FlushDumpBuffer(const DumpTarget& target, DumpBuffer& buffer);
