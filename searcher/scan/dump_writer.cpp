#include "searcher/scan/dump_writer.h"

#include <cstring>

namespace wispmark {

namespace {

void Append(char*& cursor, const void* bytes, int64_t length) {
  std::memcpy(cursor, bytes, static_cast<size_t>(length));
  cursor += length;
}

}  // namespace

bool AppendDumpLine(const DumpForm& form, DumpBuffer& buffer, uint64_t& dumpedXgrams, const uint8_t* line,
                    int32_t length, bool allowSource) {
  if (buffer.Used + DumpLineBytes(form, length, allowSource) > buffer.Capacity) return false;
  const bool withSource = allowSource && form.PatternSourceInfo;
  char* cursor = buffer.Bytes + buffer.Used;
  if (withSource) Append(cursor, form.Prefix, form.PrefixLength);
  Append(cursor, line, length);
  if (withSource) Append(cursor, form.Suffix, form.SuffixLength);
  Append(cursor, "\r\n", 2);
  buffer.Used = cursor - buffer.Bytes;
  ++dumpedXgrams;
  return true;
}

}  // namespace wispmark
