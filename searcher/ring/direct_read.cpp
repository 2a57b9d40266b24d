#include "searcher/ring/direct_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wispmark {

namespace {

// One direct read straight into the destination reads at most this much, so that a huge slice
// still returns to the loop (and its EINTR check) now and then.
constexpr uint64_t kLargestDirectRead = uint64_t{1} << 30;

constexpr uint64_t AlignDown(uint64_t value) { return value / kDirectAlignment * kDirectAlignment; }
constexpr uint64_t AlignUp(uint64_t value) { return AlignDown(value + kDirectAlignment - 1); }

// The reading thread's bounce buffer; null until its first read, or when it could not be had.
struct BounceBuffer {
  uint8_t* Bytes = nullptr;
  BounceBuffer() = default;
  BounceBuffer(const BounceBuffer&) = delete;
  BounceBuffer& operator=(const BounceBuffer&) = delete;
  ~BounceBuffer() { std::free(Bytes); }
};
thread_local BounceBuffer tBounce;

uint8_t* ThreadBounce() {
  if (tBounce.Bytes == nullptr)
    tBounce.Bytes = static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, static_cast<size_t>(kBounceBytes)));
  return tBounce.Bytes;
}

// pread that retries EINTR. Returns the bytes read, or -1 with errno.
ssize_t ReadRetrying(int file, uint8_t* into, uint64_t length, uint64_t offset) {
  for (;;) {
    const ssize_t got = pread(file, into, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

SourceRead ReadDirect(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  const DirectFile& file = *static_cast<const DirectFile*>(context);
  uint8_t* const bounce = file.Direct >= 0 ? ThreadBounce() : nullptr;
  if (bounce == nullptr) return ReadFileAt(file.Cached, destination, length, offset);
  uint64_t done = 0;
  while (done < length) {
    const uint64_t at = offset + done;
    uint8_t* const into = destination + done;
    const uint64_t left = length - done;
    ssize_t got = 0;
    uint64_t delivered = 0;
    if (at % kDirectAlignment == 0 && reinterpret_cast<uintptr_t>(into) % kDirectAlignment == 0 &&
        left >= kDirectAlignment) {
      // The aligned middle: straight into the destination, whole blocks only.
      got = ReadRetrying(file.Direct, into, std::min(AlignDown(left), kLargestDirectRead), at);
      delivered = got > 0 ? static_cast<uint64_t>(got) : 0;
    } else {
      // A head, a tail, or a destination out of step with the file: whole blocks into the bounce
      // buffer, then the asked-for part of them copied out.
      const uint64_t blockStart = AlignDown(at);
      const uint64_t skip = at - blockStart;
      const uint64_t span = std::min(AlignUp(skip + left), kBounceBytes);
      got = ReadRetrying(file.Direct, bounce, span, blockStart);
      if (got > 0 && static_cast<uint64_t>(got) > skip) {
        delivered = std::min(static_cast<uint64_t>(got) - skip, left);
        std::memcpy(into, bounce + skip, static_cast<size_t>(delivered));
      }
    }
    // Some file systems take O_DIRECT at open and refuse it at the read (or want a larger
    // alignment): the rest goes through the cache, exact all the same.
    if (got < 0 && errno == EINVAL) {
      const SourceRead rest = ReadFileAt(file.Cached, into, left, at);
      return {done + rest.Bytes, rest.End, rest.Error, rest.Reason};
    }
    if (got < 0) return {done, TextEnd::Failed, errno, nullptr};
    if (delivered == 0) return {done, TextEnd::Shrank, 0, nullptr};
    done += delivered;
  }
  return {done, TextEnd::More, 0, nullptr};
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// `name` opened with O_DIRECT, kept only when it is still the file that `held` describes.
int OpenDirectNamed(const char* name, const struct stat& held) {
  const int direct = open(name, O_RDONLY | O_CLOEXEC | O_DIRECT | O_NONBLOCK);
  if (direct < 0) return -1;
  struct stat opened;
  if (fstat(direct, &opened) == 0 && SameFile(opened, held)) return direct;
  close(direct);
  errno = ENOENT;
  return -1;
}

}  // namespace

int OpenDirect(int file, const char* name) {
  struct stat held;
  if (fstat(file, &held) != 0) return -1;
  char own[40];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", file);
  const int direct = OpenDirectNamed(own, held);
  // EINVAL: the file system refuses O_DIRECT, and would through any name.
  if (direct >= 0 || errno == EINVAL || name == nullptr) return direct;
  return OpenDirectNamed(name, held);
}

TextSource DirectFileSource(const DirectFile* file) {
  return TextSource{SourceOrder::RandomAccess, file->Size, const_cast<DirectFile*>(file), ReadDirect};
}

}  // namespace wispmark
