// How the ring asks for the textual file's bytes, and how a read says how the text stands. The
// ring never knows what is behind it: a regular file read by pread, a pipe read in order, a
// decoder's output, a byte range of a shared file, or any other source of the same shape.
//
// Every read returns the bytes it delivered and one word for the text behind them: more to come,
// ended, failed (why; where is behind the bytes delivered) or shrank. The ring turns each into
// what follows: the end makes the fill the final one; a failure or a shrink is a stop of the ring
// like every other, the dump holding the whole lines before it. A source never hides a failure
// behind an end.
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

// How the text stands behind the bytes that a read delivered.
enum class TextEnd : uint8_t {
  More,    // every byte asked for was delivered; the text may go on
  Ended,   // in order only: the text ends behind them (all bytes asked for, or fewer); later reads deliver none
  Failed,  // the text breaks behind them: Error or Reason says why
  Shrank,  // the file ended before the size it promised, or lost bytes while it was decoded
};

struct SourceRead {
  uint64_t Bytes;  // delivered into the destination: all asked for with More, else the good bytes before the end
  TextEnd End;
  int Error;           // Failed: the errno, or 0 where Reason says why
  const char* Reason;  // Failed: the source's own words ("xz: corrupt data at decoded byte 1,234"), constant
                       // to the end of the run; null: the words of Error
};

// A plain record: set-up code fills it and the ring only reads it.
struct TextSource {
  SourceOrder Order;
  uint64_t KnownSize;  // RandomAccess: the size promised at the start. InOrder: kUnknownSize
  void* Context;
  // RandomAccess: the bytes [offset, offset + length), never past KnownSize; More, or fewer with
  // Failed or Shrank. InOrder: the next `length` bytes, `offset` being the count delivered so far;
  // fewer than asked only with Ended, Failed or Shrank; a read after any of them delivers nothing.
  SourceRead (*Read)(void* context, uint8_t* destination, uint64_t length, uint64_t offset);
};

// A regular file of `size` bytes, read by pread at any offset from any thread. `file` points to
// its descriptor, which stays open for the run. A read that meets the file's end before `size`
// says Shrank.
[[nodiscard]] TextSource RegularFileSource(const int* file, uint64_t size);

// That source's read: pread of [offset, offset + length) from `file`, retried after EINTR and
// looped over short reads; Shrank where the file ends first.
[[nodiscard]] SourceRead ReadFileAt(int file, uint8_t* destination, uint64_t length, uint64_t offset);

// Whether a file of this mode is read as a stream: a pipe or FIFO, a character device, a socket.
[[nodiscard]] inline bool IsStream(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode); }

// What a stream's reads need: its descriptor, and the run's stop flag, which a read that waits
// for bytes checks several times a second (a signal need not reach the waiting thread).
struct StreamInput {
  const int* File;                    // constant after set-up
  const std::atomic<int>* Interrupt;  // set before the ring starts; null: never stopped
};

// A pipe, FIFO, character device or socket, read by read(2) in order until it ends. A read that
// waits for bytes while the run is asked to stop gives up at once (Failed, EINTR): the ring's
// writer finds the signal first.
[[nodiscard]] TextSource StreamSource(StreamInput* input);

}  // namespace wispmark
