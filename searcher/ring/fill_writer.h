// The dump writer of the fill ring: a fill's lines into Wispmark.txt in file order, one step at a
// time (a fill's head, each of its slices, its tail). It knows nothing of the ring: the ring hands
// it a fill that is completely read and checked, and records the stop that a step returns. It is
// run by one thread at a time (the ring's writer), which alone touches the dump file.
#pragma once

#include <atomic>
#include <cstdint>

#include "searcher/ring/text_source.h"
#include "searcher/scan/scan_records.h"

namespace wispmark {

// A full fill holds exactly MasterBufferBytes bytes and is split; a final fill is whatever the
// file holds behind the last full fill: no split, no progress line, no read timing.
enum class FillKind : uint8_t { Full, Final };

struct FillPlan {
  uint64_t FileOffset;  // of the first byte read; the carried bytes lie before it in the file
  int32_t CarryLength;  // bytes carried in front of the read, from the previous fill
  int32_t ReadBytes;    // to read: MasterBufferBytes - CarryLength for a full fill, the rest for a final one
  int32_t PreRead;      // in-order source: read bytes the previous fill's look-ahead delivered, copied with the carry
  FillKind Kind;
};

// One slice of a fill: written by its reader and scanner (one thread), read by the writer once
// the ring has made them visible to it (the fill's state Read, the slice's ScannedFill).
struct SliceRecord {
  SourceRead Read;
  bool Short;            // the read delivered fewer bytes than asked
  int32_t LastLineFeed;  // offset in the fill; -1: no line ends in this slice
  int32_t ScanFirst;     // the slice's own whole lines: ScanFirst..ScanLast (empty when first > last)
  int32_t ScanLast;
  int32_t ReadableEnd;  // one past the slice's bytes, in the fill
  uint64_t ReadCpuNanoseconds;
  uint64_t ReadStartTicks;
  uint64_t ReadEndTicks;
  ScanEnd End;      // of the scan of the slice's own lines
  DumpBuffer Dump;  // their dump lines
  // The ring's: the last fill whose scan of this slice is complete; -1 at start (fill_ring.h).
  std::atomic<int64_t> ScannedFill;
};

// What the check of a completely read fill found.
enum class FillCheck : uint8_t { Good, ReadFailed, FileShrank, LongLine };

// Set by the fill's last reader; constant while the fill is written.
struct FillResult {
  FillCheck Check;
  int ReadError;          // ReadFailed: the source's error
  int32_t LastLineFeed;   // a Good full fill: its last line feed (the split's)
  int32_t LongLineStart;  // LongLine: where the line too long for the split starts; the lines before it are written
  int32_t ReadableEnd;    // one past the last byte read, the look-ahead of the last slice included
  int32_t FinalEnd;       // a final fill: one past its last byte
  int32_t ReadEndClock;   // process clock when the last slice was read
};

// Why the run stopped before the end of the file.
enum class StopReason : uint8_t { None, ReadFailed, FileShrank, LongLine, OverlongFuzzyLine, WriteFailed, Signal };

struct RingStop {
  StopReason Why;
  int Error;    // the system's error (a read or write), or the signal
  uint64_t At;  // where in the textual file: the dump holds exactly the lines before it
};
inline constexpr RingStop kNoStop{StopReason::None, 0, 0};

// A fill as the writer sees it.
struct FillToWrite {
  const uint8_t* Start;  // the fill's first byte (the carry's)
  const FillPlan* Plan;
  const FillResult* Result;
  const SliceRecord* Slices;
  int32_t SliceCount;
};

// What other processes searching other parts of the file have done, for the progress line:
// stored by the caller's own thread at any time, read (relaxed) by the writer when it prints.
struct ProgressElsewhere {
  std::atomic<uint64_t> Bytes;   // read by them
  std::atomic<uint64_t> Clocks;  // their process-clock ticks
};

// The writer's state: touched by the thread that holds the ring's writer role, and by the main
// thread before and after the team.
struct DumpWriter {
  // Constant after start.
  const ScanInputs* Inputs;
  int DumpFile;
  const std::atomic<int>* Interrupt;  // a signal number once the user asks the run to stop; 0 before
  int32_t StartClock;                 // for the progress lines' rate
  bool PrintProgress;
  const ProgressElsewhere* Elsewhere;  // null when this process reads the whole file
  ScanState* Scan;                     // the writer's own scan state; its Dump is the writer's buffer
  // Progress.
  int32_t Covered;  // first byte of the fill being written that is not yet scanned
  int32_t ProgressLines;
  uint64_t DumpBytes;  // the dump file's length: the ring's DumpStart, then every byte written
  uint64_t ReadCpuNanoseconds;
  uint64_t FirstReadTicks;
  uint64_t LastReadTicks;
};

void StartDumpWriter(DumpWriter& writer);

// The fill's head: a failed read refused, the read timing and progress line of a full fill; a
// fill with a line too long for its split has its lines before that line written, then stops.
[[nodiscard]] RingStop WriteFillHead(DumpWriter& writer, const FillToWrite& fill);
// Slice s: the lines crossing into it, its own lines, and what its buffer could not take.
[[nodiscard]] RingStop WriteFillSlice(DumpWriter& writer, const FillToWrite& fill, int32_t s);
// The lines behind the last slice's: up to the last line feed of a full fill, to the end of a final one.
[[nodiscard]] RingStop WriteFillTail(DumpWriter& writer, const FillToWrite& fill);

}  // namespace wispmark
