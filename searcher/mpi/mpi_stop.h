// How the processes of one search learn of each other while they stream: every few
// milliseconds each one's main thread joins a round, a non-blocking all-gather of one small
// record per process. A round tells every process which earlier part has stopped (then it
// stops too: its lines would come after the stop) and tells process 0 how far the others
// are, for its progress line. Rounds go on until every stream has ended, so the last round
// holds every process's final record. All MPI calls are made by the main thread alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "searcher/ring/fill_ring.h"

namespace wispmark {

// One process's record in a round, as it was when the round began.
struct PartState {
  uint64_t BytesRead;
  uint64_t Clocks;     // process-clock ticks since its start
  uint64_t DumpBytes;  // its part of the dump, once Done
  int32_t Done;        // 1 once its stream has ended
  int32_t Stop;        // StopReason, once Done
  int32_t Error;
  int32_t StoppedByEarlierPart;  // its stop came from outside (StopReason::EarlierPartStopped), and decides nothing
  // A compressed file's share: the decoded bytes of its own units, and, once Done with a
  // decoder's failure, the format's reason and the decoded byte of the break counted from the
  // start of its units' text; the message names the byte in the whole text (DecodedFailureText).
  uint64_t OwnTextBytes;
  uint64_t FailureByte;
  char FailureReason[96];  // empty: the stop's words are those of Error
};

// The decoder's failure of part `part` in the words Wispmark gives it for the whole text
// ("xz: corrupt data at decoded byte 1,234,567"), its byte counted from the text's start by the
// own text of the parts before it.
void DecodedFailureText(std::span<const PartState> parts, int part, char* text, size_t size);

// The first part in file order whose stream stopped of its own accord (a stop found in its
// bytes, or a signal): it decides the run's outcome, and no part after it is written. The
// number of parts when none did.
[[nodiscard]] int FirstStoppedPart(std::span<const PartState> parts);

// What the rounds have learnt of the other processes: stored by the main thread after each
// round, read (relaxed) by the ring's writer through OtherPartsOf.
struct RoundNews {
  std::atomic<uint64_t> BytesElsewhere;   // read by the other processes
  std::atomic<uint64_t> ClocksElsewhere;  // their process-clock ticks
  std::atomic<bool> EarlierPartStopped;   // a process before this one stopped of its own accord
};

// The ring's view of the other processes: their progress for the progress line (when
// `progress`: process 0 of several), and whether an earlier part has stopped.
[[nodiscard]] OtherParts OtherPartsOf(RoundNews& news, bool progress);

// The main thread's side of the stream: what a round needs from the local stream.
struct LocalStream {
  RoundNews* News;  // what the rounds learn goes there
  // Samples the local record now; sleeps at most `milliseconds`, less when the stream ends.
  PartState (*Sample)(void* context);
  void (*Await)(void* context, int milliseconds);
  void* Context;
};

// Rounds until every stream has ended; returns the last round's records, one per process.
[[nodiscard]] std::vector<PartState> ExchangeUntilAllDone(int rank, int ranks, const LocalStream& local);

}  // namespace wispmark
