#include "searcher/stream/stream_feed.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "searcher/stream/quiet_thread.h"

namespace wispmark {

namespace {

// How long a read waits for bytes before it looks at the stop flag again: a signal need not
// reach the reader's thread.
constexpr int kWaitMilliseconds = 100;

bool Stopping(const StreamFeed& feed) { return feed.Stop.load(std::memory_order_relaxed) != 0; }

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
    const ssize_t got = read(*input.File, destination, length);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

// The reader: fills the ring's pieces in order, each with what one read gave, until the stream
// ends or its read fails; it returns once the feed stops.
void ReadAhead(StreamFeed& feed) {
  for (int64_t piece = 0;; ++piece) {
    {
      std::unique_lock<std::mutex> hold(feed.Lock);
      feed.Changed.wait(hold, [&] { return Stopping(feed) || piece - feed.Taken < kAheadPieces; });
      if (Stopping(feed)) return;
    }
    uint8_t* bytes = feed.Pieces.get() + static_cast<size_t>(piece % kAheadPieces) * kFeedPieceBytes;
    const ssize_t got = ReadOnce(feed.Input, bytes, kFeedPieceBytes);
    const int error = got < 0 ? errno : 0;
    std::unique_lock<std::mutex> hold(feed.Lock);
    if (got <= 0) {
      feed.ReaderDone = true;
      feed.ReaderError = error;
      feed.Changed.notify_all();
      // Stays until the feed stops, so that no thread of it ends before it is joined: a run that
      // stops early exits with it waiting.
      feed.Changed.wait(hold, [&] { return Stopping(feed); });
      return;
    }
    feed.Lengths[piece % kAheadPieces] = static_cast<size_t>(got);
    feed.Filled = piece + 1;
    feed.Changed.notify_all();
  }
}

}  // namespace

int StartFeed(StreamFeed& feed, const int* file, const uint8_t* head, size_t headLength) {
  feed.Stop.store(0, std::memory_order_relaxed);
  feed.Input = StreamInput{file, &feed.Stop};
  feed.Head.assign(head, head + headLength);
  feed.HeadTaken = 0;
  feed.Ended = false;
  feed.Error = 0;
  feed.Filled = feed.Taken = 0;
  feed.ReaderDone = false;
  feed.ReaderError = 0;
  feed.PieceOffset = 0;
  feed.Pieces.reset(new (std::nothrow) uint8_t[kAheadPieces * kFeedPieceBytes]);
  if (!feed.Pieces) return ENOMEM;
  return StartQuietThread(feed.Reader, ReadAhead, std::ref(feed));
}

bool FeedWouldWait(StreamFeed& feed) {
  if (feed.HeadTaken < feed.Head.size() || feed.Ended) return false;
  std::lock_guard<std::mutex> hold(feed.Lock);
  return feed.Filled == feed.Taken && !feed.ReaderDone;
}

bool AwaitFeedUntil(StreamFeed& feed, std::chrono::steady_clock::time_point until) {
  if (feed.HeadTaken < feed.Head.size() || feed.Ended) return true;
  std::unique_lock<std::mutex> hold(feed.Lock);
  return feed.Changed.wait_until(hold, until,
                                 [&] { return Stopping(feed) || feed.Filled > feed.Taken || feed.ReaderDone; });
}

size_t ReadFeed(StreamFeed& feed, uint8_t* destination, size_t length) {
  const size_t fromHead = std::min(length, feed.Head.size() - feed.HeadTaken);
  std::memcpy(destination, feed.Head.data() + feed.HeadTaken, fromHead);
  feed.HeadTaken += fromHead;
  if (fromHead > 0 || feed.Ended || length == 0) return fromHead;
  std::unique_lock<std::mutex> hold(feed.Lock);
  feed.Changed.wait(hold, [&] { return Stopping(feed) || feed.Filled > feed.Taken || feed.ReaderDone; });
  if (feed.Filled == feed.Taken) {  // the stream ended, its read failed, or the feed stops
    feed.Ended = true;
    feed.Error = feed.ReaderDone ? feed.ReaderError : EINTR;
    return 0;
  }
  const int64_t piece = feed.Taken % kAheadPieces;
  const size_t pieceLength = feed.Lengths[piece];
  hold.unlock();
  const size_t take = std::min(length, pieceLength - feed.PieceOffset);
  std::memcpy(destination, feed.Pieces.get() + static_cast<size_t>(piece) * kFeedPieceBytes + feed.PieceOffset, take);
  feed.PieceOffset += take;
  if (feed.PieceOffset == pieceLength) {
    feed.PieceOffset = 0;
    hold.lock();
    ++feed.Taken;
    feed.Changed.notify_all();
  }
  return take;
}

void WakeFeed(StreamFeed& feed) {
  feed.Stop.store(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(feed.Lock);
  feed.Changed.notify_all();
}

void StopFeed(StreamFeed& feed) {
  WakeFeed(feed);
  if (feed.Reader.joinable()) feed.Reader.join();
}

}  // namespace wispmark
