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

// Stored into a process's interrupt word when an earlier part has stopped: the ring then
// stops as for a signal, and the outcome's Error tells the two apart. No signal is 0 or negative.
inline constexpr int kStoppedByEarlierPart = -1;

// One process's record in a round, as it was when the round began.
struct PartState {
  uint64_t BytesRead;
  uint64_t Clocks;     // process-clock ticks since its start
  uint64_t DumpBytes;  // its part of the dump, once Done
  int32_t Done;        // 1 once its stream has ended
  int32_t Stop;        // StopReason, once Done
  int32_t Error;
  int32_t StoppedByEarlierPart;  // its stop came from outside, and decides nothing
};

// The first part in file order whose stream stopped of its own accord (a stop found in its
// bytes, or a signal): it decides the run's outcome, and no part after it is written. The
// number of parts when none did.
[[nodiscard]] int FirstStoppedPart(std::span<const PartState> parts);

// The main thread's side of the stream: what a round needs from the local stream.
struct LocalStream {
  std::atomic<int>* Interrupt;   // the ring's: stored into when an earlier part stopped
  ProgressElsewhere* Elsewhere;  // process 0's progress line, or null
  // Samples the local record now; sleeps at most `milliseconds`, less when the stream ends.
  PartState (*Sample)(void* context);
  void (*Await)(void* context, int milliseconds);
  void* Context;
};

// Rounds until every stream has ended; returns the last round's records, one per process.
[[nodiscard]] std::vector<PartState> ExchangeUntilAllDone(int rank, int ranks, const LocalStream& local);

}  // namespace wispmark
