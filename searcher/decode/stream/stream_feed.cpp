#include "searcher/decode/stream/stream_feed.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wispmark {

namespace {

// How long a read waits for bytes before it looks at the stop flag again: a signal need not
// reach the feeder's thread.
constexpr int kWaitMilliseconds = 100;
// One system call reads at most this much.
constexpr size_t kLargestRead = size_t{1} << 30;

// One read(2) once the stream has bytes (or its end, or an error, which read then reports):
// at most `length`, none at its end; -1 with errno set when it failed or was stopped.
ssize_t ReadOnce(const StreamInput& input, uint8_t* destination, size_t length) {
  for (;;) {
    if (input.Interrupt != nullptr && input.Interrupt->load(std::memory_order_relaxed) != 0) {
      errno = EINTR;
      return -1;
    }
    pollfd wanted{*input.File, POLLIN, 0};
    const int ready = poll(&wanted, 1, kWaitMilliseconds);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t got = read(*input.File, destination, std::min(length, kLargestRead));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

}  // namespace

void StartFeed(StreamFeed& feed, const int* file, const uint8_t* head, size_t headLength) {
  feed.Stop.store(0, std::memory_order_relaxed);
  feed.Input = StreamInput{file, &feed.Stop};
  feed.Head.assign(head, head + headLength);
  feed.HeadTaken = 0;
  feed.Ended = false;
  feed.Error = 0;
}

bool FeedWouldWait(const StreamFeed& feed) {
  if (feed.HeadTaken < feed.Head.size() || feed.Ended) return false;
  pollfd wanted{*feed.Input.File, POLLIN, 0};
  return poll(&wanted, 1, 0) == 0;
}

size_t ReadFeed(StreamFeed& feed, uint8_t* destination, size_t length) {
  const size_t fromHead = std::min(length, feed.Head.size() - feed.HeadTaken);
  std::memcpy(destination, feed.Head.data() + feed.HeadTaken, fromHead);
  feed.HeadTaken += fromHead;
  if (fromHead > 0 || feed.Ended || length == 0) return fromHead;
  const ssize_t got = ReadOnce(feed.Input, destination, length);
  if (got > 0) return static_cast<size_t>(got);
  feed.Ended = true;
  feed.Error = got < 0 ? errno : 0;
  return 0;
}

}  // namespace wispmark
