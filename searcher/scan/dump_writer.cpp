#include "searcher/scan/dump_writer.h"

#include <cstring>

namespace {

void WriteBlock(FILE* file, const void* bytes, int64_t length) {
  if (length == 0) return;
#pragma omp critical(DumpCritical)
  std::fwrite(bytes, 1, static_cast<size_t>(length), file);
}

void Append(char*& cursor, const void* bytes, int64_t length) {
  std::memcpy(cursor, bytes, static_cast<size_t>(length));
  cursor += length;
}

}  // namespace

void WriteDumpLine(const DumpTarget& target, DumpBuffer& buffer, uint64_t& dumpedXgrams, const uint8_t* line,
                   int32_t length, bool allowSource) {
  const bool withSource = allowSource && target.PatternSourceInfo;
  const int64_t needed =
      length + 2 + (withSource ? static_cast<int64_t>(target.PrefixLength) + target.SuffixLength : 0);
  if (buffer.Used + needed > buffer.Capacity) {
    FlushDumpBuffer(target, buffer);
    if (needed > buffer.Capacity) {
      // Only a very long file name gets here; the pieces still go out in one locked write each
      // line, never interleaved with another range's block.
#pragma omp critical(DumpCritical)
      {
        if (withSource) std::fwrite(target.Prefix, 1, static_cast<size_t>(target.PrefixLength), target.File);
        std::fwrite(line, 1, static_cast<size_t>(length), target.File);
        if (withSource) std::fwrite(target.Suffix, 1, static_cast<size_t>(target.SuffixLength), target.File);
        std::fwrite("\r\n", 1, 2, target.File);
      }
      ++dumpedXgrams;
      return;
    }
  }
  char* cursor = buffer.Bytes + buffer.Used;
  if (withSource) Append(cursor, target.Prefix, target.PrefixLength);
  Append(cursor, line, length);
  if (withSource) Append(cursor, target.Suffix, target.SuffixLength);
  Append(cursor, "\r\n", 2);
  buffer.Used = cursor - buffer.Bytes;
  ++dumpedXgrams;
}

void FlushDumpBuffer(const DumpTarget& target, DumpBuffer& buffer) {
  WriteBlock(target.File, buffer.Bytes, buffer.Used);
  buffer.Used = 0;
}
