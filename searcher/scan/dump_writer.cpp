/*
 * Turns one line into its dump bytes at the end of a buffer the caller lends. AppendDumpLine
 * builds the Wispmark style itself and hands the other two to AppendOtherStyle. Both compare the
 * whole size from DumpLineBytes with the room left before they write, so a refusal leaves buffer
 * and count untouched.
 */
#include "searcher/scan/dump_writer.h"

#include <cstring>

namespace wispmark {

namespace {

// Checks no capacity itself; callers must have made room for the whole line.
void Append(char*& cursor, const void* bytes, int64_t length) {
  std::memcpy(cursor, bytes, static_cast<size_t>(length));
  cursor += length;
}

// wispgrep's styles, out of the way of Wispmark's.
[[gnu::noinline]] bool AppendOtherStyle(const DumpForm& form, DumpBuffer& buffer, uint64_t& dumpedXgrams,
                                        const uint8_t* line, int32_t length) {
  if (buffer.Used + DumpLineBytes(form, length, true) > buffer.Capacity) return false;
  char* cursor = buffer.Bytes + buffer.Used;
  if (form.Style == DumpStyle::Counted) {
    // The load spares later lines the exchange, which succeeds only from 0 and so keeps a stop
    // value already stored.
    if (form.FirstLine != nullptr && form.FirstLine->load(std::memory_order_relaxed) == 0) {
      int none = 0;
      form.FirstLine->compare_exchange_strong(none, kFirstLineFound, std::memory_order_relaxed);
    }
    *cursor = '\n';
    ++buffer.Used;
    ++dumpedXgrams;
    return true;
  }
  if (form.PrefixLength > 0) Append(cursor, form.Prefix, form.PrefixLength);  // no prefix: Prefix may be null
  Append(cursor, line, length);
  *cursor++ = '\n';
  buffer.Used = cursor - buffer.Bytes;
  ++dumpedXgrams;
  return true;
}

}  // namespace

bool AppendDumpLine(const DumpForm& form, DumpBuffer& buffer, uint64_t& dumpedXgrams, const uint8_t* line,
                    int32_t length, bool allowSource) {
  if (form.Style != DumpStyle::Wispmark) [[unlikely]]
    return AppendOtherStyle(form, buffer, dumpedXgrams, line, length);
  // Trimmed before the size check, so that it is exact: "ab\r" drops from 3 to 2 and takes 4 bytes
  // when bare.
  if (length > 0 && line[length - 1] == '\r') --length;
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
