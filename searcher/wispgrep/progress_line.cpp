/*
 * Counts the bytes read through a TextSource and shows them while the search runs.
 * StartProgressLine returns a copy of the source whose reads go through CountedRead, which adds to
 * an atomic counter; a second thread in ShowUntilDone prints it at intervals. StopProgressLine
 * ends and joins that thread. The ProgressLine must stay in place meanwhile, since both the copy
 * and the thread point to it.
 */
#include "searcher/wispgrep/progress_line.h"

#include <unistd.h>

#include <cstdio>

#include "common/grouped_decimal.h"

namespace wispmark {

namespace {

using std::chrono::milliseconds;

// A search that ends within 400 ms shows no line.
constexpr milliseconds kFirstShown{400};
constexpr milliseconds kEvery{200};
constexpr uint64_t kMegabyte = 1000 * 1000;

SourceRead CountedRead(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  auto& line = *static_cast<ProgressLine*>(context);
  const SourceRead read = line.Inner.Read(line.Inner.Context, destination, length, offset);
  line.Bytes.fetch_add(read.Bytes, std::memory_order_relaxed);
  return read;
}

// One write(2) per line, so that the line is never cut by another writer's bytes.
void Show(const ProgressLine& line) {
  const uint64_t bytes = line.Bytes.load(std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - line.Start).count();
  common::GroupedDecimalBuffer done, size, rate;
  char text[512];
  int length = 0;
  if (line.Size != kUnknownSize && line.Size > 0) {
    // 250,000,000 of 1,000,000,000 bytes after 2 s give 25 % and 125 MB/s.
    length = std::snprintf(
        text, sizeof text, "\rwispgrep: %s: %s of %s MB (%d %%), %s MB/s, %.1f s\033[K", line.Name,
        common::GroupedDecimal(bytes / kMegabyte, done), common::GroupedDecimal(line.Size / kMegabyte, size),
        static_cast<int>(static_cast<double>(bytes) * 100.0 / static_cast<double>(line.Size)),
        common::GroupedDecimal(static_cast<uint64_t>(static_cast<double>(bytes) / kMegabyte / seconds), rate), seconds);
  } else {
    length = std::snprintf(
        text, sizeof text, "\rwispgrep: %s: %s MB, %s MB/s, %.1f s\033[K", line.Name,
        common::GroupedDecimal(bytes / kMegabyte, done),
        common::GroupedDecimal(static_cast<uint64_t>(static_cast<double>(bytes) / kMegabyte / seconds), rate), seconds);
  }
  // snprintf returns the length the whole text needed, which a long name can push past the buffer;
  // the min keeps the write to the 511 characters held.
  if (length > 0 && write(2, text, static_cast<size_t>(std::min<int>(length, sizeof text - 1))) < 0) {
    // The console is not the output: a failed progress line changes nothing.
  }
}

void ShowUntilDone(ProgressLine& line) {
  bool shown = false;
  std::unique_lock<std::mutex> lock(line.Lock);
  // The predicate is tested before the first wait too, so a Done set early is not missed.
  for (milliseconds wait = kFirstShown; !line.Wake.wait_for(lock, wait, [&] { return line.Done; }); wait = kEvery) {
    Show(line);
    shown = true;
  }
  if (shown && write(2, "\r\033[K", 4) < 0) {
    // As above.
  }
}

}  // namespace

TextSource StartProgressLine(ProgressLine& line, const TextSource& inner, const char* name) {
  line.Inner = inner;
  line.Bytes.store(0, std::memory_order_relaxed);
  line.Name = name;
  line.Size = inner.Order == SourceOrder::RandomAccess ? inner.KnownSize : kUnknownSize;
  line.Start = std::chrono::steady_clock::now();
  line.Done = false;
  // Started after the fields are set, because the thread reads them.
  line.Shower = std::thread(ShowUntilDone, std::ref(line));
  TextSource counted = inner;
  counted.Context = &line;
  counted.Read = CountedRead;
  return counted;
}

void StopProgressLine(ProgressLine& line) {
  {
    // Under the lock, Done can't change between the thread's test and its sleep, which would lose
    // the wake-up.
    const std::lock_guard<std::mutex> lock(line.Lock);
    line.Done = true;
  }
  line.Wake.notify_one();
  line.Shower.join();
}

}  // namespace wispmark
