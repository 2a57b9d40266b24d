// The decoded text of a compressed stream, in order, from a window of jobs. A stream's compressed
// bytes arrive in order and cannot be mapped, so its units come one after another from a feeder
// (the thread that reads the stream): it posts each unit it cuts off as a job, with its own
// copy of the unit's compressed bytes, for the window's workers to decode at once; or it is the
// producer of a job itself (a serial decoder's whole output, a job that only says how the text
// ends). Job j lives in slot j % Slots; each job's decoded bytes queue in a ring of at most Room
// chunks of kStreamChunkBytes, and the reader (the ring's one in-order read at a time) takes them
// in job order. So memory is bounded whatever the stream holds: Slots x (Room chunks + one
// unit's compressed bytes), plus each producer's own state.
//
// A slot, all under its lock (Changed is notified on every change):
//   Free(j)  --feeder: PostWorkerJob or BeginOwnJob-->  Posted(j)
//   Posted   --producer (a worker, or the feeder): chunks-->  Written grows, Room at most ahead
//   Posted   --producer: FinishJob-->  Done (Outcome set, every chunk published)
//   Done, every chunk consumed  --reader: frees it-->  Free(j + Slots)
// Fields, who writes / who reads:
//   Job: the reader, when it frees the slot / the feeder, the workers.
//   Posted, ForWorker, Input: the feeder, and the reader when it frees the slot / the worker that
//   takes the job (it reads Input unlocked: nobody writes it until the job is Done and read).
//   Written, Lengths, Chunks, Done, Outcome: the producer / the reader.
//   Consumed: the reader / the producer (how far ahead it may run).
//   the bytes of a chunk: written by the producer before it publishes the chunk (Written + 1),
//   read by the reader after it saw Written; the lock's handover orders them.
// Stopping is set once (StopStreamWindow), then every slot is notified under its lock: every
// wait ends, the producers drop what they hold. Until then no thread of the window ends: the
// workers wait for jobs, a feeder done with its jobs waits for the stop (AwaitStreamWindowStop).
// The chunk pool is under its own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "searcher/bzip2/bzip2_units.h"
#include "searcher/decode/chunk_pool.h"
#include "searcher/decode/compressed_formats.h"
#include "searcher/ring/text_source.h"

namespace wispmark {

inline constexpr uint32_t kStreamChunkBytes = 1 << 20;
// The most chunks one job may queue ahead of the reader: a serial decoder's whole text is one
// job, and as much ahead as a compressed file's one unit keeps it from waiting on the ring.
inline constexpr int32_t kMostStreamRoom = 32;

// How the text goes on behind a job's bytes.
enum class TextAfter : uint8_t {
  GoesOn,  // with the next job
  Ends,    // the text ended well
  Breaks,  // the compressed text broke: Reason, in the format's words ("xz: corrupt data")
  Fails,   // reading the stream failed: Error, an errno
};

struct JobOutcome {
  TextAfter After;
  int Error;
  char Reason[96];
};

// A batch of one gzip member's compressed bytes and the chain of its units (gzip_chunks.h),
// shared by the batch's jobs (one per unit) and the feeder; constant once posted, but the chain.
struct GzipStreamBatch {
  std::vector<uint8_t> Bytes;
  UnitLayout Layout;
};

// What a worker decodes: a unit's compressed bytes and its format's record of them.
struct StreamJobInput {
  std::vector<uint8_t> Bytes;
  Bzip2Unit Block;          // bzip2: the block inside Bytes, its bits counted from Bytes[0]
  uint32_t XzCheck;         // xz: the stream's check type; Bytes hold the block from its header on
  uint64_t XzDecodedBytes;  // xz: what its header says it decodes to; above 32 MiB, handed on as it decodes
  JobOutcome Then;          // how the text goes on when the unit decodes well
  std::shared_ptr<GzipStreamBatch> Gzip;  // gzip: the batch, of which the job decodes unit GzipUnit
  uint32_t GzipUnit;
};

// Decodes one job's unit into the sink; re-entrant (many workers call it at once).
using StreamJobDecoder = UnitDecoded (*)(const StreamJobInput& input, UnitSink sink);

struct StreamJobSlot {
  std::mutex Lock;
  std::condition_variable Changed;
  int64_t Job;
  bool Posted;
  bool ForWorker;
  StreamJobInput Input;
  int64_t Written;
  int64_t Consumed;
  bool Done;
  JobOutcome Outcome;
  uint8_t* Chunks[kMostStreamRoom];
  uint32_t Lengths[kMostStreamRoom];
};

struct StreamWindow {
  int32_t Slots;  // constant after the start
  int32_t Room;   // constant after the start
  std::unique_ptr<StreamJobSlot[]> Slot;
  StreamJobDecoder Decode;           // constant after the start
  ChunkPool Chunks;                  // freed by CloseStreamWindow
  std::vector<std::thread> Workers;  // started and joined by the thread that opens and closes
  std::mutex NextLock;
  int64_t NextJob;  // the next job a worker takes; under NextLock
  std::atomic<bool> Stopping;

  // The reader's alone.
  int64_t ReadingJob;
  uint32_t ChunkOffset;   // bytes of the current chunk already delivered
  uint64_t Delivered;     // decoded bytes delivered so far
  bool Ended;             // the text ended (well or not): nothing more is delivered
  SourceRead Last;        // Ended: what every later read says (no bytes, and how the text ended)
  char FailureText[160];  // "bzip2: block CRC mismatch at decoded byte 1,234,567"
};

// Sets up `slots` slots of `room` chunks each (room at most kMostStreamRoom) and starts `workers`
// workers that decode with `decode` (none for a window whose feeder produces every job). False,
// with errno set, when a worker was wanted and not one could start.
[[nodiscard]] bool StartStreamWindow(StreamWindow& window, int32_t slots, int32_t room, int32_t workers,
                                     StreamJobDecoder decode);

// The feeder's side, one feeder per window, posting jobs 0, 1, 2, ... in order.
// Waits until job `job`'s slot is free; null once the window stops.
[[nodiscard]] StreamJobSlot* AwaitFreeSlot(StreamWindow& window, int64_t job);
// Hands the job to the workers.
void PostWorkerJob(StreamJobSlot& slot, StreamJobInput&& input);

// A producer's output into one job: chunks taken from the pool, published as they fill.
struct JobWriter {
  StreamWindow* Window;
  StreamJobSlot* Slot;
  int64_t Chunk;    // the chunk being filled (Written when it was begun)
  uint8_t* Bytes;   // its memory
  uint32_t Filled;  // bytes in it
  bool HasChunk;
};
// The feeder makes itself the producer of the job in `slot`.
[[nodiscard]] JobWriter BeginOwnJob(StreamWindow& window, StreamJobSlot& slot);
// Room to write into straight, at least one byte; null once the window stops.
[[nodiscard]] uint8_t* JobRoom(JobWriter& writer, size_t* length);
void CommitJobBytes(JobWriter& writer, size_t length);
// Copies the bytes in; false once the window stops. Also a UnitSink's Take (context: the writer).
bool TakeJobBytes(void* writer, const uint8_t* bytes, size_t length);
// Publishes the bytes written so far, before the producer waits for its input: the reader then
// need not wait for a chunk to fill.
void PublishJobBytes(JobWriter& writer);
// Publishes what is left and how the text goes on; the job is Done.
void FinishJob(JobWriter& writer, const JobOutcome& outcome);

// The reader's side, one call at a time: the next `length` decoded bytes, as the ring's seam reads
// them (text_source.h). More with all of them; Ended at the text's end; Failed at its break, with
// Reason FailureText (the format's words at the decoded byte where it broke), or with the errno of
// the stream's failed read, or EINTR when `interrupt` was set while it waited. Once the text has
// ended or broken, every later read delivers nothing and says the same again.
[[nodiscard]] SourceRead ReadStreamWindow(StreamWindow& window, uint8_t* destination, uint64_t length,
                                          const std::atomic<int>* interrupt);

// Waits until the window stops: a feeder done with its jobs stays, as the workers do, so that no
// thread of the window ends before it is joined (a run that stops early exits with them waiting).
void AwaitStreamWindowStop(StreamWindow& window);

// Ends every wait and joins the workers (a gzip batch's units waiting for each other among them:
// the chains of the jobs in the slots are stopped; a feeder that posts a job once the window
// stops stops its chain itself); safe at any point after the start, and twice.
void StopStreamWindow(StreamWindow& window);
// Stops the window and frees its chunks.
void CloseStreamWindow(StreamWindow& window);

}  // namespace wispmark
