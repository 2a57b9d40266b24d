// How a compressed stream's feeder (the one thread that reads it) takes its compressed bytes: the
// few read to tell its format first, then the stream's own reads, each taking what has come. Used
// by the feeder alone, except Stop, which the closing thread sets so that a read waiting for a
// silent writer ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "searcher/ring/text_source.h"

namespace wispmark {

// The most a feeder asks for at once: a pipe's whole buffer.
inline constexpr size_t kFeedPieceBytes = 1 << 20;

struct StreamFeed {
  std::atomic<int> Stop;      // set once by the closing thread; a waiting read then ends
  StreamInput Input;          // the stream's descriptor, and Stop as its interrupt
  std::vector<uint8_t> Head;  // the stream's first bytes, read before the feeder started
  size_t HeadTaken;
  bool Ended;  // the stream ended (or its read failed: Error)
  int Error;   // 0, or the errno of a failed read (EINTR: stopped while it waited)
};

// Prepares the feed of the stream behind `file`, whose first bytes are `head`.
void StartFeed(StreamFeed& feed, const int* file, const uint8_t* head, size_t headLength);

// Whether the next read would wait: no byte in hand and none in the stream just now.
[[nodiscard]] bool FeedWouldWait(const StreamFeed& feed);

// Whether every byte has been taken and the stream has ended (or failed).
[[nodiscard]] inline bool FeedDone(const StreamFeed& feed) { return feed.Ended && feed.HeadTaken == feed.Head.size(); }

// The next bytes of the stream into `destination`, at most `length`: what has come, at least one
// byte unless the stream ended or its read failed (Ended, Error). A writer that pauses holds up
// none of the bytes it wrote before.
[[nodiscard]] size_t ReadFeed(StreamFeed& feed, uint8_t* destination, size_t length);

}  // namespace wispmark
