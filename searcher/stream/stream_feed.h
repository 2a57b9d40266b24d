// How a compressed stream's feeder (the thread that cuts or decodes it) takes its compressed
// bytes: the few read to tell its format first, then the stream's own bytes, which a reader thread
// of the feed's own reads ahead into a ring of pieces, so that the feeder's decoding overlaps the
// stream's reads.
//
// Shared state, under Lock (Changed notified on every change):
//   - Filled, Lengths[Filled % kAheadPieces], ReaderDone, ReaderError: set by the reader; the
//     feeder reads them. The bytes of a piece: written by the reader before it counts the piece
//     (Filled + 1), read by the feeder after it saw Filled; the lock's handover orders them.
//   - Taken: set by the feeder when it is done with a piece; the reader reads it (the ring's room).
// Stop is set once by the closing thread (StopFeed), then the waits end: the reader's read of a
// silent writer, its wait for room, the feeder's wait for a piece. Until then the reader does not
// end, also after the stream's end, so that it is always joined. The rest is the feeder's alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "searcher/ring/text_source.h"

namespace wispmark {

// The most the reader asks for at once: a pipe's whole buffer.
inline constexpr size_t kFeedPieceBytes = 1 << 20;
// Pieces read ahead of the feeder.
inline constexpr int32_t kAheadPieces = 4;

struct StreamFeed {
  std::atomic<int> Stop;      // set once by the closing thread
  StreamInput Input;          // the stream's descriptor, and Stop as its interrupt
  std::vector<uint8_t> Head;  // the stream's first bytes, read before the feeder started
  size_t HeadTaken;
  bool Ended;  // the feeder took every byte: the stream ended (or its read failed: Error)
  int Error;   // 0, or the errno of a failed read (EINTR: stopped while it waited)

  std::thread Reader;
  std::mutex Lock;
  std::condition_variable Changed;
  std::unique_ptr<uint8_t[]> Pieces;  // kAheadPieces x kFeedPieceBytes
  size_t Lengths[kAheadPieces];
  int64_t Filled;  // pieces read
  int64_t Taken;   // pieces the feeder is done with
  bool ReaderDone;
  int ReaderError;
  size_t PieceOffset;  // the feeder's: bytes of piece Taken already taken
};

// Prepares the feed of the stream behind `file`, whose first bytes are `head`, and starts its
// reader; 0, or the errno of a reader that could not start.
[[nodiscard]] int StartFeed(StreamFeed& feed, const int* file, const uint8_t* head, size_t headLength);

// Whether the next read would wait: no byte in hand and none read ahead just now.
[[nodiscard]] bool FeedWouldWait(StreamFeed& feed);

// Waits until the next read would not wait, or `until`: whether it would not.
[[nodiscard]] bool AwaitFeedUntil(StreamFeed& feed, std::chrono::steady_clock::time_point until);

// Whether every byte has been taken and the stream has ended (or failed).
[[nodiscard]] inline bool FeedDone(const StreamFeed& feed) { return feed.Ended && feed.HeadTaken == feed.Head.size(); }

// The next bytes of the stream into `destination`, at most `length`: what has come, at least one
// byte unless the stream ended or its read failed (Ended, Error). A writer that pauses holds up
// none of the bytes it wrote before.
[[nodiscard]] size_t ReadFeed(StreamFeed& feed, uint8_t* destination, size_t length);

// Sets Stop and ends every wait of the feed (the feeder's may still return once more).
void WakeFeed(StreamFeed& feed);

// Stops the reader and waits for it. Safe after a failed start, and twice.
void StopFeed(StreamFeed& feed);

}  // namespace wispmark
