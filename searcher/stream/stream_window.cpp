/*
 * Hands decoded text from several producing threads to one reader in job order. Job n uses slot n
 * % Slots: its producer, a worker or the feeder itself, queues filled chunks there, and the reader
 * copies them out, gives them back and frees the slot once the job is done. The job's outcome then
 * says whether the text goes on in the next job. Stopping ends the producers' waits.
 */
#include "searcher/stream/stream_window.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/grouped_decimal.h"
#include "searcher/gzip/gzip_chunks.h"
#include "searcher/stream/quiet_thread.h"

namespace wispmark {

namespace {

// How long the reader waits for decoded bytes before it looks at the run's stop flag again.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

bool Stopping(const StreamWindow& window) { return window.Stopping.load(std::memory_order_relaxed); }

// The length goes in before Written counts the chunk, under one lock, so the reader finds both in
// place. The writer must not touch the chunk afterwards.
void Publish(JobWriter& writer) {
  StreamJobSlot& slot = *writer.Slot;
  std::lock_guard<std::mutex> hold(slot.Lock);
  slot.Lengths[writer.Chunk % kMostStreamRoom] = writer.Filled;
  slot.Written = writer.Chunk + 1;
  slot.Changed.notify_all();
}

// Waits until the job may queue one more chunk, then takes one; false once the window stops.
bool BeginChunk(JobWriter& writer) {
  StreamWindow& window = *writer.Window;
  StreamJobSlot& slot = *writer.Slot;
  std::unique_lock<std::mutex> hold(slot.Lock);
  slot.Changed.wait(hold, [&] { return Stopping(window) || slot.Written - slot.Consumed < window.Room; });
  if (Stopping(window)) return false;
  writer.Chunk = slot.Written;
  // The pool is used without the slot's lock, so the reader can go on meanwhile. The room found
  // stays: only this producer raises Written, and Consumed can only grow until the job is done.
  hold.unlock();
  writer.Bytes = TakeChunk(window.Chunks, kStreamChunkBytes);
  hold.lock();
  slot.Chunks[writer.Chunk % kMostStreamRoom] = writer.Bytes;
  writer.Filled = 0;
  writer.HasChunk = true;
  return true;
}

JobWriter WriterFor(StreamWindow& window, StreamJobSlot& slot) { return {&window, &slot, 0, nullptr, 0, false}; }

void DecodeJobs(StreamWindow& window) {
  for (;;) {
    int64_t job;
    {
      std::lock_guard<std::mutex> hold(window.NextLock);
      job = window.NextJob++;
    }
    StreamJobSlot& slot = window.Slot[job % window.Slots];
    {
      std::unique_lock<std::mutex> hold(slot.Lock);
      // A job the feeder produces itself may be read and freed before a worker looks at it.
      slot.Changed.wait(hold, [&] { return Stopping(window) || slot.Job > job || (slot.Job == job && slot.Posted); });
      if (Stopping(window)) return;
      if (slot.Job != job || !slot.ForWorker) continue;  // the feeder is its producer
    }
    JobWriter writer = WriterFor(window, slot);
    // Input is read without the lock: the reader frees the slot only after FinishJob sets Done, so
    // it stays unchanged until then.
    const UnitDecoded decoded = window.Decode(slot.Input, UnitSink{&writer, TakeJobBytes});
    if (decoded.Abandoned) return;  // only a stopping window abandons
    JobOutcome outcome = slot.Input.Then;
    if (!decoded.Good) {
      outcome = JobOutcome{TextAfter::Breaks, 0, {}};
      std::memcpy(outcome.Reason, decoded.Reason, sizeof outcome.Reason);
    }
    FinishJob(writer, outcome);
  }
}

// The reader is done with job `job`: its slot takes the job Slots places on.
void FreeSlot(StreamWindow& window, StreamJobSlot& slot) {
  slot.Job += window.Slots;
  slot.Posted = slot.ForWorker = slot.Done = false;
  slot.Written = slot.Consumed = 0;
  slot.Input.Bytes.clear();
  slot.Input.Gzip.reset();
  slot.Changed.notify_all();
}

// The text broke after every byte delivered so far.
void NoteBreak(StreamWindow& window, const char* reason) {
  common::GroupedDecimalBuffer digits;
  // Delivered counts the bytes copied out over all reads, so it is the offset where the text
  // broke. Last points into the window's own FailureText, which must stay put while Last is used.
  std::snprintf(window.FailureText, sizeof window.FailureText, "%s at decoded byte %s", reason,
                common::GroupedDecimal(window.Delivered, digits));
  window.Last = {0, TextEnd::Failed, 0, window.FailureText};
}

}  // namespace

// Workers start last, since they use the fields set before. When a thread fails to start, errno is
// set and the window runs with those it has, unless there are none.
bool StartStreamWindow(StreamWindow& window, int32_t slots, int32_t room, int32_t workers, StreamJobDecoder decode) {
  window.Slots = std::max(1, slots);
  window.Room = std::clamp(room, 1, kMostStreamRoom);
  window.Slot.reset(new StreamJobSlot[static_cast<size_t>(window.Slots)]);
  for (int32_t s = 0; s < window.Slots; ++s) {
    StreamJobSlot& slot = window.Slot[s];
    slot.Job = s;
    slot.Posted = slot.ForWorker = slot.Done = false;
    slot.Written = slot.Consumed = 0;
    slot.Outcome = JobOutcome{};
  }
  window.Decode = decode;
  window.NextJob = 0;
  window.Stopping.store(false, std::memory_order_relaxed);
  window.ReadingJob = 0;
  window.ChunkOffset = 0;
  window.Delivered = 0;
  window.Ended = false;
  window.Last = {0, TextEnd::Ended, 0, nullptr};
  window.FailureText[0] = '\0';
  for (int32_t w = 0; w < workers; ++w) {
    std::thread worker;
    if (const int error = StartQuietThread(worker, DecodeJobs, std::ref(window))) {
      errno = error;
      break;
    }
    window.Workers.push_back(std::move(worker));
  }
  return workers == 0 || !window.Workers.empty();
}

// Waits until the reader has freed the slot from the job Slots places before: with 4 slots, job 6
// waits for job 2. The slot is not reserved on return, so one thread must do the posting.
StreamJobSlot* AwaitFreeSlot(StreamWindow& window, int64_t job) {
  StreamJobSlot& slot = window.Slot[job % window.Slots];
  std::unique_lock<std::mutex> hold(slot.Lock);
  slot.Changed.wait(hold, [&] { return Stopping(window) || (slot.Job == job && !slot.Posted); });
  return Stopping(window) ? nullptr : &slot;
}

void PostWorkerJob(StreamJobSlot& slot, StreamJobInput&& input) {
  std::lock_guard<std::mutex> hold(slot.Lock);
  slot.Input = std::move(input);
  slot.ForWorker = true;
  slot.Posted = true;
  slot.Changed.notify_all();
}

JobWriter BeginOwnJob(StreamWindow& window, StreamJobSlot& slot) {
  std::lock_guard<std::mutex> hold(slot.Lock);
  slot.ForWorker = false;
  slot.Posted = true;
  slot.Changed.notify_all();
  return WriterFor(window, slot);
}

uint8_t* JobRoom(JobWriter& writer, size_t* length) {
  if (!writer.HasChunk && !BeginChunk(writer)) return nullptr;
  *length = kStreamChunkBytes - writer.Filled;
  return writer.Bytes + writer.Filled;
}

// At most the room JobRoom gave may be committed, as the test is for an exactly full chunk.
void CommitJobBytes(JobWriter& writer, size_t length) {
  writer.Filled += static_cast<uint32_t>(length);
  if (writer.Filled == kStreamChunkBytes) {
    Publish(writer);
    writer.HasChunk = false;
  }
}

bool TakeJobBytes(void* context, const uint8_t* bytes, size_t length) {
  JobWriter& writer = *static_cast<JobWriter*>(context);
  while (length > 0) {
    size_t room = 0;
    uint8_t* into = JobRoom(writer, &room);
    if (into == nullptr) return false;
    const size_t take = std::min(room, length);
    std::memcpy(into, bytes, take);
    bytes += take;
    length -= take;
    CommitJobBytes(writer, take);
  }
  return true;
}

// The rest of a partly filled chunk is given up; the next JobRoom takes a fresh one and may wait
// for it. An empty chunk is kept.
void PublishJobBytes(JobWriter& writer) {
  if (!writer.HasChunk || writer.Filled == 0) return;
  Publish(writer);
  writer.HasChunk = false;
}

// Done comes after the last chunk, so a reader that sees it misses no text. From then on the slot
// may go to another job, and the writer must not be used.
void FinishJob(JobWriter& writer, const JobOutcome& outcome) {
  if (writer.HasChunk && writer.Filled > 0) {
    Publish(writer);
  } else if (writer.HasChunk) {
    GiveBack(writer.Window->Chunks, writer.Bytes);
  }
  writer.HasChunk = false;
  StreamJobSlot& slot = *writer.Slot;
  std::lock_guard<std::mutex> hold(slot.Lock);
  slot.Outcome = outcome;
  slot.Done = true;
  slot.Changed.notify_all();
}

SourceRead ReadStreamWindow(StreamWindow& window, uint8_t* destination, uint64_t length,
                            const std::atomic<int>* interrupt) {
  if (window.Ended) return window.Last;
  uint64_t got = 0;
  while (got < length) {
    StreamJobSlot& slot = window.Slot[window.ReadingJob % window.Slots];
    std::unique_lock<std::mutex> hold(slot.Lock);
    // The interrupt is looked at only after a step without text, so text already queued is still
    // handed out.
    while (!slot.Changed.wait_for(hold, kWaitStep, [&] { return slot.Written > slot.Consumed || slot.Done; })) {
      // Not an end of the text: the next read waits again, unless the run stops first.
      if (interrupt != nullptr && interrupt->load(std::memory_order_relaxed) != 0)
        return {got, TextEnd::Failed, EINTR, nullptr};
    }
    if (slot.Written > slot.Consumed) {
      const int64_t chunk = slot.Consumed % kMostStreamRoom;
      const uint32_t chunkLength = slot.Lengths[chunk];
      uint8_t* const chunkBytes = slot.Chunks[chunk];
      // Copied without the lock: the producer cannot reuse this place until Consumed rises. A
      // chunk of 100 bytes with ChunkOffset 60 and 30 bytes wanted gives 30 and stays, with
      // ChunkOffset 90, for the next read.
      hold.unlock();
      const uint64_t take = std::min<uint64_t>(chunkLength - window.ChunkOffset, length - got);
      std::memcpy(destination + got, chunkBytes + window.ChunkOffset, take);
      got += take;
      window.Delivered += take;
      window.ChunkOffset += static_cast<uint32_t>(take);
      if (window.ChunkOffset == chunkLength) {
        GiveBack(window.Chunks, chunkBytes);
        window.ChunkOffset = 0;
        hold.lock();
        ++slot.Consumed;
        slot.Changed.notify_all();
      }
      continue;
    }
    // Reached only when every published chunk is consumed, so the outcome applies behind the job's
    // whole text. It is copied first, as the freed slot may be posted again.
    const JobOutcome outcome = slot.Outcome;
    FreeSlot(window, slot);
    hold.unlock();
    ++window.ReadingJob;
    if (outcome.After == TextAfter::GoesOn) continue;
    window.Ended = true;
    if (outcome.After == TextAfter::Breaks) NoteBreak(window, outcome.Reason);
    if (outcome.After == TextAfter::Fails) window.Last = {0, TextEnd::Failed, outcome.Error, nullptr};
    return {got, window.Last.End, window.Last.Error, window.Last.Reason};
  }
  return {got, TextEnd::More, 0, nullptr};
}

void AwaitStreamWindowStop(StreamWindow& window) {
  StreamJobSlot& slot = window.Slot[0];
  std::unique_lock<std::mutex> hold(slot.Lock);
  slot.Changed.wait(hold, [&] { return Stopping(window); });
}

void StopStreamWindow(StreamWindow& window) {
  // Stopping is set before each slot's lock is taken: a waiter either sees it in its test or is
  // already waiting when notified. All slots come before the first join, as a worker may wait on
  // any of them.
  window.Stopping.store(true, std::memory_order_relaxed);
  for (int32_t s = 0; s < window.Slots && window.Slot; ++s) {
    std::lock_guard<std::mutex> hold(window.Slot[s].Lock);
    if (window.Slot[s].Input.Gzip) StopGzipUnits(window.Slot[s].Input.Gzip->Layout);
    window.Slot[s].Changed.notify_all();
  }
  for (std::thread& worker : window.Workers) worker.join();
  window.Workers.clear();
}

// The pool goes last, as workers write into its chunks until they are joined. The feeder is not
// joined here, so it must be done with its own job before.
void CloseStreamWindow(StreamWindow& window) {
  StopStreamWindow(window);
  FreeChunkPool(window.Chunks);
}

}  // namespace wispmark
