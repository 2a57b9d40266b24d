// How the ring asks for the textual file's bytes. The ring never knows what is behind it: a
// regular file read by pread, a pipe read in order, or any other source of the same shape.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>

namespace wispmark {

enum class SourceOrder : uint8_t {
  RandomAccess,  // any thread reads any slice, concurrently (a regular file by pread; a byte range of a shared file)
  InOrder,       // one read at a time, in file order (a pipe, a FIFO, a decoder's output)
};

inline constexpr uint64_t kUnknownSize = UINT64_MAX;

// The error of an in-order read whose file shrank under its source (a mapped compressed file):
// the run ends as a regular file's that delivers fewer bytes than its size promised.
inline constexpr int kSourceShrank = (1 << 20) + 1;

struct SourceRead {
  uint64_t Bytes;  // delivered into the destination
  int Error;       // 0, or the errno (or a source's own code) of a failure; Bytes then counts the good bytes before it
};

struct TextSource {
  SourceOrder Order;
  uint64_t KnownSize;  // RandomAccess: the size promised at the start. InOrder: kUnknownSize until the end
  void* Context;
  // RandomAccess: the bytes [offset, offset + length); fewer with Error 0 means the file shrank.
  // InOrder: the next `length` bytes; `offset` is the count delivered so far; fewer with Error 0 means the end.
  SourceRead (*Read)(void* context, uint8_t* destination, uint64_t length, uint64_t offset);
  // The reason of a failed read, in words, for the message "Reading %s file failed (%s).". Null: strerror(error).
  const char* (*DescribeFailure)(void* context, int error);
};

// The reason of a failed read in words, whichever source failed.
[[nodiscard]] const char* DescribeReadFailure(const TextSource& source, int error);

// A regular file of `size` bytes, read by pread at any offset from any thread. `file` points to
// its descriptor, which stays open for the run.
[[nodiscard]] TextSource RegularFileSource(const int* file, uint64_t size);

// Whether a file of this mode is read as a stream: a pipe or FIFO, a character device, a socket.
[[nodiscard]] inline bool IsStream(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode); }

// What a stream's reads need: its descriptor, and the run's stop flag, which a read that waits
// for bytes checks several times a second (a signal need not reach the waiting thread).
struct StreamInput {
  const int* File;                    // constant after set-up
  const std::atomic<int>* Interrupt;  // set before the ring starts; null: never stopped
};

// A pipe, FIFO, character device or socket, read by read(2) in order until it ends. A read that
// waits for bytes while the run is asked to stop ends at once with EINTR.
[[nodiscard]] TextSource StreamSource(StreamInput* input);

}  // namespace wispmark
