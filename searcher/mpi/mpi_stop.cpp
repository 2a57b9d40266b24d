/*
 * Runs the rounds in which processes swap their stream records, and draws conclusions from them.
 * Each round samples the local stream, gathers all records, and stores the news in relaxed atomics
 * that the ring polls through the callbacks given to it. The final records then decide which
 * part's stop counts and where a decoding failure lies in the whole text.
 */
#include "searcher/mpi/mpi_stop.h"

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/grouped_decimal.h"

namespace wispmark {

namespace {

// Often enough that a stop reaches the later parts before they have read much more, and that
// the progress line is at most this far behind; rarely enough to cost nothing measurable.
constexpr int kRoundMilliseconds = 20;
// How often a pending round is tested while it runs.
constexpr auto kTestPause = std::chrono::microseconds(500);

void ProgressOfOthers(void* context, uint64_t* bytes, uint64_t* clocks) {
  const RoundNews& news = *static_cast<const RoundNews*>(context);
  *bytes = news.BytesElsewhere.load(std::memory_order_relaxed);
  *clocks = news.ClocksElsewhere.load(std::memory_order_relaxed);
}

bool EarlierPartHasStopped(void* context) {
  return static_cast<const RoundNews*>(context)->EarlierPartStopped.load(std::memory_order_relaxed);
}

}  // namespace

OtherParts OtherPartsOf(RoundNews& news, bool progress) {
  // Without progress the callback is null, while the stop check is handed over in either case.
  return OtherParts{&news, progress ? ProgressOfOthers : nullptr, EarlierPartHasStopped};
}

// Parts that ended only because an earlier one stopped are skipped, so the result is the cause and
// not its effect. With no stop the result is the part count, which is above every rank.
int FirstStoppedPart(std::span<const PartState> parts) {
  for (size_t r = 0; r < parts.size(); ++r) {
    const PartState& part = parts[r];
    if (part.Done && part.Stop != static_cast<int32_t>(StopReason::None) && !part.StoppedByEarlierPart)
      return static_cast<int>(r);
  }
  return static_cast<int>(parts.size());
}

void DecodedFailureText(std::span<const PartState> parts, int part, char* text, size_t size) {
  uint64_t at = parts[static_cast<size_t>(part)].FailureByte;
  // With own texts of 1,000 and 500 bytes before it, part 2's failure at byte 20 is reported at
  // 1,520. The earlier parts' counts must be final for this to hold.
  for (int r = 0; r < part; ++r) at += parts[static_cast<size_t>(r)].OwnTextBytes;
  common::GroupedDecimalBuffer digits;
  std::snprintf(text, size, "%.*s at decoded byte %s", static_cast<int>(sizeof parts[0].FailureReason),
                parts[static_cast<size_t>(part)].FailureReason, common::GroupedDecimal(at, digits));
}

std::vector<PartState> ExchangeUntilAllDone(int rank, int ranks, const LocalStream& local) {
  std::vector<PartState> parts(static_cast<size_t>(ranks));
  for (bool first = true;; first = false) {
    if (!first) local.Await(local.Context, kRoundMilliseconds);
    // The gather sends straight from this record, so it must stay alive and unchanged until the
    // request completes.
    PartState mine = local.Sample(local.Context);
    MPI_Request request;
    MPI_Iallgather(&mine, sizeof mine, MPI_BYTE, parts.data(), sizeof mine, MPI_BYTE, MPI_COMM_WORLD, &request);
    // Sleeping between tests leaves the core to the scanning threads while slower processes have
    // yet to join.
    for (int complete = 0;;) {
      MPI_Test(&request, &complete, MPI_STATUS_IGNORE);
      if (complete) break;
      std::this_thread::sleep_for(kTestPause);
    }

    const int stopped = FirstStoppedPart(parts);
    // A stream that had already ended when sampled has no use for the news.
    if (stopped < rank && !mine.Done) local.News->EarlierPartStopped.store(true, std::memory_order_relaxed);
    bool allDone = true;
    uint64_t bytes = 0, clocks = 0;
    for (int r = 0; r < ranks; ++r) {
      allDone = allDone && parts[static_cast<size_t>(r)].Done;
      if (r == rank) continue;
      bytes += parts[static_cast<size_t>(r)].BytesRead;
      clocks += parts[static_cast<size_t>(r)].Clocks;
    }
    local.News->BytesElsewhere.store(bytes, std::memory_order_relaxed);
    local.News->ClocksElsewhere.store(clocks, std::memory_order_relaxed);
    // Every process sees the same gathered records, so all leave after the same round and none
    // waits alone in another gather.
    if (allDone) return parts;
  }
}

}  // namespace wispmark
