// The dump writer of the fill ring: a fill's lines into Wispmark.txt in file order, one step at a
// time (a fill's head, each of its slices, its tail). It knows nothing of the ring: the ring hands
// it a fill that is completely read and checked, and records the stop that a step returns. It is
// run by one thread at a time (the ring's writer), which alone touches the dump file.
#pragma once

#include <atomic>
#include <cstdint>

#include "searcher/ring/portion_split.h"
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

// One slice of a fill. Written by its reader, who is also its scanner (one thread), before the
// fill's ReadsLeft reaches 0 (the reading fields) or before its ScannedFill says this fill (the
// scan's); read by the fill's last reader after ReadsLeft (acq_rel) and by the writer after the
// stamp says Read or ScannedFill says the fill (fill_ring.h).
struct SliceRecord {
  SourceRead Read;       // reader: as the source returned it; no read (nothing to read, or after the end): 0, More
  TextEnd Ends;          // reader: how the text ends inside this slice's bytes or look-ahead; More: it does not
  int32_t ReadEnd;       // reader: one past the last byte the read delivered, in the fill, look-ahead included
  int32_t LastLineFeed;  // reader: offset in the fill; -1: no line ends in this slice's own bytes
  int32_t ScanFirst;     // reader: the slice's own whole lines: ScanFirst..ScanLast (empty when first > last)
  int32_t ScanLast;
  int32_t FirstLineFeed;        // reader: offset in the fill; -1: no line ends in this slice's own bytes
  int32_t ReadableEnd;          // reader: one past the slice's own bytes, in the fill
  uint64_t ReadCpuNanoseconds;  // reader; the writer sums them
  uint64_t ReadStartTicks;      // reader; the writer takes the earliest and the latest
  uint64_t ReadEndTicks;
  ScanEnd End;      // scanner: of the scan of the slice's own lines; the writer acts on its stop
  DumpBuffer Dump;  // scanner: their dump lines; the writer writes them (the memory is the geometry's)
  // Scanner: where a line too long for the fill's split may start inside the slice's own lines
  // (behind the last line feed before a boundary), and how much of Dump the lines before it took,
  // so that the writer can stop there without the slice's bytes.
  int32_t MarkCount;
  int32_t MarkAt[PortionCount];
  int64_t MarkUsed[PortionCount];
  int64_t WaitingBytes;  // scanner: what the slice keeps for the writer, counted in the ring's WaitingBytes
  // The ring's: the last fill whose scan of this slice is complete; -1 at start (fill_ring.h).
  std::atomic<int64_t> ScannedFill;
};

// What the check of a completely read fill found.
enum class FillCheck : uint8_t {
  Good,      // a full fill that splits, or a final fill
  LongLine,  // a full fill with a line too long for its split
  Cut,       // the text broke inside the fill's own bytes: written up to the break's last line feed, not split
};

// Why the run stopped before the end of the file.
enum class StopReason : uint8_t {
  None,
  ReadFailed,  // the source failed: a read's error, a decoder's damaged unit or cut file
  FileShrank,  // the file ended before its promised size, or lost bytes while it was decoded
  LongLine,
  OverlongFuzzyLine,
  WriteFailed,
  Signal,
  EarlierPartStopped,  // a run in parts: a part before this one in the file stopped, so this one's lines come after it
};

struct RingStop {
  StopReason Why;
  int Error;                     // the system's error (a read or write), or the signal
  uint64_t At;                   // where in the textual file: the dump holds exactly the lines before it
  const char* Reason = nullptr;  // ReadFailed: the source's own words, where Error is 0 (SourceRead::Reason)
};
inline constexpr RingStop kNoStop{StopReason::None, 0, 0};

// Cleared by the opener; written by the fill's last reader before the stamp says Read; constant
// while the fill is written, read by the writer after it saw Read (fill_ring.h).
struct FillResult {
  FillCheck Check;
  // How the text broke in the fill or in its look-ahead (ReadFailed or FileShrank, At 0: the
  // writer's tail returns it at WriteEnd); None. After that stop no later fill is written.
  RingStop Break;
  int32_t LongLineStart;  // LongLine: where the line too long for the split starts; the lines before it are written
  int32_t WriteEnd;       // one past the last byte written: a good full fill's last line feed, a final fill's
                          // end, or after a break the last line feed before it (0: none)
  int32_t WrittenSlices;  // the slices whose lines are written: all, or those up to a cut's break
  int32_t ReadableEnd;    // one past the last byte read, the look-ahead of the last slice included
  int32_t ReadEndClock;   // process clock when the last slice was read
};

// A fill as the writer sees it.
struct FillToWrite {
  const uint8_t* Start;  // the fill's first byte (the carry's)
  // Before the fill is completely read the writer reads only its FileOffset and CarryLength.
  const FillPlan* Plan;
  const FillResult* Result;  // null before the fill is completely read and checked
  const SliceRecord* Slices;
  int32_t SliceCount;
};

// The rest of a run that searches the text in parts, of which this ring reads one (the other
// processes of Wispmark-mpi): what the ring asks of it. Either function may be null. Both are
// called by the ring's writer alone, at any step; the context is theirs.
struct OtherParts {
  void* Context;
  // The bytes read and the process-clock ticks spent by the other parts so far, for the progress line.
  void (*Progress)(void* context, uint64_t* bytes, uint64_t* clocks);
  // Whether a part before this one in the file has stopped: then this part stops at its next step.
  bool (*EarlierPartStopped)(void* context);
};
inline constexpr OtherParts kNoOtherParts{nullptr, nullptr, nullptr};

// The writer's state: touched by the thread that holds the ring's writer role, and by the main
// thread before and after the team.
struct DumpWriter {
  // Constant after start.
  const ScanInputs* Inputs;
  int DumpFile;
  const std::atomic<int>* Interrupt;  // a signal number once the user asks the run to stop; 0 before
  int32_t StartClock;                 // for the progress lines' rate
  bool PrintProgress;
  OtherParts Parts;  // kNoOtherParts when this process reads the whole file
  ScanState* Scan;   // the writer's own scan state; its Dump is the writer's buffer
  // Progress.
  int32_t Covered;  // first byte of the fill being written that is not yet scanned
  int32_t ProgressLines;
  uint64_t DumpBytes;  // the dump file's length: the ring's DumpStart, then every byte written
  uint64_t ReadCpuNanoseconds;
  uint64_t FirstReadTicks;
  uint64_t LastReadTicks;
};

void StartDumpWriter(DumpWriter& writer);
// Before the first step of each fill.
void StartFillWrite(DumpWriter& writer);

// Each step first looks for a stop from outside the text: a signal, or an earlier part's stop.
//
// The fill's head, once it is completely read (Result set), before the step of slice firstSlice
// (or of its tail: SliceCount); the slices before it are written, and every line they hold lies
// before a line too long for the split. The read timing and progress line of a full fill; a fill
// with a line too long for its split has its lines before that line written, then stops.
[[nodiscard]] RingStop WriteFillHead(DumpWriter& writer, const FillToWrite& fill, int32_t firstSlice);
// The head's read timing and progress line alone, for a fill completely read (Result set) whose
// written slices stopped before it was: a full fill shows its progress line before any of its stops.
void ShowFillProgress(DumpWriter& writer, const FillToWrite& fill);
// Slice s: the lines crossing into it, its own lines, and what its buffer could not take;
// nothing for a slice behind a cut's break. Before the fill is completely read (Result null),
// only a slice whose read said More and whose lines all come before a line too long for the split.
[[nodiscard]] RingStop WriteFillSlice(DumpWriter& writer, const FillToWrite& fill, int32_t s);
// The lines behind the last slice's, up to WriteEnd; then the break's stop, if the text broke.
[[nodiscard]] RingStop WriteFillTail(DumpWriter& writer, const FillToWrite& fill);

}  // namespace wispmark
