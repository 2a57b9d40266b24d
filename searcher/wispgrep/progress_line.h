// The progress line of one file's search on a terminal: bytes and percent done, MB/s, elapsed
// time, rewritten in place on standard error several times a second by a thread of its own, and
// wiped when the search ends. It learns the bytes from a seam between the ring and the source,
// which counts every read; the ring never knows. Nothing is shown for a search shorter than a
// few tenths of a second.
//
// Threads: the main thread starts and stops the line; the ring's readers bump Bytes (relaxed,
// only a figure); the line's own thread reads Bytes and Size and writes standard error alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "searcher/ring/text_source.h"

namespace wispmark {

struct ProgressLine {
  TextSource Inner;             // constant while shown
  std::atomic<uint64_t> Bytes;  // delivered by Inner so far
  const char* Name;             // constant while shown
  uint64_t Size;                // kUnknownSize for a stream or a compressed file
  std::chrono::steady_clock::time_point Start;
  std::mutex Lock;  // guards Done, for the thread's timed wait
  std::condition_variable Wake;
  bool Done;
  std::thread Shower;
};

// Starts showing `name`'s progress; returns the source the ring is to read through instead of `inner`.
[[nodiscard]] TextSource StartProgressLine(ProgressLine& line, const TextSource& inner, const char* name);

// Ends the line's thread and wipes the line.
void StopProgressLine(ProgressLine& line);

}  // namespace wispmark
