// The in-order writer of the fill ring (see fill_ring.h) and the ring steps it shares with the
// team. Internal to the ring: only fill_ring.cpp and fill_writer.cpp include it.
#pragma once

#include "searcher/driver/fill_ring.h"

namespace wispmark {

[[nodiscard]] inline FillSlot& SlotOf(FillRing& ring, int64_t fill) {
  return ring.Slots[fill % ring.Setup.Geometry->SlotCount];
}

[[nodiscard]] inline uint8_t* FillStart(const FillSlot& slot) { return slot.Area - slot.Plan.CarryLength; }

// The first of the fill's slice reads that failed, or nullptr when all of them are complete.
[[nodiscard]] inline const ReadOutcome* FirstFailedRead(const FillSlot& slot, int32_t slicesPerFill) {
  for (int32_t s = 0; s < slicesPerFill; ++s)
    if (!slot.Slices[s].Read.Complete) return &slot.Slices[s].Read;
  return nullptr;
}

// How a failed read stops the stream: no errno means the file ended early, that is it shrank.
[[nodiscard]] inline StreamStop ReadStop(int error) {
  return error == 0 ? StreamStop::FileShrank : StreamStop::ReadFailed;
}

// Called by a thread that completed a fill's reads or a slice's scan: becomes the writer unless
// another thread is, and writes whatever is next in file order and ready.
void AdvanceWriter(FillRing& ring);

// Copies the carry of fill - 1 in front of the read area of `fill` (nothing for fill 0). Fill - 1
// still holds it: its slot is reused only for fill - 1 + SlotCount, which opens after `fill`.
void BringCarry(FillRing& ring, int64_t fill, const FillPlan& plan);

// After the writer has written `fill`: the slot goes on to fill + SlotCount (Free, or Open when
// that fill's plan is known already).
void ReleaseWrittenFill(FillRing& ring, int64_t fill);

// The writer's first act of a stop; wakes every sleeping thread to see it.
void StopStream(FillRing& ring, StreamStop why, int error);

// Finished moves on to `stage`, unless it is there or beyond already, and every thread waiting
// for it wakes.
void MarkFinished(FillRing& ring, uint32_t stage);

// The final, partial fill, once all its slices are read and scanned: its read refused, or its
// lines written in file order.
[[nodiscard]] StreamOutcome WriteFinalFill(FillRing& ring);

}  // namespace wispmark
