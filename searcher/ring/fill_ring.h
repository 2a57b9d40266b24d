// The fill ring: how one OpenMP team streams the fills of the textual file through a few slots,
// reading and scanning each fill in slices, while one thread at a time writes the dump in file
// order. The fills themselves (size, carry, 16-way split, progress lines) are those of a plain
// loop that reads a fill, splits it and scans it; the last one, the final fill, is an ordinary
// fill of kind Final (no split, no progress line, no read timing).
//
// Work. Items are handed out from one counter across all fills (held back while too many bytes
// wait for the writer: see "Handout"): item i is slice
// SliceOfItem(i) of fill i / SlicesPerFill. From a random-access source the fill's last slice
// comes first, because its last line feed gives the carry and so the next fill's plan; from an
// in-order source the slices come in order, and each read waits for its turn (ReadTurn), so that
// one thread reads while the others scan. The thread that takes an item reads the slice into a
// buffer of its own (RingSetup::ThreadBuffers), at an address congruent to the slice's file
// offset modulo a page (a direct read lands there without a copy), and at once scans the slice's
// own whole lines there into the slice's dump buffer, while they are in its core's cache.
//
// The fill is a unit of geometry, not of memory. Its area holds only what the writer and the
// next fill need, which the slice's thread copies there before the slice counts as done:
//   - the lines crossing into the slice (the bytes before its first line feed; in slice 0 behind
//     the carried line) and the look-ahead of a string with a line feed into its own lines;
//   - the bytes behind its own lines: the carry and the look-ahead read behind a full fill (the
//     last slice copies these first, before it plans the next fill, whose opener copies them);
//   - whatever its dump buffer could not take, from the line it stopped at.
// A slice without a line feed of its own is kept whole. The split is decided from the slices'
// line feeds (LineFeedIndex: each slice's first and last, and the nearest around each boundary
// inside it), and the scan marks, in each slice, the dump bytes before every line where a line
// too long for the split may start, so that the writer can stop there without the slice's bytes.
// A large area gives its pages back whenever its slot opens, so that it holds one fill's edges;
// in a geometry of two slots the writer also gives back, in pieces of GiveBackBytes, the area's
// pages and the slices' dump buffers behind the lines it has written.
//
// Roles. Any thread takes items. The planner is the reader of a fill's last slice (or the fill's
// last reader when that slice holds no line feed): it plans the next fill. The last reader is the
// thread whose read takes the fill's ReadsLeft to 0: it checks the fill and hands it to the
// writer. The writer is whichever thread holds WriterBusy: it writes steps in file order and
// alone records the stop. Calls go one way: ring to writer (fill_writer.h), never back.
//
// Slot states. Slot a holds the fills a, a + SlotCount, a + 2 SlotCount, ... Its one word
// `Stamp` says which fill and in what state, plus a flag that the plan of the slot's next fill
// is already known:
//
//   | state            | meaning                              | event            | by          | next state    |
//   |------------------|--------------------------------------|------------------|-------------|---------------|
//   | Free(f)          | f - Slots is written; f not planned  | plan of f stored | planner     | Open(f)       |
//   | Open(f)          | f's slices handed out, read, scanned | last slice done  | last reader | Read(f)       |
//   | Read(f)          | f read and checked; being written    | f written        | writer      | Free(f+Slots) |
//   | Open/Read(f)     | plan of f + Slots stored             | (Planned set)    | planner     | same, Planned |
//   | Read(f), Planned | as Read(f)                           | f written        | writer      | Open(f+Slots) |
//
//   (Slots is SlotCount.)
//
// The thread that makes a state Open (planner or writer) first brings the carry in front of the
// read area and sets the fill's plan, then publishes the stamp with release; a thread that takes
// an item of fill f waits (acquire) until the stamp says Open(f) or Read(f).
//
// A slice is done when it is read, scanned and its edges kept: its thread then stores ScannedFill
// (seq_cst) and counts it in ReadsLeft (acq_rel). So Read(f) says that every slice of f is
// scanned too, which the head of a fill with a line too long for its split relies on; the bytes
// in the area that the writer reads were all copied before the counts that it acquires.
//
// Writer steps. The writer's next step is a number, f x (SlicesPerFill + 1) + step, published in
// NextStep doubled, plus 1 while the step waits for Read(f) alone (AwaitsRead):
//
//   | step       | ready when                                  | writes                                      |
//   |------------|---------------------------------------------|---------------------------------------------|
//   | s (slice)  | slice s's ScannedFill says f, and either    | first, once the stamp says Read(f), the     |
//   | 0 .. S - 1 | the stamp says Read(f), or the slice may be | head (once per fill); then the lines        |
//   |            | written early: its read said More, and each | crossing into s, s's buffer, what it could  |
//   |            | boundary up to its last line feed has its   | not take (nothing behind a cut's break)     |
//   |            | line feed within the split's search         |                                             |
//   | S (tail)   | the stamp says Read(f)                      | the head if not yet, then the tail          |
//
//   (S is SlicesPerFill. The head: a full fill's progress line; before a line too long for the
//   split, the lines from the slice at hand on (kept edges, slices' dump bytes up to their marks)
//   and the stop. After a tail the writer goes on to f + 1's slice 0; after a final fill's, or a
//   stop, the ring ends. A stop that a slice written early returns, other than a signal's or an
//   earlier part's, is held (HeldStop, AwaitsRead) until Read(f), when the fill's progress line
//   is shown and the ring ends with it: the plain loop shows a fill's progress before any of its
//   stops.)
//
// A slice written early holds only lines that any check of the fill writes: where a fill does not
// split, every line that ends before the first boundary whose search fails is written (the line
// holding that boundary starts the long line), and a slice whose lines end before every boundary
// not yet seen to pass holds only such lines. The check of the fill itself is the last reader's,
// as before; the head that acts on it comes at the first step that sees Read(f). When a slice
// cannot be written early the writer publishes AwaitsRead, so that the threads bringing news of
// other slices do not take the writer role for it.
//
// Handout. A thread takes item n (compare-exchange on NextItem) only when
//   n <= WriterNeeds, or WaitingBytes <= WaitingBudget, or the ring has ended;
// else it sleeps on HandoutBell, counted in HandoutWaiters.
//
//   | field          | written by                                   | read by                           |
//   |----------------|----------------------------------------------|-----------------------------------|
//   | WaitingBytes   | + a slice's reader: its dump bytes, what its | item takers (seq_cst)             |
//   |                | buffer could not take, a page for its edges, |                                   |
//   |                | before ScannedFill; - the writer once the    |                                   |
//   |                | slice is written, before it publishes        |                                   |
//   | WriterNeeds    | the writer, with NextStep: the last item its | item takers (seq_cst)             |
//   |                | step needs: the slice's (ItemOfSlice), or    |                                   |
//   |                | the fill's last for a tail or AwaitsRead     |                                   |
//   | HandoutWaiters | a held-back taker, +1 before it looks, -1    | the writer after publishing a     |
//   |                | after it wakes                               | step: rings HandoutBell if > 0    |
//
// Why no team deadlocks, one or two threads included: a taker held back at n has n > WriterNeeds,
// so every item the writer's next step needs is handed out already. Each of those completes: its
// fill is at most the writer's, which is open (its plan was stored before the fill ahead of it was
// read, and its slot's earlier fill is written), and an in-order read waits only for the reads of
// earlier items, which are handed out too. The thread that completes the last of them runs
// AdvanceWriter, and the step is written; the writer then publishes the next step (WriterNeeds
// grows, WaitingBytes falls) and rings for the held-back takers. The waiter counts itself before
// it looks and the writer looks at the count after publishing, all sequentially consistent: either
// the writer rings, or the waiter sees the new step. A team of one never waits at the handout for
// an item it needs, and writes each slice itself after scanning it.
//
// So the bytes that wait for the writer stay within WaitingBudget plus what the items taken before
// the hold-back keep (a slice each per thread), whatever MasterBufferSize is; a fill whose slices
// cannot be written early (a line too long for the split, a break) is let out whole.
//
// Every step first looks for a stop from outside the text (a signal; in a run in parts, an
// earlier part's stop). Any step may return a stop (why, the system's error, where in the file);
// the writer records the first and ends the ring: as the steps go in file order, the first stop
// recorded is the first in the file, and the dump holds exactly the lines before it.
//
// How the text ends. Every read says how the text stands behind its bytes (text_source.h); the
// reader notes it in the slice's record, and the last reader acts on the first slice in file
// order that says other than More:
//
//   | the read says         | the fill                       | the writer                                 |
//   |-----------------------|--------------------------------|--------------------------------------------|
//   | More                  | as planned: a full one splits  | head, slices, tail to the last line feed   |
//   |                       | and plans the next             | (to the end of a planned final fill)       |
//   | Ended                 | Final, its end where it ended  | head, slices, tail to its end (an          |
//   |                       |                                | unterminated last line is a line)          |
//   | Failed or Shrank, in  | Cut: not split, no progress    | slices up to the break's, tail to the last |
//   | the fill's own bytes  | line, plans nothing            | line feed before the break, then the stop  |
//   | Failed or Shrank, in  | full: splits, plans nothing    | head, slices, tail to the last line feed   |
//   | the look-ahead        |                                | before the break, then the stop            |
//
// An end just behind a full fill's own bytes is left to the next fill's first read. The stop of a
// break is ReadFailed (the error, or the source's own words) or FileShrank, at the last line
// feed before the break: the bytes behind it are no line. A random-access fill behind it may be
// open already (its planner read first); the writer never reaches it.
//
// Ring phase: Running until the writer has written the final fill or recorded a stop, then
// Ended (release; every waiter acquires). A thread with no item left sleeps until Ended, so
// that the team leaves its region together and none spins there.
//
// End of the fills: EndFill is the number of fills, the final one included, INT64_MAX until it is
// known: set by the planner that plans the final fill of a random-access source, or by the last
// reader of an in-order fill in which the text ended or broke (release; acquire by the item
// takers). A random-access fill that broke ends the ring through its writer's stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "searcher/ring/buffer_geometry.h"
#include "searcher/ring/fill_writer.h"
#include "searcher/ring/text_source.h"
#include "searcher/scan/scan_records.h"

namespace wispmark {

enum class SlotState : uint64_t { Free = 0, Open = 1, Read = 2 };
inline constexpr uint64_t kPlannedFlag = 4;

[[nodiscard]] constexpr uint64_t Stamp(int64_t fill, SlotState state) {
  return static_cast<uint64_t>(fill) << 3 | static_cast<uint64_t>(state);
}
[[nodiscard]] constexpr int64_t StampFill(uint64_t stamp) { return static_cast<int64_t>(stamp >> 3); }
[[nodiscard]] constexpr SlotState StampState(uint64_t stamp) { return static_cast<SlotState>(stamp & 3); }

struct FillSlot {
  std::atomic<uint64_t> Stamp;  // see the slot table
  // Any thread: bumped with a notify when the slot opens, a read turn comes to it, or the ring ends.
  std::atomic<uint32_t> Wakeups;
  uint8_t* Area;        // constant after start: start of the read in the fill's area; the carry sits in front of it
  SliceRecord* Slices;  // constant after start: SlicesPerFill records
  FillPlan Plan;        // the opener's, before Open; the last reader makes it Final where the text ended, before Read
  bool OpenedFull;      // the opener's, before Open: the plan's Kind was Full (the writer reads it before Read)
  FillPlan NextPlan;    // the planner's, before the Planned flag (acq_rel); the writer's after seeing it (acquire)
  // The readers' of one fill: a delivered read counted (acq_rel), the one reaching 0 is the last reader.
  std::atomic<int32_t> ReadsLeft;
  // In-order source: set by the reader whose read said the text ended or broke inside the fill;
  // read by the later readers of the fill, each after the read turn (acquire), who then read
  // nothing. Cleared by the opener.
  bool TextEnded;
  FillResult Result;  // the opener clears it; the last reader's, before Read; the writer's after it
  // The opener's: how far the slot's pages are touched in front of and behind Area.
  int32_t TouchedFront;
  int32_t TouchedRead;
  // A full fill's readers', each for the boundaries k (1..15) inside its slice's own bytes,
  // before ReadsLeft (acq_rel); the last reader's after it: which slice holds the boundary, and
  // the nearest line feeds in that slice at or after it and before it (-1: none there).
  int32_t BoundarySlice[PortionCount];
  int32_t BoundaryNext[PortionCount];
  int32_t BoundaryPrevious[PortionCount];
};

// Everything the ring needs, fixed before it starts; constant while it runs.
struct RingSetup {
  const BufferGeometry* Geometry;
  const ScanInputs* Inputs;
  TextSource Source;
  int DumpFile;  // written by the writer alone, with write(2)
  // The dump file's length before the ring's first line (0: a new dump): a failed write cuts
  // the file back to it plus the whole lines the ring wrote, whatever came before them.
  uint64_t DumpStart;
  const std::atomic<int>* Interrupt;  // a signal number once the user asks the run to stop; 0 before
  int32_t StartClock;                 // for the progress lines' rate
  bool PrintProgress;
  OtherParts Parts;                // the other parts of a run in parts; kNoOtherParts
  int32_t Threads;                 // the team
  uint8_t* Areas[kMostFillSlots];  // SlotCount read areas, each with the geometry's front and back rooms around it
  SliceRecord* Slices;             // SlotCount x SlicesPerFill
  ScanState* ScanStates;           // Threads + 1: the last is the writer's
  // Threads x Geometry->ThreadBufferBytes, page-aligned: thread t reads and scans its slices in
  // the t-th buffer, which no other thread touches.
  uint8_t* ThreadBuffers;
  DumpBuffer WriterDump;
  // The handout holds new items back while the bytes that scanned slices keep for the writer
  // exceed this (0: hold back everything the writer does not need next).
  int64_t WaitingBudget;
};

enum class RingPhase : uint32_t { Running, Ended };

// More than the readers that can wait for their turn at once in a usual team; more only share bells.
inline constexpr int kTurnBells = 64;

struct RingOutcome {
  RingStop Stop;       // StopReason::None when every fill is written
  uint64_t BytesRead;  // of the textual file: its size, for a source that ended
};

struct FillRing {
  RingSetup Setup;  // constant after start
  FillSlot Slots[kMostFillSlots];
  std::atomic<int64_t> NextItem;  // any thread, relaxed: the item handout (see "Handout")
  // Added by a slice's reader before its ScannedFill, taken off by the writer once the slice is
  // written (seq_cst): the bytes that scanned slices keep for the writer.
  std::atomic<int64_t> WaitingBytes;
  std::atomic<int64_t> WriterNeeds;     // the writer's, seq_cst: the last item its next step needs
  std::atomic<int32_t> HandoutWaiters;  // threads held back at the handout (seq_cst)
  std::atomic<uint32_t> HandoutBell;    // bumped by the writer when it publishes a step and some are held back
  std::atomic<int64_t>
      ReadTurn;  // in-order source: the item whose read is next (release by its reader, acquire by the next)
  // In-order source: any thread bumps bell k with a notify when the read turn comes to an item
  // that is k modulo kTurnBells, or the ring ends; a reader waiting for its turn sleeps on its bell.
  std::atomic<uint32_t> TurnBells[kTurnBells];
  std::atomic<int64_t> EndFill;   // see "End of the fills"
  std::atomic<bool> WriterBusy;   // the writer role; see AdvanceWriter for why it is sequentially consistent
  std::atomic<int64_t> NextStep;  // the writer's, seq_cst: its next step, for the threads that bring news
  std::atomic<RingPhase> Phase;   // the writer raises it to Ended (release), after Outcome
  RingOutcome Outcome;            // the writer's; the main thread reads it after the team

  // The writer's alone (whoever holds WriterBusy; the main thread before and after the team).
  int64_t WritingFill;
  int32_t WritingSlice;  // next slice of WritingFill to write; SlicesPerFill: its tail
  bool HeadWritten;      // WritingFill's head is written (it is completely read)
  int32_t NextBoundary;  // of WritingFill: the split's first boundary (1..15) not yet seen to find its line feed
  // Of WritingFill, with the geometry's GiveBackBytes: the addresses up to which its area's pages
  // and its slices' dump buffers are given back (0: none yet).
  uintptr_t AreaGivenBack;
  uintptr_t DumpGivenBack;
  // A stop that a slice written early returned, held until WritingFill is completely read, so
  // that a full fill's progress line comes before it as in the plain loop; kNoStop.
  RingStop HeldStop;
  DumpWriter Writer;
};

// The item order within a fill: from a random-access source the last slice first, for the carry.
[[nodiscard]] inline int32_t SliceOfItem(int32_t slicesPerFill, int64_t item, SourceOrder order) {
  const auto k = static_cast<int32_t>(item % slicesPerFill);
  if (order == SourceOrder::InOrder) return k;
  return k == 0 ? slicesPerFill - 1 : k - 1;
}

// The inverse: the item, within its fill, that reads slice s.
[[nodiscard]] inline int32_t ItemOfSlice(int32_t slicesPerFill, int32_t s, SourceOrder order) {
  if (order == SourceOrder::InOrder) return s;
  return s == slicesPerFill - 1 ? 0 : s + 1;
}

// Main thread: runs the whole file through the ring, the final fill included. The dump then
// holds exactly the lines before the stop, or all.
[[nodiscard]] RingOutcome RunStream(FillRing& ring, const RingSetup& setup);

// The read time of the report: processor time in the reads of full fills, in clock ticks, and
// the time-stamp ticks from the start of the first read to the end of the last.
[[nodiscard]] int32_t ReadClockTicks(const FillRing& ring);
[[nodiscard]] uint64_t ReadSpanTicks(const FillRing& ring);

}  // namespace wispmark
