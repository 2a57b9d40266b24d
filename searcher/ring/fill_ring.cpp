#include "searcher/ring/fill_ring.h"

#include <emmintrin.h>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <ctime>

#include "searcher/ring/cpu_clock.h"
#include "searcher/ring/portion_split.h"
#include "searcher/scan/range_scan.h"

namespace wispmark {

namespace {

// About 20 microseconds of polling before a thread sleeps: a fill usually opens sooner, and a
// sleeping thread costs a wake-up; longer polling only burns a core that another program may want.
constexpr int kPollsBeforeSleep = 1000;

// An area this large gives all its pages back whenever its slot opens (GiveBackUnusedPages).
constexpr int64_t kLargeAreaBytes = 32 << 20;

// Any thread.
FillSlot& SlotOf(FillRing& ring, int64_t fill) { return ring.Slots[fill % ring.Setup.Geometry->SlotCount]; }
uint8_t* FillStart(const FillSlot& slot) { return slot.Area - slot.Plan.CarryLength; }
int32_t SlicesPerFill(const FillRing& ring) { return ring.Setup.Geometry->SlicesPerFill; }
bool InOrder(const FillRing& ring) { return ring.Setup.Source.Order == SourceOrder::InOrder; }
bool Ended(const FillRing& ring) { return ring.Phase.load(std::memory_order_acquire) == RingPhase::Ended; }

uintptr_t PageDown(uintptr_t at) { return at & ~static_cast<uintptr_t>(kPageBytes - 1); }
uintptr_t PageUp(uintptr_t at) { return PageDown(at + kPageBytes - 1); }

// Any thread: sleeps on the counter until `settled` holds, polling a little first.
template <typename Settled>
void AwaitOn(std::atomic<uint32_t>& wakeups, Settled settled) {
  for (int poll = 0; poll < kPollsBeforeSleep && !settled(); ++poll) _mm_pause();
  for (;;) {
    const uint32_t seen = wakeups.load(std::memory_order_acquire);
    if (settled()) return;
    wakeups.wait(seen, std::memory_order_acquire);
  }
}

// Any thread: the sleepers on the counter look again.
void Bump(std::atomic<uint32_t>& wakeups) {
  wakeups.fetch_add(1, std::memory_order_release);
  wakeups.notify_all();
}

// Any thread: the sleepers on the slot look again.
void WakeSleepers(FillSlot& slot) { Bump(slot.Wakeups); }

void WakeAllSleepers(FillRing& ring) {
  for (int a = 0; a < ring.Setup.Geometry->SlotCount; ++a) WakeSleepers(ring.Slots[a]);
  for (std::atomic<uint32_t>& bell : ring.TurnBells) Bump(bell);
  Bump(ring.HandoutBell);
}

uint64_t ThreadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Opener (planner or writer): copies the carry of fill - 1 in front of the read area of `fill`,
// and from an in-order source the look-ahead bytes read behind it, which follow it there. Fill - 1
// still holds them: its slot is reused only for fill - 1 + SlotCount, which opens after `fill`.
void BringCarry(FillRing& ring, int64_t fill, const FillPlan& plan) {
  const int32_t bytes = plan.CarryLength + plan.PreRead;
  if (fill == 0 || bytes == 0) return;
  const FillSlot& previous = SlotOf(ring, fill - 1);
  std::memcpy(SlotOf(ring, fill).Area - plan.CarryLength,
              FillStart(previous) + ring.Setup.Geometry->MasterBufferBytes - plan.CarryLength,
              static_cast<size_t>(bytes));
}

// Opener: the pages of the area that an earlier fill of the slot touched and this one does not
// (in front of a shorter carry, behind a shorter read) are given back, so that a slot holds one
// fill and a few pages whatever its carries. Usual carries change no whole page: no call.
//
// A large area is touched only where slices' edges fell, and a later fill's edges fall elsewhere:
// all its pages go back at every opening (one call), so that it holds one fill's edges at most.
void GiveBackUnusedPages(FillRing& ring, FillSlot& slot, const FillPlan& plan) {
  int32_t& touchedFront = slot.TouchedFront;
  int32_t& touchedRead = slot.TouchedRead;
  const auto area = reinterpret_cast<uintptr_t>(slot.Area);
  const int32_t readEnd = plan.ReadBytes + ring.Setup.Inputs->LookaheadBytes;
  if (ring.Setup.Geometry->AreaBytes >= kLargeAreaBytes && touchedRead > 0) {
    const uintptr_t from = PageDown(area - static_cast<uintptr_t>(touchedFront));
    const uintptr_t to = PageUp(area + static_cast<uintptr_t>(touchedRead));
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    touchedFront = plan.CarryLength;
    touchedRead = readEnd;
    return;
  }
  const uintptr_t frontFrom = PageDown(area - static_cast<uintptr_t>(touchedFront));
  const uintptr_t frontTo = PageDown(area - static_cast<uintptr_t>(plan.CarryLength));
  if (frontFrom < frontTo) madvise(reinterpret_cast<void*>(frontFrom), frontTo - frontFrom, MADV_DONTNEED);
  const uintptr_t backFrom = PageUp(area + static_cast<uintptr_t>(readEnd));
  const uintptr_t backTo = PageDown(area + static_cast<uintptr_t>(touchedRead));
  if (backFrom < backTo) madvise(reinterpret_cast<void*>(backFrom), backTo - backFrom, MADV_DONTNEED);
  touchedFront = plan.CarryLength;
  touchedRead = readEnd;
}

// Planner or writer: the slot is ready (Free(fill), or Read(fill - SlotCount) with the plan of
// `fill` known) and the plan known.
void OpenFill(FillRing& ring, int64_t fill, const FillPlan& plan) {
  FillSlot& slot = SlotOf(ring, fill);
  [[maybe_unused]] const uint64_t stamp = slot.Stamp.load(std::memory_order_relaxed);
  assert(stamp == Stamp(fill, SlotState::Free) ||
         stamp == (Stamp(fill - ring.Setup.Geometry->SlotCount, SlotState::Read) | kPlannedFlag));
  // Pages given back before the carry touches new ones: the slot never holds more than one fill's.
  GiveBackUnusedPages(ring, slot, plan);
  BringCarry(ring, fill, plan);
  slot.Plan = plan;
  slot.OpenedFull = plan.Kind == FillKind::Full;
  slot.TextEnded = false;
  slot.Result = FillResult{FillCheck::Good, kNoStop, 0, 0, 0, 0, 0};
  slot.ReadsLeft.store(SlicesPerFill(ring), std::memory_order_relaxed);
  slot.Stamp.store(Stamp(fill, SlotState::Open), std::memory_order_release);
  WakeSleepers(slot);
}

// Planner: the plan of `fill` is known: open it if its slot is free, else leave the plan for the writer.
void PlanFill(FillRing& ring, int64_t fill, const FillPlan& plan) {
  FillSlot& slot = SlotOf(ring, fill);
  slot.NextPlan = plan;
  uint64_t stamp = slot.Stamp.load(std::memory_order_acquire);
  for (;;) {
    // Nobody else changes Free(fill): the only event it waits for is this plan.
    if (stamp == Stamp(fill, SlotState::Free)) return OpenFill(ring, fill, plan);
    // The slot still holds fill - SlotCount, in Open or Read.
    assert(StampFill(stamp) == fill - ring.Setup.Geometry->SlotCount && !(stamp & kPlannedFlag) &&
           StampState(stamp) != SlotState::Free);
    if (slot.Stamp.compare_exchange_weak(stamp, stamp | kPlannedFlag, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return;
  }
}

// Planner: plans what follows the full fill `fill`, whose last line feed is at `lastLineFeed`
// (-1: it holds none); preRead bytes of the next read are already read behind it (in-order source).
void PlanAfter(FillRing& ring, int64_t fill, int32_t lastLineFeed, int32_t preRead) {
  const BufferGeometry& geometry = *ring.Setup.Geometry;
  const FillPlan& plan = SlotOf(ring, fill).Plan;
  const int32_t carry = geometry.MasterBufferBytes - 1 - lastLineFeed;
  // A carry that does not fit in front of the next read belongs to a fill that cannot be split
  // (its last reader asserts it): the writer stops there, and nothing follows.
  if (lastLineFeed < 0 || carry >= geometry.FrontBytes) return;
  const uint64_t offset = plan.FileOffset + static_cast<uint64_t>(plan.ReadBytes);
  const int32_t room = geometry.MasterBufferBytes - carry;
  const TextSource& source = ring.Setup.Source;
  if (source.Order == SourceOrder::InOrder)
    return PlanFill(ring, fill + 1, FillPlan{offset, carry, room, preRead, FillKind::Full});
  const uint64_t unread = source.KnownSize - offset;
  if (unread >= static_cast<uint64_t>(room))
    return PlanFill(ring, fill + 1, FillPlan{offset, carry, room, 0, FillKind::Full});
  ring.EndFill.store(fill + 2, std::memory_order_release);
  PlanFill(ring, fill + 1, FillPlan{offset, carry, static_cast<int32_t>(unread), 0, FillKind::Final});
}

// The writer's next step: fill * (SlicesPerFill + 1) plus s for its slice s, SlicesPerFill for
// its tail.
int64_t StepOf(const FillRing& ring, int64_t fill, int32_t slice) { return fill * (SlicesPerFill(ring) + 1) + slice; }

// The step as published in NextStep, for the threads that bring news: doubled, plus 1 when the
// step's slice is scanned and only the fill's complete read can make the step ready.
int64_t PublishedStep(int64_t step, bool awaitsRead) { return step * 2 + (awaitsRead ? 1 : 0); }

// Any thread: whether the published step may be ready: the news it waits for has come. Reads
// atomics only; sequentially consistent, see AdvanceWriter.
bool StepReady(FillRing& ring, int64_t published) {
  if (ring.Phase.load(std::memory_order_seq_cst) == RingPhase::Ended) return false;
  const int64_t step = published / 2;
  const int32_t perFill = SlicesPerFill(ring) + 1;
  const int64_t fill = step / perFill;
  const auto slice = static_cast<int32_t>(step % perFill);
  FillSlot& slot = SlotOf(ring, fill);
  const uint64_t stamp = slot.Stamp.load(std::memory_order_seq_cst);
  const bool read = StampFill(stamp) == fill && StampState(stamp) == SlotState::Read;
  if (read || slice == SlicesPerFill(ring) || published % 2 == 1) return read;
  return slot.Slices[slice].ScannedFill.load(std::memory_order_seq_cst) == fill;
}

// Writer: the ring ends with this outcome; every sleeper wakes to see it.
void EndRing(FillRing& ring, const RingOutcome& outcome) {
  assert(ring.Phase.load(std::memory_order_relaxed) == RingPhase::Running);
  ring.Outcome = outcome;
  ring.Phase.store(RingPhase::Ended, std::memory_order_release);
  ring.Phase.notify_all();
  WakeAllSleepers(ring);
}

// Writer, after writing `fill`: the slot goes on to fill + SlotCount (Free, or Open when that
// fill's plan is known already).
void ReleaseWrittenFill(FillRing& ring, int64_t fill) {
  const int64_t next = fill + ring.Setup.Geometry->SlotCount;
  FillSlot& slot = SlotOf(ring, fill);
  uint64_t stamp = slot.Stamp.load(std::memory_order_acquire);
  for (;;) {
    assert(StampFill(stamp) == fill && StampState(stamp) == SlotState::Read);
    if (stamp & kPlannedFlag) return OpenFill(ring, next, slot.NextPlan);
    if (slot.Stamp.compare_exchange_weak(stamp, Stamp(next, SlotState::Free), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return;
  }
}

// Writer: publishes its next step, and the last item that step needs: the slice's, or the
// fill's last when the step waits for the fill's complete read. The threads held back at the
// handout look again (see TakeItem).
void PublishStep(FillRing& ring, int64_t fill, int32_t slice, bool awaitsRead) {
  const int32_t slices = SlicesPerFill(ring);
  const int32_t needed =
      slice == slices || awaitsRead ? slices - 1 : ItemOfSlice(slices, slice, ring.Setup.Source.Order);
  ring.WriterNeeds.store(fill * slices + needed, std::memory_order_seq_cst);
  ring.NextStep.store(PublishedStep(StepOf(ring, fill, slice), awaitsRead), std::memory_order_seq_cst);
  if (ring.HandoutWaiters.load(std::memory_order_seq_cst) > 0) Bump(ring.HandoutBell);
}

void MoveTo(FillRing& ring, int64_t fill, int32_t slice) {
  if (fill != ring.WritingFill) {
    ring.HeadWritten = false;
    ring.NextBoundary = 1;
    ring.AreaGivenBack = 0;
    ring.DumpGivenBack = 0;
    StartFillWrite(ring.Writer);
  }
  ring.WritingFill = fill;
  ring.WritingSlice = slice;
  PublishStep(ring, fill, slice, false);
}

// Writer: whether slice s of the fill being written, scanned, may be written before the fill is
// completely read. Its read said More, and every line it holds ends before the first boundary
// whose search for a line feed could still fail: whatever the check of the fill finds, such a
// line is written (SplitFillByIndex writes the lines before the one holding the first boundary
// that fails). Reads the records of slices 0..s only, all scanned.
bool WritableEarly(FillRing& ring, const FillSlot& slot, int32_t s) {
  const SliceRecord& record = slot.Slices[s];
  if (record.Ends != TextEnd::More) return false;
  if (!slot.OpenedFull || record.ScanFirst > record.ScanLast) return true;
  const int32_t fillBytes = ring.Setup.Geometry->MasterBufferBytes;
  const int64_t searchLength = (fillBytes / PortionCount / 24) * 28;
  // The boundaries up to the slice's last line feed: the first line feed at or after each lies
  // in slices 0..s.
  for (int32_t& k = ring.NextBoundary; k < PortionCount && BoundaryOf(fillBytes, k) <= record.ScanLast; ++k) {
    int32_t next = slot.BoundaryNext[k];
    for (int32_t t = slot.BoundarySlice[k] + 1; t <= s && next < 0; ++t) next = slot.Slices[t].FirstLineFeed;
    if (next < 0 || next > BoundaryOf(fillBytes, k) + searchLength - 1) return false;
  }
  return true;
}

// Writer: the whole pages from givenBack (given back up to there) to `to` go back to the system
// once they make a piece of `chunk` bytes, or at a fill's tail; a page shared with `to` stays.
void GiveBackUpTo(uintptr_t& givenBack, uintptr_t to, uintptr_t chunk, bool tail) {
  const uintptr_t end = PageDown(to);
  if (end < givenBack + chunk && !(tail && end > givenBack)) return;
  const uintptr_t first = PageUp(givenBack);
  if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
  givenBack = end;
}

// Writer: the pages of the fill's area behind the lines written, and the dump buffers of the
// slices written, go back to the system in pieces of the geometry's GiveBackBytes (at the fill's
// tail, all of them), so that a large fill holds little more than what waits for the writer.
// Nothing touches them again in this fill: the slices behind keep their bytes behind the lines
// written, and the carry lies behind the fill's last line.
void GiveBackBehindWriter(FillRing& ring, const FillSlot& slot, int32_t written, bool tail) {
  const auto chunk = static_cast<uintptr_t>(ring.Setup.Geometry->GiveBackBytes);
  if (chunk == 0) return;
  if (ring.AreaGivenBack == 0) {
    ring.AreaGivenBack = reinterpret_cast<uintptr_t>(FillStart(slot));
    ring.DumpGivenBack = reinterpret_cast<uintptr_t>(slot.Slices[0].Dump.Bytes);
  }
  GiveBackUpTo(ring.AreaGivenBack, reinterpret_cast<uintptr_t>(FillStart(slot) + ring.Writer.Covered), chunk, tail);
  const DumpBuffer& last = slot.Slices[written].Dump;
  GiveBackUpTo(ring.DumpGivenBack, reinterpret_cast<uintptr_t>(last.Bytes + last.Capacity), chunk, tail);
}

// Writer: one step, if it is ready. False when it is not, or the ring ended.
bool WriteNext(FillRing& ring) {
  if (ring.Phase.load(std::memory_order_seq_cst) == RingPhase::Ended) return false;
  const int64_t fill = ring.WritingFill;
  const int32_t slice = ring.WritingSlice;
  const int32_t slices = SlicesPerFill(ring);
  FillSlot& slot = SlotOf(ring, fill);
  const uint64_t stamp = slot.Stamp.load(std::memory_order_seq_cst);
  const bool read = StampFill(stamp) == fill && StampState(stamp) == SlotState::Read;
  const FillToWrite view{FillStart(slot), &slot.Plan, read ? &slot.Result : nullptr, slot.Slices, slices};
  // Where the source ended, the fill's read bytes are known once it is read; a stop needs none.
  const uint64_t bytesRead = slot.Plan.FileOffset + (read ? static_cast<uint64_t>(slot.Plan.ReadBytes) : 0);
  if (ring.HeldStop.Why != StopReason::None) {
    if (!read) return false;
    ShowFillProgress(ring.Writer, view);
    EndRing(ring, {ring.HeldStop, bytesRead});
    return false;
  }
  if (slice < slices && !read) {
    if (slot.Slices[slice].ScannedFill.load(std::memory_order_seq_cst) != fill) return false;
    if (!WritableEarly(ring, slot, slice)) {
      PublishStep(ring, fill, slice, true);
      return false;
    }
  } else if (!read) {
    return false;
  }
  RingStop stop = kNoStop;
  if (read && !ring.HeadWritten) {
    ring.HeadWritten = true;
    stop = WriteFillHead(ring.Writer, view, slice);
  }
  if (stop.Why == StopReason::None)
    stop = slice < slices ? WriteFillSlice(ring.Writer, view, slice) : WriteFillTail(ring.Writer, view);
  if (stop.Why != StopReason::None) {
    // A stop in a slice written early waits for the fill's read: a full fill shows its progress
    // line before any of its stops. A stop from outside the text is taken at once.
    if (!read && stop.Why != StopReason::Signal && stop.Why != StopReason::EarlierPartStopped) {
      ring.HeldStop = stop;
      PublishStep(ring, fill, slice, true);
      return false;
    }
    EndRing(ring, {stop, bytesRead});
    return false;
  }
  if (slice < slices) {
    // Its bytes are written: the handout may go on (MoveTo rings for the threads held back).
    ring.WaitingBytes.fetch_sub(slot.Slices[slice].WaitingBytes, std::memory_order_seq_cst);
    GiveBackBehindWriter(ring, slot, slice, false);
    MoveTo(ring, fill, slice + 1);
    return true;
  }
  if (slot.Plan.Kind == FillKind::Final) {
    EndRing(ring, {kNoStop, bytesRead});
    return false;
  }
  // Before the slot goes on to its next fill, whose readers touch it again.
  GiveBackBehindWriter(ring, slot, slices - 1, true);
  MoveTo(ring, fill + 1, 0);
  ReleaseWrittenFill(ring, fill);
  return true;
}

// Any thread that completed a fill's reads or a slice's scan: becomes the writer unless another
// thread is, and writes whatever is next in file order and ready. A thread that finds the writer
// busy leaves its news to it. The writer looks once more after letting go; the news (a stamp or
// a ScannedFill), the exchange, the letting go and the look are all sequentially consistent, so
// in their one total order either the writer's look follows the news, or the bringer's exchange
// follows the letting go and the bringer writes.
void AdvanceWriter(FillRing& ring) {
  do {
    if (ring.WriterBusy.exchange(true, std::memory_order_seq_cst)) return;
    while (WriteNext(ring)) {
    }
    ring.WriterBusy.store(false, std::memory_order_seq_cst);
  } while (StepReady(ring, ring.NextStep.load(std::memory_order_seq_cst)));
}

// Last reader of a full fill: the split's index from the slices' line feeds and the boundaries'.
LineFeedIndex IndexLineFeeds(const FillSlot& slot, int32_t slices) {
  LineFeedIndex index{};
  index.LastLineFeed = -1;
  for (int32_t s = slices - 1; s >= 0 && index.LastLineFeed < 0; --s) index.LastLineFeed = slot.Slices[s].LastLineFeed;
  for (int k = 1; k < PortionCount; ++k) {
    const int32_t holder = slot.BoundarySlice[k];
    int32_t next = slot.BoundaryNext[k];
    for (int32_t s = holder + 1; s < slices && next < 0; ++s) next = slot.Slices[s].FirstLineFeed;
    int32_t previous = slot.BoundaryPrevious[k];
    for (int32_t s = holder - 1; s >= 0 && previous < 0; --s) previous = slot.Slices[s].LastLineFeed;
    index.NextAtOrAfter[k] = next;
    index.PreviousBefore[k] = previous;
  }
  return index;
}

// Last reader: the last line feed before fill offset `end`, in slices 0..ending and in the
// look-ahead that the last of them read behind the fill's own bytes; -1: none.
int32_t LastLineFeedBefore(const FillSlot& slot, int32_t ending, int32_t end) {
  const SliceRecord& record = slot.Slices[ending];
  if (end > record.ReadableEnd) {
    const uint8_t* from = FillStart(slot) + record.ReadableEnd;
    if (const auto* found =
            static_cast<const uint8_t*>(memrchr(from, '\n', static_cast<size_t>(end - record.ReadableEnd))))
      return static_cast<int32_t>(found - FillStart(slot));
  }
  for (int32_t s = ending; s >= 0; --s)
    if (slot.Slices[s].LastLineFeed >= 0) return slot.Slices[s].LastLineFeed;
  return -1;
}

// Last reader: checks the fill as the plain loop would, plans the next fill if the last slice
// could not, and hands the fill to the writer. Where the text ended, the fill is the final one;
// where it broke, the fill is written up to the last line feed before the break, then the ring
// stops: the bytes behind that line feed are no line.
void FinishReads(FillRing& ring, int64_t fill) {
  const BufferGeometry& geometry = *ring.Setup.Geometry;
  FillSlot& slot = SlotOf(ring, fill);
  assert(slot.Stamp.load(std::memory_order_relaxed) >> 3 == static_cast<uint64_t>(fill) &&
         StampState(slot.Stamp.load(std::memory_order_relaxed)) == SlotState::Open);
  FillResult& result = slot.Result;
  result.ReadEndClock = ReadProcessClock();
  const int32_t last = geometry.SlicesPerFill - 1;
  // The first slice in file order where the text ends or breaks; the last slice when it does neither.
  int32_t ending = 0;
  while (ending < last && slot.Slices[ending].Ends == TextEnd::More) ++ending;
  const SliceRecord& end = slot.Slices[ending];
  FillPlan& plan = slot.Plan;
  result.ReadableEnd = end.ReadEnd;
  result.WrittenSlices = geometry.SlicesPerFill;
  const bool broke = end.Ends == TextEnd::Failed || end.Ends == TextEnd::Shrank;
  if (broke) {
    result.Break = RingStop{end.Ends == TextEnd::Failed ? StopReason::ReadFailed : StopReason::FileShrank,
                            end.Read.Error, 0, end.Read.Reason};
    result.WriteEnd = LastLineFeedBefore(slot, ending, end.ReadEnd) + 1;
  } else if (end.Ends == TextEnd::Ended) {
    // The source ended inside this fill: it is the final one.
    plan.Kind = FillKind::Final;
    plan.ReadBytes = end.ReadEnd - plan.CarryLength;
  }
  if (InOrder(ring) && end.Ends != TextEnd::More) {
    ring.EndFill.store(fill + 1, std::memory_order_release);
    WakeAllSleepers(ring);
  }
  if (broke && (plan.Kind == FillKind::Final || end.ReadEnd < geometry.MasterBufferBytes)) {
    // Broken inside the fill's own bytes: no full fill, and nothing behind the break is written.
    result.Check = FillCheck::Cut;
    result.WrittenSlices = ending + 1;
  } else if (plan.Kind == FillKind::Final) {
    result.WriteEnd = plan.CarryLength + plan.ReadBytes;
    result.ReadableEnd = result.WriteEnd;
  } else {
    if (!broke && slot.Slices[last].LastLineFeed < 0) {
      // The last slice held no line feed: the fill's last one lies in an earlier slice, or nowhere.
      int32_t lastInFill = -1;
      for (int32_t s = last; s >= 0 && lastInFill < 0; --s) lastInFill = slot.Slices[s].LastLineFeed;
      PlanAfter(ring, fill, lastInFill, InOrder(ring) ? result.ReadableEnd - geometry.MasterBufferBytes : 0);
    }
    const FillSplit split = SplitFillByIndex(geometry.MasterBufferBytes, IndexLineFeeds(slot, geometry.SlicesPerFill));
    if (split.Splits) {
      // The geometry's promise: the carry of a fill that splits fits in front of the next read.
      assert(split.CarryLength < geometry.FrontBytes);
      // Broken in the look-ahead: the break's last line feed lies at or behind the fill's.
      if (!broke) result.WriteEnd = geometry.MasterBufferBytes - split.CarryLength;
    } else {
      result.Check = FillCheck::LongLine;
      result.LongLineStart = split.LongLineStart;
    }
  }
  // Open(fill) to Read(fill), the Planned flag kept: Read is Open + 1. Sequentially consistent:
  // see AdvanceWriter.
  static_assert(static_cast<uint64_t>(SlotState::Read) == static_cast<uint64_t>(SlotState::Open) + 1);
  slot.Stamp.fetch_add(1, std::memory_order_seq_cst);
  AdvanceWriter(ring);
}

// Reader: the slice's own whole lines, from the line feeds in fill offsets from..to-1 (its bytes;
// a carry in front of them holds none). The line that starts before its first line feed crosses
// into it from the slice before (in slice 0, the carried line) and is the writer's to scan.
void MarkSliceLines(SliceRecord& record, const uint8_t* fillStart, int32_t from, int32_t to, int32_t lookahead) {
  record.ReadableEnd = to;
  record.LastLineFeed = -1;
  record.FirstLineFeed = -1;
  record.ScanFirst = 0;
  record.ScanLast = -1;
  if (to <= from) return;
  const auto* lastLineFeed =
      static_cast<const uint8_t*>(memrchr(fillStart + from, '\n', static_cast<size_t>(to - from)));
  if (lastLineFeed == nullptr) return;
  record.LastLineFeed = static_cast<int32_t>(lastLineFeed - fillStart);
  const auto* first = static_cast<const uint8_t*>(std::memchr(fillStart + from, '\n', static_cast<size_t>(to - from)));
  record.FirstLineFeed = static_cast<int32_t>(first - fillStart);
  record.ScanFirst = record.FirstLineFeed + 1;
  // An occurrence of a string with a line feed may run on past its line: the slice keeps only
  // the lines whose occurrences end inside it, the writer scans the rest.
  int32_t scanLast = record.LastLineFeed;
  const int32_t latestStart = to - 1 - lookahead;
  if (lookahead > 0 && scanLast > latestStart) {
    const auto* earlier =
        latestStart >= from
            ? static_cast<const uint8_t*>(memrchr(fillStart + from, '\n', static_cast<size_t>(latestStart - from + 1)))
            : nullptr;
    scanLast = earlier ? static_cast<int32_t>(earlier - fillStart) : -1;
  }
  record.ScanLast = scanLast;
}

// Reader of a full fill: the line feeds nearest to the split's boundaries that lie in fill
// offsets from..to-1, the slice's own bytes (read from `held` on; a carry before it holds none).
void NoteBoundaries(FillSlot& slot, int32_t s, const uint8_t* fillStart, int32_t from, int32_t held, int32_t to,
                    int32_t fillBytes) {
  for (int k = 1; k < PortionCount; ++k) {
    const int32_t boundary = BoundaryOf(fillBytes, k);
    if (boundary < from || boundary >= to) continue;
    const int32_t after = std::max(boundary, held);
    const auto* next =
        static_cast<const uint8_t*>(std::memchr(fillStart + after, '\n', static_cast<size_t>(to - after)));
    const auto* previous =
        boundary > held
            ? static_cast<const uint8_t*>(memrchr(fillStart + held, '\n', static_cast<size_t>(boundary - held)))
            : nullptr;
    slot.BoundarySlice[k] = s;
    slot.BoundaryNext[k] = next ? static_cast<int32_t>(next - fillStart) : -1;
    slot.BoundaryPrevious[k] = previous ? static_cast<int32_t>(previous - fillStart) : -1;
  }
}

// Reader of an in-order source: waits until the reads before this item are done. False when
// the ring ended meanwhile.
bool AwaitReadTurn(FillRing& ring, int64_t item) {
  auto settled = [&] { return ring.ReadTurn.load(std::memory_order_acquire) == item || Ended(ring); };
  AwaitOn(ring.TurnBells[item % kTurnBells], settled);
  return !Ended(ring);
}

// Reader of an in-order source: the next item may read. Only its bell rings: the readers further
// on sleep on.
void PassReadTurn(FillRing& ring, int64_t item) {
  ring.ReadTurn.store(item + 1, std::memory_order_release);
  Bump(ring.TurnBells[(item + 1) % kTurnBells]);
}

// Scanner: the slice's own lines, in the thread's buffer, into the slice's dump buffer, with a
// mark at every line where a line too long for the split may start; the writer scans whatever
// the buffer cannot take.
void ScanSlice(FillRing& ring, const FillSlot& slot, SliceRecord& record, const uint8_t* fillStart, int32_t from,
               int32_t to, ScanState& state) {
  record.End = ScanEnd{ScanStop::None, 0};
  record.Dump.Used = 0;
  record.MarkCount = 0;
  if (record.ScanFirst > record.ScanLast) return;
  state.Dump = record.Dump;
  int32_t at = record.ScanFirst;
  const bool full = slot.Plan.Kind == FillKind::Full;
  for (int k = 1; full && k < PortionCount; ++k) {
    const int32_t boundary = BoundaryOf(ring.Setup.Geometry->MasterBufferBytes, k);
    if (boundary < from || boundary >= to || slot.BoundaryPrevious[k] < 0) continue;
    const int32_t mark = slot.BoundaryPrevious[k] + 1;
    if (mark < at || mark > record.ScanLast) continue;
    if (mark > at) {
      record.End = ScanRange(*ring.Setup.Inputs, fillStart, at, mark - 1, record.ReadableEnd, state);
      if (record.End.Stop != ScanStop::None) break;
    }
    record.MarkAt[record.MarkCount] = mark;
    record.MarkUsed[record.MarkCount++] = state.Dump.Used;
    at = mark;
  }
  if (record.End.Stop == ScanStop::None)
    record.End = ScanRange(*ring.Setup.Inputs, fillStart, at, record.ScanLast, record.ReadableEnd, state);
  record.Dump = state.Dump;
}

// Reader: what the writer and the next fill need of the slice's bytes goes from the thread's
// buffer into the fill's area: the lines that cross in from the slice before (and the
// look-ahead into its own), the lines behind its own (the carry, the look-ahead read behind a
// full fill), and whatever its dump buffer could not take. Its own lines stay in the buffer.
// `end`: where the bytes kept already start (the carry that the next fill's opener may be copying).
void KeepEdges(const FillSlot& slot, const SliceRecord& record, const uint8_t* fillStart, int32_t held,
               int32_t lookahead, int32_t end) {
  uint8_t* area = FillStart(slot);
  auto keep = [&](int32_t from, int32_t to) {
    if (from < to) std::memcpy(area + from, fillStart + from, static_cast<size_t>(to - from));
  };
  if (record.ScanFirst > record.ScanLast) return keep(held, end);
  const int32_t headEnd = std::min(record.ScanFirst + lookahead, end);  // never into what is kept already
  keep(held, headEnd);
  int32_t tail = record.ScanLast + 1;
  if (record.End.Stop == ScanStop::BufferFull) tail = std::min(tail, record.End.At);
  keep(std::max(tail, headEnd), end);
}

// Reader, scanner and keeper of one slice (and planner of the next fill when this is a full
// fill's last slice). The slice is read into the thread's own buffer, which stays in its core's
// cache, at an address congruent to its file offset modulo a page. False when the ring ended
// before its turn came.
bool ReadSlice(FillRing& ring, int64_t fill, int32_t s, int64_t item, uint8_t* own, ScanState& state) {
  const RingSetup& setup = ring.Setup;
  const BufferGeometry& geometry = *setup.Geometry;
  FillSlot& slot = SlotOf(ring, fill);
  const FillPlan& plan = slot.Plan;
  const SliceSpan span = SliceOfRead(geometry, plan.ReadBytes, s);
  const bool lastSlice = s == geometry.SlicesPerFill - 1;
  const bool inOrder = InOrder(ring);
  const int32_t lookahead = setup.Inputs->LookaheadBytes;
  // The last slice of a full fill reads the look-ahead too, for the writer's scan of the fill's last lines.
  uint64_t extra = 0;
  if (lastSlice && lookahead > 0 && plan.Kind == FillKind::Full) {
    extra = static_cast<uint64_t>(lookahead);
    const uint64_t end = plan.FileOffset + static_cast<uint64_t>(plan.ReadBytes);
    if (!inOrder) extra = std::min(extra, setup.Source.KnownSize - end);
  }
  // Bytes of the read area that the previous fill's look-ahead delivered are there already.
  const int32_t readFrom = std::clamp(plan.PreRead, span.Begin, span.End);
  const uint64_t ownBytes = static_cast<uint64_t>(span.End - readFrom);
  const uint64_t length = ownBytes + extra;
  // Offsets in the fill; slice 0 starts with the carried bytes, which hold no line feed and stay
  // in the area. The thread's buffer holds the fill from `held` on, seen through `fillStart`.
  const int32_t from = s == 0 ? 0 : plan.CarryLength + span.Begin;
  const int32_t held = s == 0 ? plan.CarryLength : from;
  const int32_t readAt = plan.CarryLength + readFrom;
  const uint64_t fileOffset = plan.FileOffset + static_cast<uint64_t>(readFrom);
  uint8_t* destination = own + kPageBytes + fileOffset % kPageBytes;
  uint8_t* fillStart = destination - readAt;

  if (inOrder && !AwaitReadTurn(ring, item)) return false;
  SliceRecord& record = slot.Slices[s];
  record.ReadStartTicks = ReadOrderedTimeStamp();
  const uint64_t cpu0 = ThreadCpuNanoseconds();
  // Behind an in-order source's end nothing is read: the slice stays empty.
  const bool reads = length > 0 && !(inOrder && slot.TextEnded);
  record.Read = SourceRead{0, TextEnd::More, 0, nullptr};
  if (reads) record.Read = setup.Source.Read(setup.Source.Context, destination, length, fileOffset);
  record.ReadCpuNanoseconds = ThreadCpuNanoseconds() - cpu0;
  record.ReadEndTicks = ReadOrderedTimeStamp();
  // The seam's promise: fewer bytes than asked only where the text ends or breaks, and an end
  // only from an in-order source.
  assert(!reads || (record.Read.Bytes <= length && (record.Read.End != TextEnd::More || record.Read.Bytes == length) &&
                    (inOrder || record.Read.End != TextEnd::Ended)));
  const uint64_t ownRead = std::min(record.Read.Bytes, ownBytes);
  record.Ends = record.Read.End;
  // An end just behind a full fill's own bytes (in its look-ahead, or with the last of them) is
  // the next fill's to find: that one reads nothing more and is the final fill.
  if (record.Ends == TextEnd::Ended && lastSlice && plan.Kind == FillKind::Full && ownRead == ownBytes)
    record.Ends = TextEnd::More;
  if (inOrder && record.Ends != TextEnd::More) slot.TextEnded = true;
  if (inOrder) PassReadTurn(ring, item);

  // Pre-read look-ahead bytes, a few, join the read in the thread's buffer.
  if (readAt > held) std::memcpy(fillStart + held, FillStart(slot) + held, static_cast<size_t>(readAt - held));
  // The bytes delivered before an end or a break are good: their whole lines are scanned.
  const int32_t to = readAt + static_cast<int32_t>(ownRead);
  record.ReadEnd = to + static_cast<int32_t>(record.Read.Bytes - ownRead);
  MarkSliceLines(record, fillStart, held, to, lookahead);
  if (plan.Kind == FillKind::Full) NoteBoundaries(slot, s, fillStart, from, held, to, geometry.MasterBufferBytes);
  int32_t keptFrom = record.ReadEnd;
  if (lastSlice && plan.Kind == FillKind::Full && record.Ends == TextEnd::More && record.LastLineFeed >= 0) {
    // The next fill's opener copies the carry (and a look-ahead read behind it) from the area at once.
    keptFrom = record.LastLineFeed + 1;
    std::memcpy(FillStart(slot) + keptFrom, fillStart + keptFrom, static_cast<size_t>(record.ReadEnd - keptFrom));
    PlanAfter(ring, fill, record.LastLineFeed, inOrder ? record.ReadEnd - to : 0);
  }
  ScanSlice(ring, slot, record, fillStart, from, to, state);
  KeepEdges(slot, record, fillStart, held, lookahead, keptFrom);
  // What the slice keeps for the writer, counted before the writer can see it and take it off:
  // its dump lines, the bytes its dump buffer could not take, and a page for its edges.
  record.WaitingBytes = record.Dump.Used + kPageBytes;
  if (record.End.Stop == ScanStop::BufferFull) record.WaitingBytes += record.ScanLast + 1 - record.End.At;
  ring.WaitingBytes.fetch_add(record.WaitingBytes, std::memory_order_seq_cst);
  // Sequentially consistent with the writer's letting go of WriterBusy: see AdvanceWriter.
  record.ScannedFill.store(fill, std::memory_order_seq_cst);
  if (slot.ReadsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishReads(ring, fill);
  AdvanceWriter(ring);
  return true;
}

// Any thread: waits until the fill is open, or will never be.
bool AwaitFill(FillRing& ring, int64_t fill) {
  FillSlot& slot = SlotOf(ring, fill);
  auto open = [&] {
    const uint64_t stamp = slot.Stamp.load(std::memory_order_acquire);
    return StampFill(stamp) == fill && StampState(stamp) != SlotState::Free;
  };
  auto settled = [&] { return open() || Ended(ring) || fill >= ring.EndFill.load(std::memory_order_acquire); };
  AwaitOn(slot.Wakeups, settled);
  return !Ended(ring) && open();
}

// Any thread: whether the item may be handed out: the writer's next step needs it, or the bytes
// that wait for the writer are within the budget, or the ring ended (its takers then leave).
bool HandoutOpen(FillRing& ring, int64_t item) {
  return item <= ring.WriterNeeds.load(std::memory_order_seq_cst) ||
         ring.WaitingBytes.load(std::memory_order_seq_cst) <= ring.Setup.WaitingBudget || Ended(ring);
}

// Any thread: the next item, once the handout lets it go. The items that the writer's next step
// needs are never held back, so they are all handed out and completed whatever the team's size
// (fill_ring.h, "Handout"). A thread held back counts itself in HandoutWaiters before it looks,
// and the writer looks at HandoutWaiters after publishing its step, all sequentially consistent:
// either the writer rings, or the waiter sees the step.
int64_t TakeItem(FillRing& ring) {
  int64_t item = ring.NextItem.load(std::memory_order_relaxed);
  for (;;) {
    if (HandoutOpen(ring, item)) {
      if (ring.NextItem.compare_exchange_weak(item, item + 1, std::memory_order_relaxed)) return item;
      continue;
    }
    ring.HandoutWaiters.fetch_add(1, std::memory_order_seq_cst);
    AwaitOn(ring.HandoutBell, [&] { return HandoutOpen(ring, ring.NextItem.load(std::memory_order_relaxed)); });
    ring.HandoutWaiters.fetch_sub(1, std::memory_order_seq_cst);
    item = ring.NextItem.load(std::memory_order_relaxed);
  }
}

// Any thread: takes items until none is left. `own` is the thread's buffer.
void RunTeamThread(FillRing& ring, ScanState& state, uint8_t* own) {
  const int32_t slices = SlicesPerFill(ring);
  const SourceOrder order = ring.Setup.Source.Order;
  for (;;) {
    const int64_t item = TakeItem(ring);
    const int64_t fill = item / slices;
    if (!AwaitFill(ring, fill)) return;
    const int32_t s = SliceOfItem(slices, item, order);
    if (!ReadSlice(ring, fill, s, item, own, state)) return;
  }
}

// Any thread with no item left: sleeps until the ring ends.
void AwaitEnd(FillRing& ring) {
  for (int poll = 0; poll < kPollsBeforeSleep && !Ended(ring); ++poll) _mm_pause();
  while (!Ended(ring)) ring.Phase.wait(RingPhase::Running, std::memory_order_acquire);
}

// Main thread, before the team.
void StartRing(FillRing& ring, const RingSetup& setup) {
  ring.Setup = setup;
  const BufferGeometry& geometry = *setup.Geometry;
  for (int a = 0; a < geometry.SlotCount; ++a) {
    FillSlot& slot = ring.Slots[a];
    slot.Stamp.store(Stamp(a, SlotState::Free), std::memory_order_relaxed);
    slot.Wakeups.store(0, std::memory_order_relaxed);
    slot.Area = setup.Areas[a];
    slot.Slices = setup.Slices + int64_t{a} * geometry.SlicesPerFill;
    slot.Result = FillResult{};
    slot.TouchedFront = 0;
    slot.TouchedRead = 0;
    for (int32_t s = 0; s < geometry.SlicesPerFill; ++s)
      slot.Slices[s].ScannedFill.store(-1, std::memory_order_relaxed);
  }
  ring.NextItem.store(0, std::memory_order_relaxed);
  ring.ReadTurn.store(0, std::memory_order_relaxed);
  for (std::atomic<uint32_t>& bell : ring.TurnBells) bell.store(0, std::memory_order_relaxed);
  ring.EndFill.store(INT64_MAX, std::memory_order_relaxed);
  ring.WriterBusy.store(false, std::memory_order_relaxed);
  ring.NextStep.store(0, std::memory_order_relaxed);
  ring.WriterNeeds.store(ItemOfSlice(geometry.SlicesPerFill, 0, setup.Source.Order), std::memory_order_relaxed);
  ring.WaitingBytes.store(0, std::memory_order_relaxed);
  ring.HandoutWaiters.store(0, std::memory_order_relaxed);
  ring.HandoutBell.store(0, std::memory_order_relaxed);
  ring.Phase.store(RingPhase::Running, std::memory_order_relaxed);
  ring.Outcome = RingOutcome{kNoStop, 0};
  ring.WritingFill = 0;
  ring.WritingSlice = 0;
  ring.HeadWritten = false;
  ring.NextBoundary = 1;
  ring.AreaGivenBack = 0;
  ring.DumpGivenBack = 0;
  ring.HeldStop = kNoStop;
  DumpWriter& writer = ring.Writer;
  writer.Inputs = setup.Inputs;
  writer.DumpFile = setup.DumpFile;
  writer.Interrupt = setup.Interrupt;
  writer.StartClock = setup.StartClock;
  writer.PrintProgress = setup.PrintProgress;
  writer.Parts = setup.Parts;
  writer.Scan = &setup.ScanStates[setup.Threads];
  writer.Scan->Dump = setup.WriterDump;
  StartDumpWriter(writer);
  writer.DumpBytes = setup.DumpStart;
  const int32_t bytes = geometry.MasterBufferBytes;
  const TextSource& source = setup.Source;
  if (source.Order == SourceOrder::InOrder || source.KnownSize >= static_cast<uint64_t>(bytes)) {
    PlanFill(ring, 0, FillPlan{0, 0, bytes, 0, FillKind::Full});
  } else {
    ring.EndFill.store(1, std::memory_order_relaxed);
    PlanFill(ring, 0, FillPlan{0, 0, static_cast<int32_t>(source.KnownSize), 0, FillKind::Final});
  }
}

}  // namespace

RingOutcome RunStream(FillRing& ring, const RingSetup& setup) {
  StartRing(ring, setup);
  // A file of one slice or less: the same ring, run by the calling thread alone.
  const TextSource& source = setup.Source;
  if (source.Order == SourceOrder::RandomAccess &&
      source.KnownSize <= static_cast<uint64_t>(setup.Geometry->SliceBytes)) {
    RunTeamThread(ring, setup.ScanStates[0], setup.ThreadBuffers);
    assert(Ended(ring));
    return ring.Outcome;
  }
  // The team stays in the region to the end, sleeping once it has no item left: a team that had
  // left it would spin in the runtime's pool meanwhile, on cores that a short run or another
  // program needs.
#pragma omp parallel num_threads(setup.Threads) default(none) shared(ring, setup)
  {
    const int thread = omp_get_thread_num();
    RunTeamThread(ring, setup.ScanStates[thread], setup.ThreadBuffers + thread * setup.Geometry->ThreadBufferBytes);
    AwaitEnd(ring);
  }
  return ring.Outcome;
}

int32_t ReadClockTicks(const FillRing& ring) {
  // Any CLOCKS_PER_SEC: 128-bit products, no integer ratio that could be 0.
  const unsigned __int128 ticks =
      static_cast<unsigned __int128>(ring.Writer.ReadCpuNanoseconds) * CLOCKS_PER_SEC / 1000000000u;
  return static_cast<int32_t>(static_cast<uint32_t>(ticks));
}

uint64_t ReadSpanTicks(const FillRing& ring) {
  const DumpWriter& writer = ring.Writer;
  return writer.LastReadTicks > writer.FirstReadTicks ? writer.LastReadTicks - writer.FirstReadTicks : 0;
}

}  // namespace wispmark
