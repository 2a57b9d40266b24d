// The window of a compressed stream's jobs driven in-process: a feeder thread posts jobs for the
// workers and produces jobs of its own, as the stream decoders do, with a fake decoder that writes
// its job's bytes in random pieces after random pauses; the reader takes them with random lengths.
// Over workers x slots x room: every byte in job order; a job that breaks ends the text after what
// it gave out, with the decoded byte; a failed read ends it with its errno; a window closed while
// everyone waits (a full room, a job never posted) ends every wait; the run's stop flag ends a
// reader that waits.
#include "searcher/stream/stream_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/grouped_decimal.h"

namespace {

using namespace wispmark;

// The fake decoder: writes its job's bytes in pieces of 1 byte to 3 MiB, pausing now and then;
// Block.Level 'F' makes it stop after half of them and fail.
UnitDecoded PassOn(const StreamJobInput& input, UnitSink sink) {
  std::minstd_rand random(static_cast<uint32_t>(input.Bytes.size() * 7919 + input.Block.BlockCrc));
  const bool fails = input.Block.Level == 'F';
  const size_t end = fails ? input.Bytes.size() / 2 : input.Bytes.size();
  UnitDecoded decoded{true, false, 0, {}};
  for (size_t at = 0; at < end;) {
    const size_t piece = std::min<size_t>(end - at, 1 + random() % (random() % 4 == 0 ? 3u << 20 : 5000u));
    if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    if (!sink.Take(sink.Context, input.Bytes.data() + at, piece)) return {false, true, at, {}};
    at += piece;
    decoded.DecodedBytes = at;
  }
  if (fails) {
    decoded.Good = false;
    std::snprintf(decoded.Reason, sizeof decoded.Reason, "%s", "fake: broken");
  }
  return decoded;
}

std::vector<uint8_t> JobBytes(std::minstd_rand& random, int job) {
  // Mostly small, sometimes several chunks, sometimes none.
  const size_t length = random() % 5 == 0 ? random() % (3 * kStreamChunkBytes) : random() % 70000;
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(job * 31 + i * 7 + (i >> 10));
  return bytes;
}

struct Plan {
  int Jobs;
  int BreakAt;         // the job whose decoding breaks; -1 none
  bool FailReadAtEnd;  // the last job says the stream's read failed
};

// Posts the plan's jobs, every third one produced by the feeder itself; appends to `expected`
// what the reader must get, in order.
void Feed(StreamWindow& window, const Plan& plan, uint32_t seed, std::string& expected) {
  std::minstd_rand random(seed);
  int64_t job = 0;
  for (; job < plan.Jobs; ++job) {
    StreamJobSlot* slot = AwaitFreeSlot(window, job);
    ASSERT_NE(slot, nullptr);
    std::vector<uint8_t> bytes = JobBytes(random, static_cast<int>(job));
    const bool breaks = job == plan.BreakAt;
    expected.append(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(breaks ? bytes.size() / 2 : bytes.size()));
    if (job % 3 == 2 && !breaks) {
      JobWriter writer = BeginOwnJob(window, *slot);
      for (size_t at = 0; at < bytes.size();) {
        size_t room = 0;
        uint8_t* into = JobRoom(writer, &room);
        ASSERT_NE(into, nullptr);
        const size_t take = std::min<size_t>({room, bytes.size() - at, 1 + random() % 100000});
        std::memcpy(into, bytes.data() + at, take);
        CommitJobBytes(writer, take);
        at += take;
      }
      FinishJob(writer, JobOutcome{TextAfter::GoesOn, 0, {}});
      continue;
    }
    StreamJobInput input{};
    input.Bytes = std::move(bytes);
    input.Block = Bzip2Unit{0, 0, static_cast<uint32_t>(job), breaks ? 'F' : '9', false, 0, false};
    input.Then = JobOutcome{TextAfter::GoesOn, 0, {}};
    PostWorkerJob(*slot, std::move(input));
    if (breaks) return;  // nothing behind a break is read
  }
  StreamJobSlot* slot = AwaitFreeSlot(window, job);
  ASSERT_NE(slot, nullptr);
  JobWriter writer = BeginOwnJob(window, *slot);
  FinishJob(writer, plan.FailReadAtEnd ? JobOutcome{TextAfter::Fails, EIO, {}} : JobOutcome{TextAfter::Ends, 0, {}});
}

// Reads everything with random lengths; the last read, which says how the text ended. A read
// that says More delivered every byte asked for.
SourceRead ReadAll(StreamWindow& window, std::string& got, uint32_t seed) {
  std::minstd_rand random(seed);
  std::vector<uint8_t> buffer(3 << 20);
  for (;;) {
    const uint64_t want = 1 + random() % (random() % 3 == 0 ? buffer.size() : 4096);
    const SourceRead read = ReadStreamWindow(window, buffer.data(), want, nullptr);
    got.append(reinterpret_cast<const char*>(buffer.data()), read.Bytes);
    if (read.End != TextEnd::More) return read;
    EXPECT_EQ(read.Bytes, want) << "a short read that says More";
    if (read.Bytes != want) return read;
  }
}

TEST(StreamWindow, EveryJobInOrderAndEveryEnd) {
  const Plan plans[] = {{40, -1, false}, {40, 17, false}, {25, -1, true}, {0, -1, false}, {1, 0, false}};
  struct Shape {
    int32_t Workers, Slots, Room;
  };
  const Shape shapes[] = {{1, 1, 1}, {1, 4, 8}, {3, 2, 1}, {3, 8, 2}, {17, 36, 2}, {17, 3, 8}};
  uint32_t seed = 1;
  for (const Plan& plan : plans)
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::to_string(plan.Jobs) + " jobs, breaking at " + std::to_string(plan.BreakAt) + ", workers " +
                   std::to_string(shape.Workers) + ", slots " + std::to_string(shape.Slots) + ", room " +
                   std::to_string(shape.Room));
      ++seed;
      StreamWindow window;
      ASSERT_TRUE(StartStreamWindow(window, shape.Slots, shape.Room, shape.Workers, PassOn));
      std::string expected, got;
      std::thread feeder([&] { Feed(window, plan, seed, expected); });
      const SourceRead last = ReadAll(window, got, seed * 3);
      feeder.join();
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "the bytes differ";
      // A failed read and a break are failures, never an end of the text.
      const TextEnd end = plan.FailReadAtEnd || plan.BreakAt >= 0 ? TextEnd::Failed : TextEnd::Ended;
      EXPECT_EQ(static_cast<int>(last.End), static_cast<int>(end));
      EXPECT_EQ(last.Error, plan.FailReadAtEnd ? EIO : 0);
      if (plan.BreakAt >= 0) {
        common::GroupedDecimalBuffer digits;
        ASSERT_NE(last.Reason, nullptr);
        EXPECT_EQ(std::string(last.Reason),
                  std::string("fake: broken at decoded byte ") + common::GroupedDecimal(expected.size(), digits));
      } else {
        EXPECT_EQ(last.Reason, nullptr);
      }
      // After its end the window delivers nothing, and says the same.
      uint8_t byte;
      const SourceRead after = ReadStreamWindow(window, &byte, 1, nullptr);
      EXPECT_EQ(after.Bytes, 0u);
      EXPECT_EQ(static_cast<int>(after.End), static_cast<int>(end));
      EXPECT_EQ(after.Error, last.Error);
      EXPECT_EQ(after.Reason, last.Reason);
      CloseStreamWindow(window);
    }
}

// Closed while the workers wait for room (nobody reads) and the feeder for a free slot: every wait
// ends, and the close returns.
TEST(StreamWindow, AClosedWindowEndsEveryWait) {
  for (const int32_t workers : {1, 4}) {
    StreamWindow window;
    ASSERT_TRUE(StartStreamWindow(window, 2 * workers, 1, workers, PassOn));
    std::atomic<bool> feederSawTheStop{false};
    std::thread feeder([&] {
      for (int64_t job = 0;; ++job) {
        StreamJobSlot* slot = AwaitFreeSlot(window, job);
        if (slot == nullptr) {
          feederSawTheStop = true;
          return;
        }
        StreamJobInput input{};
        input.Bytes.assign(3 * kStreamChunkBytes, static_cast<uint8_t>(job));
        input.Then = JobOutcome{TextAfter::GoesOn, 0, {}};
        PostWorkerJob(*slot, std::move(input));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CloseStreamWindow(window);
    feeder.join();
    EXPECT_TRUE(feederSawTheStop);
    EXPECT_TRUE(window.Workers.empty());
  }
}

// A reader waiting for a job that no one posts ends with EINTR once the run's stop flag is set.
TEST(StreamWindow, TheStopFlagEndsAWaitingReader) {
  StreamWindow window;
  ASSERT_TRUE(StartStreamWindow(window, 1, 8, 0, PassOn));
  std::atomic<int> interrupt{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    interrupt.store(15, std::memory_order_relaxed);
  });
  uint8_t buffer[16];
  const SourceRead read = ReadStreamWindow(window, buffer, sizeof buffer, &interrupt);
  stopper.join();
  EXPECT_EQ(read.Bytes, 0u);
  EXPECT_EQ(static_cast<int>(read.End), static_cast<int>(TextEnd::Failed));
  EXPECT_EQ(read.Error, EINTR);
  CloseStreamWindow(window);
}

}  // namespace
