// The fill ring: how one OpenMP team streams the full fills of the textual file through a few
// slots, reading and scanning each fill in slices, while one thread at a time writes the dump in
// file order. The fills themselves (size, carry, 16-way split, progress lines) are those of a
// plain loop that reads a fill, splits it and scans it.
//
// Work. Items are handed out from one counter across all fills: item i is slice
// SliceOfItem(i) of fill i / SlicesPerFill, the fill's last slice first, because its last line
// feed gives the carry and so the next fill's plan. The thread that takes an item reads the slice
// and at once scans the whole lines inside it into the slice's dump buffer, while they are in
// its cache. Lines that cross from one slice into the next, and whatever a full slice buffer
// could not take, are scanned by the writer.
//
// Slot states. Slot a holds the fills a, a + SlotCount, a + 2 SlotCount, ... Its one word
// `Stamp` says which fill and in what state, plus a flag that the plan of the slot's next fill
// is already known:
//
//   | state     | meaning                                      | event              | by          | next state        |
//   |-----------|----------------------------------------------|--------------------|-------------|-------------------|
//   | Free(f)   | fill f - SlotCount is written; f not planned | plan of f stored   | planner     | Open(f)           |
//   | Open(f)   | f's slices are handed out, read, scanned     | last slice read    | last reader | Read(f)           |
//   | Read(f)   | all of f read and checked; being written     | f written          | writer      | Free(f+SlotCount) |
//   | any of f  | plan of f + SlotCount stored                 | (flag Planned set) | planner     | same, Planned     |
//   | Read(f), Planned | as Read(f)                            | f written          | writer      | Open(f+SlotCount) |
//
// The thread that makes a state Open (planner or writer) first brings the carry in front of
// the read area and sets the fill's plan, then publishes the stamp with release; a thread that
// takes an item of fill f waits (acquire) until the stamp says Open(f) or Read(f).
//
// Writing. The writer is whichever thread holds WriterBusy. It takes the fills in file order,
// and within a fill the slices in order: for a fill in state Read it prints the progress line
// and refuses a fill that failed its read or its split; then for each slice whose scan is
// complete (the slice's ScannedFill says so, release by the scanner, acquire by the writer) it
// scans and writes the lines that cross into the slice, writes the slice's buffer, and scans and
// writes what the buffer could not take. It alone touches the dump file, and it alone sets Stop:
// every stop (a failed read, a line too long for the split, a 127-byte fuzzy line, a failed
// write, a signal) is found in file order, so the dump ends with exactly the lines before it.
//
// The final, partial fill. Once every full fill is written, the team reads and scans the final
// fill's slices too (no progress line, no read timing, no split), and the thread that completes
// its last slice writes it in order, from the slices' buffers, as the writer writes a full fill.
// A file of one slice or less is done on the calling thread, without a team.
#pragma once

#include <atomic>
#include <cstdint>

#include "searcher/driver/buffer_geometry.h"
#include "searcher/scan/scan_records.h"

namespace wispmark {

// The bytes of the textual file at fileOffset; Error is errno when a read failed, 0 when the file
// ended before `length` bytes (it shrank).
struct ReadOutcome {
  bool Complete;
  int Error;
};
using ReadFunction = ReadOutcome (*)(void* context, uint8_t* destination, uint64_t length, uint64_t fileOffset);

struct FillPlan {
  uint64_t FileOffset;  // of the first byte read
  int32_t CarryLength;  // bytes carried in front of the read, from the previous fill
  int32_t ReadBytes;    // MasterBufferBytes - CarryLength for a full fill
};

struct SliceRecord {
  // Written by the slice's reader. Its scanner is the same thread; the writer reads them after
  // acquiring the Read state (the readers' count falls with acq_rel).
  ReadOutcome Read;
  int32_t LastLineFeed;  // offset in the fill; -1: no line ends in this slice
  int32_t ScanFirst;     // the slice's own whole lines: ScanFirst..ScanLast (empty when first > last)
  int32_t ScanLast;
  int32_t ReadableEnd;  // one past the slice's bytes, in the fill
  uint64_t ReadCpuNanoseconds;
  uint64_t ReadStartTicks;
  uint64_t ReadEndTicks;
  // Written by the scanner before it releases ScannedFill; the writer reads them after acquiring it.
  ScanEnd End;
  DumpBuffer Dump;
  std::atomic<int64_t> ScannedFill;  // the last fill whose scan of this slice is complete; -1 at start
};

enum class SlotState : uint64_t { Free = 0, Open = 1, Read = 2 };
inline constexpr uint64_t kPlannedFlag = 4;

[[nodiscard]] constexpr uint64_t Stamp(int64_t fill, SlotState state) {
  return static_cast<uint64_t>(fill) << 3 | static_cast<uint64_t>(state);
}
[[nodiscard]] constexpr int64_t StampFill(uint64_t stamp) { return static_cast<int64_t>(stamp >> 3); }
[[nodiscard]] constexpr SlotState StampState(uint64_t stamp) { return static_cast<SlotState>(stamp & 3); }

// What the check of a completely read fill found.
enum class FillCheck : uint8_t { Good, ReadFailed, LongLine };

struct FillSlot {
  std::atomic<uint64_t> Stamp;
  std::atomic<uint32_t> Wakeups;  // bumped with a notify when the slot opens or the stream ends or stops
  uint8_t* Area;                  // page-aligned start of the read; the carry sits in front of it
  SliceRecord* Slices;            // SlicesPerFill records
  // The fill the slot holds: set by its opener before the stamp says Open.
  FillPlan Plan;
  std::atomic<int32_t> ReadsLeft;
  // The next fill's plan: set by its planner before the Planned flag or the opening.
  FillPlan NextPlan;
  // Set by the fill's last reader before the stamp says Read.
  FillCheck Check;
  int ReadError;
  int32_t LastLineFeed;  // the fill's last line feed (the split's), when Check is Good
  int32_t ReadableEnd;   // one past the last byte read, the look-ahead of the last slice included
  int32_t ReadEndClock;  // process clock when the last slice was read
};

// Why the stream stopped before its end; the caller refuses accordingly.
enum class StreamStop : int32_t { None, ReadFailed, FileShrank, LongLine, OverlongFuzzyLine, WriteFailed, Signal };

struct StreamOutcome {
  StreamStop Stop;
  int Error;  // errno of a failed read or write
};

// What other processes searching other parts of the file have done, for the progress line:
// stored by the caller's own thread at any time, read (relaxed) by the writer when it prints.
struct ProgressElsewhere {
  std::atomic<uint64_t> Bytes;   // read by them
  std::atomic<uint64_t> Clocks;  // their process-clock ticks
};

// Everything the ring needs, fixed before it starts.
struct RingSetup {
  const BufferGeometry* Geometry;
  const ScanInputs* Inputs;
  uint64_t FileSize;
  ReadFunction Read;
  void* ReadContext;
  int DumpFile;                       // written by the writer alone, with write(2)
  const std::atomic<int>* Interrupt;  // a signal number once the user asks the run to stop; 0 before
  int32_t StartClock;                 // for the progress lines' rate
  bool PrintProgress;
  const ProgressElsewhere* Elsewhere;  // null when this process reads the whole file
  int32_t Threads;                     // the team
  uint8_t* Areas[3];                   // SlotCount page-aligned read areas
  SliceRecord* Slices;                 // SlotCount x SlicesPerFill
  ScanState* ScanStates;               // Threads + 1: the last is the writer's
  DumpBuffer WriterDump;
};

struct FillRing {
  RingSetup Setup;
  FillSlot Slots[3];
  std::atomic<int64_t> NextItem;
  // The number of full fills, INT64_MAX until the planner of the last one knows it. FinalPlan and
  // EndsOnLongLine are written before EndFill is released.
  std::atomic<int64_t> EndFill;
  FillPlan FinalPlan;
  bool EndsOnLongLine;  // the last full fill cannot be split: its carry does not fit in front
  std::atomic<bool> WriterBusy;
  std::atomic<int64_t> NextStep;  // the writer's next step, published by it for the others (fill_writer.cpp)
  std::atomic<StreamStop> Stop;   // set by the writer alone
  // Stages, only ever raised: 1 once every full fill is written or the stream stopped; 2 once
  // the final fill's slot is ready for its slices (thread 0 prepares it); 3 once the stream's
  // outcome is known. The team waits on it, so that its threads leave the region together and
  // none spins there.
  std::atomic<uint32_t> Finished;
  StreamOutcome Outcome;  // written before Finished = 3
  // The final fill's slices: the next to take, and how many are not yet scanned; the thread that
  // takes the count to 0 writes the final fill (acq_rel: it then sees every slice's record).
  std::atomic<int32_t> FinalNext;
  std::atomic<int32_t> FinalLeft;
  int StopError;  // with Stop

  // The writer's alone (whoever holds WriterBusy; the main thread after the team).
  int64_t WrittenFills;
  int32_t WritingSlice;  // next slice of fill WrittenFills to write; -1: its head is not done
  int32_t Covered;       // first byte of that fill not yet scanned
  int32_t ProgressLines;
  uint64_t ReadCpuNanoseconds;
  uint64_t FirstReadTicks;
  uint64_t LastReadTicks;
  uint64_t DumpBytes;  // written so far
};

// The item order within a fill: the last slice first, for the carry.
[[nodiscard]] inline int32_t SliceOfItem(int32_t slicesPerFill, int64_t item) {
  const auto k = static_cast<int32_t>(item % slicesPerFill);
  return k == 0 ? slicesPerFill - 1 : k - 1;
}

// Runs the whole stream: every full fill through the team, then the final partial fill. Returns
// how it ended; the dump then holds exactly the lines before the stop, or all.
[[nodiscard]] StreamOutcome RunStream(FillRing& ring, const RingSetup& setup);

// The read time of the report: processor time in the reads of full fills, in clock ticks, and
// the time-stamp ticks from the start of the first read to the end of the last.
[[nodiscard]] int32_t ReadClockTicks(const FillRing& ring);
[[nodiscard]] uint64_t ReadSpanTicks(const FillRing& ring);

}  // namespace wispmark
