#include "searcher/ring/streamed_read.h"

#include <fcntl.h>

#include <algorithm>

namespace wispmark {

namespace {

constexpr uint64_t kPage = 4096;

constexpr uint64_t PageDown(uint64_t value) { return value / kPage * kPage; }
constexpr uint64_t PageUp(uint64_t value) { return PageDown(value + kPage - 1); }

// Advice on the pages of [from, to) of the file; none where the stretch is empty.
void Advise(int file, uint64_t from, uint64_t to, int advice) {
  if (from < to) posix_fadvise(file, static_cast<off_t>(from), static_cast<off_t>(to - from), advice);
}

SourceRead ReadStreamed(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  const StreamedFile& file = *static_cast<const StreamedFile*>(context);
  const uint64_t end = offset + length;
  // The threads' reads tile the file, so their stretches ahead tile it too, one window on.
  if (file.AheadBytes > 0)
    Advise(file.File, PageDown(std::min(offset + file.AheadBytes, file.Size)),
           PageUp(std::min(end + file.AheadBytes, file.Size)), POSIX_FADV_WILLNEED);
  const SourceRead read = ReadFileAt(file.File, destination, length, offset);
  // The pages wholly inside this read now; its two edge pages only a window later, when the
  // neighbouring reads that share them are done (the file's own last window keeps a few).
  Advise(file.File, PageUp(offset), PageDown(offset + read.Bytes), POSIX_FADV_DONTNEED);
  if (file.BehindBytes > 0 && end > file.BehindBytes) {
    const uint64_t behind = offset > file.BehindBytes ? offset - file.BehindBytes : 0;
    Advise(file.File, PageDown(behind), PageUp(end - file.BehindBytes), POSIX_FADV_DONTNEED);
  }
  return read;
}

}  // namespace

void AdviseStreamed(const StreamedFile& file) {
  posix_fadvise(file.File, 0, 0, POSIX_FADV_SEQUENTIAL);
  Advise(file.File, 0, PageUp(std::min(file.AheadBytes, file.Size)), POSIX_FADV_WILLNEED);
}

TextSource StreamedFileSource(const StreamedFile* file) {
  return TextSource{SourceOrder::RandomAccess, file->Size, const_cast<StreamedFile*>(file), ReadStreamed};
}

void DropPages(int file, uint64_t offset, uint64_t length) {
  Advise(file, PageDown(offset), PageUp(offset + length), POSIX_FADV_DONTNEED);
}

}  // namespace wispmark
