#include "searcher/ring/streamed_read.h"

#include <fcntl.h>

namespace wispmark {

namespace {

constexpr uint64_t kPage = 4096;
static_assert(kDropStrideBytes % kPage == 0 && kDropBehindBytes % kPage == 0);

SourceRead ReadStreamed(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  const StreamedFile& file = *static_cast<const StreamedFile*>(context);
  const SourceRead read = ReadFileAt(file.File, destination, length, offset);
  // The reads tile the file, so the one that holds a stretch's start drops the stretch that ends
  // kDropBehindBytes before it: once per stretch, long after its pages were copied out.
  const uint64_t first = (offset + kDropStrideBytes - 1) / kDropStrideBytes * kDropStrideBytes;
  for (uint64_t at = first; at < offset + length; at += kDropStrideBytes)
    if (at >= kDropBehindBytes + kDropStrideBytes)
      DropPages(file.File, at - kDropBehindBytes - kDropStrideBytes, kDropStrideBytes);
  // The last stretches, which no later read drops, go with the read that reaches the end.
  // (A thread still reading there then reads a few pages again, which then stay.)
  if (read.Bytes > 0 && offset + read.Bytes == file.Size) {
    const uint64_t last = (file.Size - 1) / kDropStrideBytes * kDropStrideBytes;
    const uint64_t tail = last >= kDropBehindBytes + kDropStrideBytes ? last - kDropBehindBytes : 0;
    DropPages(file.File, tail, file.Size - tail);
  }
  return read;
}

}  // namespace

void AdviseStreamed(const StreamedFile& file) { posix_fadvise(file.File, 0, 0, POSIX_FADV_SEQUENTIAL); }

TextSource StreamedFileSource(const StreamedFile* file) {
  return TextSource{SourceOrder::RandomAccess, file->Size, const_cast<StreamedFile*>(file), ReadStreamed};
}

void DropPages(int file, uint64_t offset, uint64_t length) {
  const uint64_t from = offset / kPage * kPage;
  const uint64_t to = (offset + length + kPage - 1) / kPage * kPage;
  if (from < to) posix_fadvise(file, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

}  // namespace wispmark
