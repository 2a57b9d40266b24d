// The streaming of the full fills by one OpenMP team that lives for the whole file. The fills
// are the same as with one pass per fill; what changes is who does what when:
//
// - Every fill is read in slices, and the thread that reads a slice scans the whole lines that
//   lie inside it at once, while the bytes are in its cache. A line that crosses from one slice
//   into the next is scanned by the writer below.
// - The last slice of a fill is handed out first: its last line feed gives the carry, and so the
//   next fill's plan, long before the fill's other slices are done.
// - Fills pass through three slots. A fill opens when it is planned and its slot's previous fill
//   has been written; its slices are handed out from one counter that runs across all fills, so
//   a thread that finishes a fill's last slice goes straight on to the next fill.
// - The writer takes the completed fills in file order: the progress line, the 16-way split
//   (which refuses a line too long for the Master-Buffer, as before), the crossing lines and the
//   slices' dump lines. Only one thread at a time is the writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "searcher/driver/search_run.h"

struct FillPlan {
  uint64_t FileOffset;  // of the first byte read
  int32_t CarryLength;  // bytes carried in front of the read, from the previous fill
  int32_t ReadBytes;    // MasterBufferBytes - CarryLength for a full fill
};

// Where the whole lines of one slice lie (offsets in the fill), written by the thread that reads it.
struct SliceLines {
  int32_t InteriorFirst;  // the first byte behind the slice's first line feed; 0 for slice 0
  int32_t LastLineFeed;   // -1: the slice holds no line feed, so no line ends in it
  ScanStop Stop;
  uint32_t ReadMicroseconds;  // how long the slice's read took
  uint64_t ReadTicks;
};

struct FillSlot {
  // The fill the slot holds; set when it opens, read-only until it is written.
  FillPlan Plan;
  int32_t ReadEndClock;  // process clock when the fill's last slice was read
  SliceLines* Slices;    // SlicesPerFill records
  std::atomic<int32_t> ReadsLeft;
  std::atomic<int32_t> ScansLeft;
  std::atomic<bool> ShortRead;

  FillPlan NextPlan;                // the plan of the fill that uses the slot next
  std::atomic<int32_t> OpenVotes;   // that fill opens when both its plan and the slot are ready
  std::atomic<int64_t> OpenedFill;  // -1 before the first
  std::atomic<int64_t> CompletedFill;
  std::atomic<int32_t> Signal;  // bumped when the slot opens or the stream stops, for sleeping threads
};

// Why the stream stopped before its end; the main thread refuses accordingly after the team.
enum class StreamStop : int32_t { None, ShortRead, LongLine, OverlongFuzzyLine, WriteFailure };

struct FillPipeline {
  SearchRun* Run;
  FillSlot Slots[FillSlotCount];
  std::atomic<int64_t> NextItem;  // item i: fill i / SlicesPerFill, the slices in the order above
  std::atomic<int64_t> EndFill;   // the number of full fills; INT64_MAX while unknown
  bool EndsOnLongLine;            // with EndFill: its last full fill cannot be split
  FillPlan FinalPlan;             // with EndFill: the final, partial fill
  std::atomic<int64_t> WrittenFills;
  std::atomic<bool> WriterBusy;
  std::atomic<StreamStop> Stop;
  // The writer's alone.
  int32_t ProgressLines;
  uint32_t FreadClocks;  // wraps like the 32-bit clock it sums
  uint64_t RdtscIoTicks;
};

[[nodiscard]] inline FillSlot& SlotOf(FillPipeline& pipeline, int64_t fill) {
  return pipeline.Slots[fill % FillSlotCount];
}

[[nodiscard]] inline uint8_t* FillStart(const SearchRun& run, const FillSlot& slot, int64_t fill) {
  return run.ReadArea[fill % FillSlotCount] - slot.Plan.CarryLength;
}

[[nodiscard]] inline DumpBuffer& SliceDump(const SearchRun& run, int64_t fill, int32_t slice) {
  return run.SliceDumps[(fill % FillSlotCount) * run.SlicesPerFill + slice];
}

// Plans fill 0 (or, for a file shorter than one fill, only the final fill) before the team starts.
void StartFillPipeline(FillPipeline& pipeline, SearchRun& run);

// What every thread of the team runs until the full fills are done or the stream stops.
void RunFillPipelineThread(FillPipeline& pipeline, ScanState& state);

// Copies the carry of fill - 1 in front of the read area of `fill` (nothing for fill 0). The
// previous fill holds it until `fill` opens: its slot is reused only after that.
void BringCarry(const FillPipeline& pipeline, int64_t fill, int32_t carryLength);

// One more vote for `fill` to open: from its plan, or from the writing of its slot's previous fill.
void VoteToOpen(FillPipeline& pipeline, int64_t fill);

// The first stop wins; every sleeping thread wakes to see it.
void StopStream(FillPipeline& pipeline, StreamStop why);

// Called by the thread that completed a fill: becomes the writer unless another thread is, and
// writes every completed fill in file order.
void WriteCompletedFills(FillPipeline& pipeline);
