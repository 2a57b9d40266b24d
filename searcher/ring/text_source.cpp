#include "searcher/ring/text_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wispmark {

namespace {

// One system call reads at most this much; longer reads loop.
constexpr uint64_t kLargestRead = uint64_t{1} << 30;
// The most an unprivileged process may ask for, by default (/proc/sys/fs/pipe-max-size).
constexpr int kPipeBytes = 1 << 20;

SourceRead ReadAt(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  return ReadFileAt(*static_cast<const int*>(context), destination, length, offset);
}

// How long a stream's read waits for bytes before it looks at the stop flag again.
constexpr int kWaitMilliseconds = 100;

// Waits until the stream has bytes (or its end, or an error, which read then reports). False when
// the run was asked to stop meanwhile: the read restarts after a signal, so only the flag tells.
bool AwaitBytes(const StreamInput& input) {
  for (;;) {
    if (input.Interrupt != nullptr && input.Interrupt->load(std::memory_order_relaxed) != 0) return false;
    pollfd wanted{*input.File, POLLIN, 0};
    const int ready = poll(&wanted, 1, kWaitMilliseconds);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

SourceRead ReadNext(void* context, uint8_t* destination, uint64_t length, uint64_t /*offset*/) {
  const StreamInput& input = *static_cast<const StreamInput*>(context);
  const int file = *input.File;
  uint64_t done = 0;
  while (done < length) {
    if (!AwaitBytes(input)) return {done, TextEnd::Failed, EINTR, nullptr};
    const ssize_t got = read(file, destination + done, static_cast<size_t>(std::min(length - done, kLargestRead)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {done, TextEnd::Failed, errno, nullptr};
    if (got == 0) return {done, TextEnd::Ended, 0, nullptr};
    done += static_cast<uint64_t>(got);
  }
  return {done, TextEnd::More, 0, nullptr};
}

}  // namespace

SourceRead ReadFileAt(int file, uint8_t* destination, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = pread(file, destination + done, static_cast<size_t>(std::min(length - done, kLargestRead)),
                              static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {done, TextEnd::Failed, errno, nullptr};
    if (got == 0) return {done, TextEnd::Shrank, 0, nullptr};
    done += static_cast<uint64_t>(got);
  }
  return {done, TextEnd::More, 0, nullptr};
}

TextSource RegularFileSource(const int* file, uint64_t size) {
  return TextSource{SourceOrder::RandomAccess, size, const_cast<int*>(file), ReadAt};
}

TextSource StreamSource(StreamInput* input) {
  const int* file = input->File;
  // A larger pipe lets its writer run ahead while the reads pass from thread to thread; where the
  // system refuses, the pipe stays as it is.
  fcntl(*file, F_SETPIPE_SZ, kPipeBytes);
  return TextSource{SourceOrder::InOrder, kUnknownSize, input, ReadNext};
}

}  // namespace wispmark
