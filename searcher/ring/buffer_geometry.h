// Where a run's memory goes, planned from MasterBufferSize before anything is allocated. Pure.
//
// A full fill is the carried line followed by the bytes read behind it. Each fill slot has one
// area: FrontBytes of room for the carry, then the read (half a page in), then BackBytes for the
// look-ahead of a string that holds a line feed. Reads are cut into slices; each slice has a
// dump buffer in each slot, and the writer has one more buffer of its own. Each team thread
// reads and scans its slices in a buffer of its own (ThreadBufferBytes), and an area keeps only
// the bytes of a fill that the writer and the next fill need (fill_ring.h).
//
// Invariants (tested): every carry of a fill that splits fits in FrontBytes; the slices of a
// fill cover its read bytes once, in order; all sums are 64-bit; the areas and buffers together
// stay within 2 x MasterBufferBytes + 64 MiB of resident memory (a front room is touched only
// as far as a carry reaches), and usually far below it: the areas are touched only where edges
// are kept, the dump buffers only as far as lines are dumped.
#pragma once

#include <cstdint>

#include "searcher/ring/text_source.h"

namespace wispmark {

inline constexpr int32_t kPageBytes = 4096;
inline constexpr int kMostFillSlots = 6;  // the ring's slots, the most that any geometry plans

struct BufferGeometry {
  int32_t MasterBufferBytes;
  int32_t SlotCount;  // fills in flight: up to kMostFillSlots for buffers up to 8 MiB (4 at 7 MiB), 2 above
  int32_t FrontBytes;
  int32_t BackBytes;
  int64_t AreaBytes;  // one slot's area: front, fill, back, page-rounded
  int32_t SliceBytes;
  int32_t SlicesPerFill;
  int64_t SliceDumpBytes;   // each slice's dump buffer, in each slot
  int64_t WriterDumpBytes;  // the writer's: lines crossing slices, a slice's rest, the final fill
  // Each team thread's own buffer, which a slice is read into and scanned in: the largest slice,
  // its look-ahead, a page in front for the bytes a look-ahead delivered before it, up to a page
  // of offset that keeps the read congruent to its file offset, and a page behind.
  int64_t ThreadBufferBytes;
  // Per team thread: the bytes that scanned slices may keep for the writer before the handout
  // holds new items back (the ring's WaitingBudget).
  int64_t WaitingBytesPerThread;
  // The writer gives the pages of a fill's area and dump buffers back behind the lines written,
  // in pieces of this many bytes: for fills so large that only two are in flight; 0: never.
  int64_t GiveBackBytes;
  // Where AllocateRun carves them, from the first page boundary of its one block: slot a's read
  // area at AreaOffset + a x AreaBytes, the slices' dump buffers one after another from
  // SliceDumpOffset, then the writer's. TotalBytes adds the page that the alignment may take.
  int64_t AreaOffset;
  int64_t SliceDumpOffset;
  int64_t WriterDumpOffset;
  int64_t TotalBytes;
};

// longestDumpLine: the bytes of the longest dump line the run can write (the longest line a
// regime dumps, in its dump form); the writer's buffer always takes one. sliceBytes 0 picks the
// slice size for the source's order; tests pass a few bytes.
[[nodiscard]] BufferGeometry PlanBufferGeometry(int32_t masterBufferBytes, int64_t longestDumpLine,
                                                int32_t sliceBytes = 0, SourceOrder order = SourceOrder::RandomAccess);

// Read bytes [Begin, End) of slice s of a fill that reads readBytes bytes: slices of SliceBytes,
// the last taking the rest; slices after a large carry may be empty.
struct SliceSpan {
  int32_t Begin;
  int32_t End;
};
[[nodiscard]] SliceSpan SliceOfRead(const BufferGeometry& geometry, int32_t readBytes, int32_t s);

}  // namespace wispmark
