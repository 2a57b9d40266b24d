#include "searcher/mpi/mpi_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wispmark {

namespace {

// A whole read of the part; false with errno set.
bool ReadPart(int part, uint8_t* destination, uint64_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t got = pread(part, destination, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    destination += got;
    length -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

int OpenPartFile() {
  const int part = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (part >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return part;
  // A file system without unnamed files: a named one, unlinked at once.
  char name[] = "Wispmark.txt.part-XXXXXX";
  const int named = mkostemp(name, O_CLOEXEC);
  if (named >= 0) unlink(name);
  return named;
}

uint64_t WholeLinesEnd(int part, uint64_t bytes, uint8_t* buffer, uint64_t bufferBytes) {
  // Backwards, one buffer at a time; consecutive blocks share one byte, for a "\r\n" across them.
  for (uint64_t end = bytes; end >= 2;) {
    const uint64_t begin = end > bufferBytes ? end - bufferBytes : 0;
    if (!ReadPart(part, buffer, end - begin, begin)) return 0;
    for (uint64_t k = end - 1; k > begin; --k)
      if (buffer[k - begin] == '\n' && buffer[k - 1 - begin] == '\r') return k + 1;
    if (begin == 0) break;
    end = begin + 1;
  }
  return 0;
}

PartCopy CopyPartIntoDump(int part, uint64_t partBytes, uint64_t offset, uint8_t* buffer, uint64_t bufferBytes) {
  const int dump = open("Wispmark.txt", O_WRONLY | O_CLOEXEC);
  if (dump < 0) return {0, errno};
  uint64_t copied = 0;
  int error = 0;
  // In the kernel, from page cache to page cache where the file system can: measured twice as
  // fast as through a buffer here, and free where it shares the blocks (XFS, Btrfs, NFS 4.2).
  bool inKernel = true;
  while (copied < partBytes && inKernel) {
    auto from = static_cast<loff_t>(copied);
    auto to = static_cast<loff_t>(offset + copied);
    const ssize_t moved = copy_file_range(part, &from, dump, &to,
                                          static_cast<size_t>(std::min<uint64_t>(partBytes - copied, 1 << 30)), 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved > 0) {
      copied += static_cast<uint64_t>(moved);
    } else if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) &&
               copied == 0) {
      inKernel = false;  // not here: through the buffer
    } else {
      error = moved < 0 ? errno : EIO;
      break;
    }
  }
  while (copied < partBytes && error == 0) {
    const uint64_t block = std::min(bufferBytes, partBytes - copied);
    if (!ReadPart(part, buffer, block, copied)) {
      error = errno;
      break;
    }
    for (uint64_t done = 0; done < block;) {
      const ssize_t written =
          pwrite(dump, buffer + done, static_cast<size_t>(block - done), static_cast<off_t>(offset + copied + done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error = written < 0 ? errno : EIO;
        copied += done;
        break;
      }
      done += static_cast<uint64_t>(written);
    }
    if (error == 0) copied += block;
  }
  // A file system that writes late (NFS, a full quota) reports it here at the latest; then no
  // byte of this part is known to be on the disk.
  if (close(dump) != 0 && error == 0) return {0, errno};
  if (error == 0) return {partBytes, 0};
  return {WholeLinesEnd(part, copied, buffer, bufferBytes), error};
}

}  // namespace wispmark
