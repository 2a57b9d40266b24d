#include "searcher/wispgrep/grep_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <span>
#include <string_view>

namespace wispmark {

namespace {

bool Fail(GrepSource& source, int error, const char* reason = nullptr) {
  source.Error = error;
  source.Reason = reason;
  CloseGrepSource(source);
  return false;
}

// A regular file with a format's suffix and magic is searched as its decoded text.
bool ChooseDecoder(const char* name, int threads, uint64_t size, GrepSource& source) {
  if (!HasCompressedSuffix(name)) return true;
  uint8_t head[8];
  const ssize_t got = pread(source.File, head, sizeof head, 0);
  const CompressedFormat* format =
      DetectCompressedFormat(name, std::span<const uint8_t>(head, got > 0 ? static_cast<size_t>(got) : 0));
  if (format == nullptr) return true;
  source.Decoded = new (std::nothrow) CompressedSource{};
  if (source.Decoded == nullptr) return Fail(source, ENOMEM);
  if (!OpenCompressedSource(*source.Decoded, *format, source.File, size, threads)) {
    const int error = errno;
    delete source.Decoded;  // nothing started
    source.Decoded = nullptr;
    return Fail(source, error, "can't decode it");
  }
  source.Text = CompressedTextSource(*source.Decoded);
  return true;
}

}  // namespace

bool OpenGrepSource(const char* name, int threads, const std::atomic<int>* stop, GrepSource& source) {
  source = GrepSource{};
  source.File = -1;
  const bool standardInput = std::string_view(name) == "-";
  if (standardInput) {
    source.File = 0;
  } else {
    // Non-blocking, so that opening a device waits for nothing; a FIFO is opened blocking, as its
    // reader waits for its writer.
    struct stat named;
    const bool fifo = stat(name, &named) == 0 && S_ISFIFO(named.st_mode);
    source.File = open(name, O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK));
    if (source.File < 0) return Fail(source, errno);
    source.OwnsFile = true;
  }
  struct stat opened;
  if (fstat(source.File, &opened) != 0) return Fail(source, errno);
  if (S_ISDIR(opened.st_mode)) return Fail(source, EISDIR);
  source.Device = opened.st_dev;
  source.Inode = opened.st_ino;
  source.Regular = S_ISREG(opened.st_mode);
  if (!source.Regular && !IsStream(opened.st_mode))
    return Fail(source, 0, "neither a regular file nor a pipe, FIFO, character device or socket");
  if (!source.Regular) {
    // A stream is read blocking: each read waits for its bytes.
    if (source.OwnsFile) fcntl(source.File, F_SETFL, fcntl(source.File, F_GETFL) & ~O_NONBLOCK);
    source.Stream = StreamInput{&source.File, stop};
    source.Text = StreamSource(&source.Stream);
    return true;
  }
  const auto size = static_cast<uint64_t>(opened.st_size);
  source.Text = RegularFileSource(&source.File, size);
  return standardInput || ChooseDecoder(name, threads, size, source);
}

void CloseGrepSource(GrepSource& source) {
  if (source.Decoded != nullptr) {
    CloseCompressedSource(*source.Decoded);
    delete source.Decoded;
    source.Decoded = nullptr;
  }
  if (source.OwnsFile && source.File >= 0) close(source.File);
  source.File = -1;
  source.OwnsFile = false;
}

}  // namespace wispmark
