#include "searcher/driver/fill_ring.h"

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "searcher/driver/cpu_clock.h"
#include "searcher/driver/fill_writer.h"
#include "searcher/driver/portion_split.h"
#include "searcher/scan/range_scan.h"

namespace wispmark {

namespace {

// About 20 microseconds of polling before a thread sleeps: a fill usually opens sooner, and a
// sleeping thread costs a wake-up; longer polling only burns a core that another program may want.
constexpr int kPollsBeforeSleep = 1000;

void WakeSleepers(FillSlot& slot) {
  slot.Wakeups.fetch_add(1, std::memory_order_release);
  slot.Wakeups.notify_all();
}

void WakeAllSleepers(FillRing& ring) {
  for (int a = 0; a < ring.Setup.Geometry->SlotCount; ++a) WakeSleepers(ring.Slots[a]);
}

uint64_t ThreadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Planner or writer: the slot is ready and the plan known.
void OpenFill(FillRing& ring, int64_t fill, const FillPlan& plan) {
  FillSlot& slot = SlotOf(ring, fill);
  BringCarry(ring, fill, plan);
  slot.Plan = plan;
  slot.ReadsLeft.store(ring.Setup.Geometry->SlicesPerFill, std::memory_order_relaxed);
  slot.Stamp.store(Stamp(fill, SlotState::Open), std::memory_order_release);
  WakeSleepers(slot);
}

void EndStream(FillRing& ring, int64_t endFill, bool onLongLine, const FillPlan& finalPlan) {
  ring.EndsOnLongLine = onLongLine;
  ring.FinalPlan = finalPlan;
  ring.EndFill.store(endFill, std::memory_order_release);
  WakeAllSleepers(ring);
}

// The plan of `fill` is known: open it if its slot is free, else leave the plan for the writer.
void PlanFill(FillRing& ring, int64_t fill, const FillPlan& plan) {
  FillSlot& slot = SlotOf(ring, fill);
  slot.NextPlan = plan;
  uint64_t stamp = slot.Stamp.load(std::memory_order_acquire);
  for (;;) {
    // Nobody else changes Free(fill): the only event it waits for is this plan.
    if (stamp == Stamp(fill, SlotState::Free)) return OpenFill(ring, fill, plan);
    // The slot still holds fill - SlotCount, in Open or Read.
    if (slot.Stamp.compare_exchange_weak(stamp, stamp | kPlannedFlag, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return;
  }
}

// Plans what follows `fill`, whose last line feed is at `lastLineFeed` (-1: it holds none).
void PlanAfter(FillRing& ring, int64_t fill, int32_t lastLineFeed) {
  const BufferGeometry& geometry = *ring.Setup.Geometry;
  const FillPlan& plan = SlotOf(ring, fill).Plan;
  const int32_t carry = geometry.MasterBufferBytes - 1 - lastLineFeed;
  // A carry that does not fit in front of the next read means a fill that cannot be split: the
  // writer refuses it when it gets there, after the fills before it.
  if (lastLineFeed < 0 || carry >= geometry.FrontBytes) return EndStream(ring, fill + 1, true, FillPlan{});
  const uint64_t offset = plan.FileOffset + static_cast<uint64_t>(plan.ReadBytes);
  const uint64_t unread = ring.Setup.FileSize - offset;
  const int32_t room = geometry.MasterBufferBytes - carry;
  if (unread >= static_cast<uint64_t>(room)) return PlanFill(ring, fill + 1, FillPlan{offset, carry, room});
  EndStream(ring, fill + 1, false, FillPlan{offset, carry, static_cast<int32_t>(unread)});
}

// The last reader of a fill: plans the next fill if the last slice could not, checks the fill
// as the plain loop would, and hands it to the writer.
void FinishReads(FillRing& ring, int64_t fill) {
  const BufferGeometry& geometry = *ring.Setup.Geometry;
  FillSlot& slot = SlotOf(ring, fill);
  const int32_t last = geometry.SlicesPerFill - 1;
  slot.ReadEndClock = ReadProcessClock();
  const ReadOutcome* failed = FirstFailedRead(slot, geometry.SlicesPerFill);
  slot.Check = failed ? FillCheck::ReadFailed : FillCheck::Good;
  slot.ReadError = failed ? failed->Error : 0;
  if (slot.Slices[last].Read.Complete && slot.Slices[last].LastLineFeed < 0) {
    // The last slice held no line feed: the fill's last one lies in an earlier slice, or nowhere.
    int32_t lastInFill = -1;
    for (int32_t s = last; s >= 0 && lastInFill < 0; --s) lastInFill = slot.Slices[s].LastLineFeed;
    if (slot.Check == FillCheck::Good) PlanAfter(ring, fill, lastInFill);
  }
  if (slot.Check == FillCheck::Good) {
    FillSplit split;
    if (SplitFill(FillStart(slot), geometry.MasterBufferBytes, split))
      slot.LastLineFeed = geometry.MasterBufferBytes - split.CarryLength - 1;
    else
      slot.Check = FillCheck::LongLine;
  }
  // Open(fill) to Read(fill), the Planned flag kept: Read is Open + 1. Sequentially consistent,
  // like a slice's ScannedFill: see AdvanceWriter.
  static_assert(static_cast<uint64_t>(SlotState::Read) == static_cast<uint64_t>(SlotState::Open) + 1);
  slot.Stamp.fetch_add(1, std::memory_order_seq_cst);
  AdvanceWriter(ring);
}

// The slice's own whole lines, from the line feeds in fill offsets from..to-1 (its bytes).
void MarkSliceLines(SliceRecord& record, const uint8_t* fillStart, int32_t from, int32_t to, int32_t lookahead,
                    bool firstSlice) {
  record.ReadableEnd = to;
  record.LastLineFeed = -1;
  record.ScanFirst = 0;
  record.ScanLast = -1;
  if (!record.Read.Complete || to <= from) return;
  const auto* lastLineFeed =
      static_cast<const uint8_t*>(memrchr(fillStart + from, '\n', static_cast<size_t>(to - from)));
  if (lastLineFeed == nullptr) return;
  record.LastLineFeed = static_cast<int32_t>(lastLineFeed - fillStart);
  if (!firstSlice) {
    const auto* first =
        static_cast<const uint8_t*>(std::memchr(fillStart + from, '\n', static_cast<size_t>(to - from)));
    record.ScanFirst = static_cast<int32_t>(first - fillStart) + 1;
  }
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

void ReadSlice(FillRing& ring, int64_t fill, int32_t s) {
  const RingSetup& setup = ring.Setup;
  const BufferGeometry& geometry = *setup.Geometry;
  FillSlot& slot = SlotOf(ring, fill);
  const FillPlan& plan = slot.Plan;
  const SliceSpan span = SliceOfRead(geometry, plan.ReadBytes, s);
  const bool lastSlice = s == geometry.SlicesPerFill - 1;
  const int32_t lookahead = setup.Inputs->LookaheadBytes;
  // The last slice reads the look-ahead too, for the writer's scan of the fill's last lines.
  uint64_t extra = 0;
  if (lastSlice && lookahead > 0) {
    const uint64_t end = plan.FileOffset + static_cast<uint64_t>(plan.ReadBytes);
    extra = std::min<uint64_t>(static_cast<uint64_t>(lookahead), setup.FileSize - end);
  }

  SliceRecord& record = slot.Slices[s];
  record.ReadStartTicks = ReadOrderedTimeStamp();
  const uint64_t cpu0 = ThreadCpuNanoseconds();
  record.Read =
      setup.Read(setup.ReadContext, slot.Area + span.Begin, static_cast<uint64_t>(span.End - span.Begin) + extra,
                 plan.FileOffset + static_cast<uint64_t>(span.Begin));
  record.ReadCpuNanoseconds = ThreadCpuNanoseconds() - cpu0;
  record.ReadEndTicks = ReadOrderedTimeStamp();

  // Offsets in the fill; slice 0 starts with the carried bytes, which hold no line feed.
  const int32_t from = s == 0 ? 0 : plan.CarryLength + span.Begin;
  const int32_t to = plan.CarryLength + span.End;
  if (lastSlice) slot.ReadableEnd = to + static_cast<int32_t>(extra);
  MarkSliceLines(record, FillStart(slot), from, to, lookahead, s == 0);
  if (lastSlice) {
    if (!record.Read.Complete)
      EndStream(ring, fill + 1, false, FillPlan{});  // the writer stops at this fill
    else if (record.LastLineFeed >= 0)
      PlanAfter(ring, fill, record.LastLineFeed);
  }
  if (slot.ReadsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishReads(ring, fill);
}

// The slice's own lines into its dump buffer; the writer scans whatever the buffer cannot take.
void ScanOwnLines(const FillRing& ring, const FillSlot& slot, SliceRecord& record, ScanState& state) {
  record.End = ScanEnd{ScanStop::None, 0};
  record.Dump.Used = 0;
  if (record.Read.Complete && record.ScanFirst <= record.ScanLast) {
    state.Dump = record.Dump;
    record.End =
        ScanRange(*ring.Setup.Inputs, FillStart(slot), record.ScanFirst, record.ScanLast, record.ReadableEnd, state);
    record.Dump = state.Dump;
  }
}

void ScanSlice(FillRing& ring, int64_t fill, int32_t s, ScanState& state) {
  FillSlot& slot = SlotOf(ring, fill);
  SliceRecord& record = slot.Slices[s];
  ScanOwnLines(ring, slot, record, state);
  // Sequentially consistent with the writer's letting go of WriterBusy: see AdvanceWriter.
  record.ScannedFill.store(fill, std::memory_order_seq_cst);
  AdvanceWriter(ring);
}

// Waits until the fill is open, or will never be, polling a little before sleeping.
bool AwaitFill(FillRing& ring, int64_t fill) {
  FillSlot& slot = SlotOf(ring, fill);
  auto open = [&] {
    const uint64_t stamp = slot.Stamp.load(std::memory_order_acquire);
    return StampFill(stamp) == fill && StampState(stamp) != SlotState::Free;
  };
  auto settled = [&] {
    return open() || ring.Stop.load(std::memory_order_acquire) != StreamStop::None ||
           fill >= ring.EndFill.load(std::memory_order_acquire);
  };
  for (int poll = 0; poll < kPollsBeforeSleep && !settled(); ++poll) _mm_pause();
  for (;;) {
    const uint32_t wakeups = slot.Wakeups.load(std::memory_order_acquire);
    if (settled()) break;
    slot.Wakeups.wait(wakeups, std::memory_order_acquire);
  }
  return ring.Stop.load(std::memory_order_acquire) == StreamStop::None && open();
}

void AwaitFinished(FillRing& ring, uint32_t stage) {
  for (int poll = 0; poll < kPollsBeforeSleep && ring.Finished.load(std::memory_order_acquire) < stage; ++poll)
    _mm_pause();
  for (uint32_t seen; (seen = ring.Finished.load(std::memory_order_acquire)) < stage;)
    ring.Finished.wait(seen, std::memory_order_acquire);
}

// Thread 0, once every full fill is written: the outcome if the stream stopped or no byte is
// left (false), else the final fill's slot made ready for its slices. The slot is free: its
// last fill was written.
bool PrepareFinalFill(FillRing& ring) {
  const StreamStop stop = ring.Stop.load(std::memory_order_acquire);
  if (stop != StreamStop::None) {
    ring.Outcome = {stop, ring.StopError};
    return false;
  }
  const int64_t fill = ring.EndFill.load(std::memory_order_acquire);
  const FillPlan& plan = ring.FinalPlan;
  ring.Outcome = {StreamStop::None, 0};
  if (plan.CarryLength + plan.ReadBytes == 0) return false;
  FillSlot& slot = SlotOf(ring, fill);
  BringCarry(ring, fill, plan);
  slot.Plan = plan;
  slot.ReadableEnd = plan.CarryLength + plan.ReadBytes;
  ring.FinalNext.store(0, std::memory_order_relaxed);
  ring.FinalLeft.store(ring.Setup.Geometry->SlicesPerFill, std::memory_order_relaxed);
  return true;
}

// Takes the final fill's slices until none is left: each is read (untimed, as the final fill's
// read always is) and its own lines scanned. The thread that completes the last one writes the
// fill and ends the stream.
void RunFinalSlices(FillRing& ring, ScanState& state) {
  const RingSetup& setup = ring.Setup;
  const int32_t slices = setup.Geometry->SlicesPerFill;
  const FillSlot& slot = SlotOf(ring, ring.EndFill.load(std::memory_order_acquire));
  const FillPlan& plan = slot.Plan;
  for (int32_t s; (s = ring.FinalNext.fetch_add(1, std::memory_order_relaxed)) < slices;) {
    const SliceSpan span = SliceOfRead(*setup.Geometry, plan.ReadBytes, s);
    SliceRecord& record = slot.Slices[s];
    record.Read = setup.Read(setup.ReadContext, slot.Area + span.Begin, static_cast<uint64_t>(span.End - span.Begin),
                             plan.FileOffset + static_cast<uint64_t>(span.Begin));
    const int32_t from = s == 0 ? 0 : plan.CarryLength + span.Begin;
    MarkSliceLines(record, FillStart(slot), from, plan.CarryLength + span.End, setup.Inputs->LookaheadBytes, s == 0);
    ScanOwnLines(ring, slot, record, state);
    if (ring.FinalLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ring.Outcome = WriteFinalFill(ring);
      MarkFinished(ring, 3);
    }
  }
}

void RunTeamThread(FillRing& ring, ScanState& state) {
  const int32_t slices = ring.Setup.Geometry->SlicesPerFill;
  for (;;) {
    const int64_t item = ring.NextItem.fetch_add(1, std::memory_order_relaxed);
    const int64_t fill = item / slices;
    if (!AwaitFill(ring, fill)) return;
    const int32_t s = SliceOfItem(slices, item);
    ReadSlice(ring, fill, s);
    ScanSlice(ring, fill, s, state);
  }
}

void StartRing(FillRing& ring, const RingSetup& setup) {
  ring.Setup = setup;
  setup.ScanStates[setup.Threads].Dump = setup.WriterDump;
  const BufferGeometry& geometry = *setup.Geometry;
  for (int a = 0; a < geometry.SlotCount; ++a) {
    FillSlot& slot = ring.Slots[a];
    slot.Stamp.store(Stamp(a, SlotState::Free), std::memory_order_relaxed);
    slot.Wakeups.store(0, std::memory_order_relaxed);
    slot.Area = setup.Areas[a];
    slot.Slices = setup.Slices + int64_t{a} * geometry.SlicesPerFill;
    for (int32_t s = 0; s < geometry.SlicesPerFill; ++s)
      slot.Slices[s].ScannedFill.store(-1, std::memory_order_relaxed);
  }
  ring.NextItem.store(0, std::memory_order_relaxed);
  ring.EndFill.store(INT64_MAX, std::memory_order_relaxed);
  ring.EndsOnLongLine = false;
  ring.FinalPlan = FillPlan{};
  ring.WriterBusy.store(false, std::memory_order_relaxed);
  ring.Finished.store(0, std::memory_order_relaxed);
  ring.FinalNext.store(geometry.SlicesPerFill, std::memory_order_relaxed);  // nothing to take until prepared
  ring.FinalLeft.store(0, std::memory_order_relaxed);
  ring.NextStep.store(0, std::memory_order_relaxed);
  ring.Stop.store(StreamStop::None, std::memory_order_relaxed);
  ring.StopError = 0;
  ring.WrittenFills = 0;
  ring.WritingSlice = -1;
  ring.Covered = 0;
  ring.ProgressLines = 0;
  ring.ReadCpuNanoseconds = 0;
  ring.FirstReadTicks = UINT64_MAX;
  ring.LastReadTicks = 0;
  ring.DumpBytes = 0;
  if (setup.FileSize >= static_cast<uint64_t>(geometry.MasterBufferBytes))
    PlanFill(ring, 0, FillPlan{0, 0, geometry.MasterBufferBytes});
  else
    EndStream(ring, 0, false, FillPlan{0, 0, static_cast<int32_t>(setup.FileSize)});
  if (ring.EndFill.load(std::memory_order_relaxed) == 0) MarkFinished(ring, 1);  // no full fill to write
}

}  // namespace

void BringCarry(FillRing& ring, int64_t fill, const FillPlan& plan) {
  if (fill == 0 || plan.CarryLength == 0) return;
  const FillSlot& previous = SlotOf(ring, fill - 1);
  std::memcpy(SlotOf(ring, fill).Area - plan.CarryLength,
              FillStart(previous) + ring.Setup.Geometry->MasterBufferBytes - plan.CarryLength,
              static_cast<size_t>(plan.CarryLength));
}

void ReleaseWrittenFill(FillRing& ring, int64_t fill) {
  const int64_t next = fill + ring.Setup.Geometry->SlotCount;
  FillSlot& slot = SlotOf(ring, fill);
  uint64_t stamp = slot.Stamp.load(std::memory_order_acquire);
  for (;;) {
    if (stamp & kPlannedFlag) return OpenFill(ring, next, slot.NextPlan);
    if (slot.Stamp.compare_exchange_weak(stamp, Stamp(next, SlotState::Free), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return;
  }
}

void StopStream(FillRing& ring, StreamStop why, int error) {
  ring.StopError = error;
  ring.Stop.store(why, std::memory_order_release);
  WakeAllSleepers(ring);
  MarkFinished(ring, 1);
}

void MarkFinished(FillRing& ring, uint32_t stage) {
  // A stop in the final fill's writing must not take the stage back to 1.
  uint32_t seen = ring.Finished.load(std::memory_order_relaxed);
  while (seen < stage &&
         !ring.Finished.compare_exchange_weak(seen, stage, std::memory_order_release, std::memory_order_relaxed)) {
  }
  ring.Finished.notify_all();
}

StreamOutcome RunStream(FillRing& ring, const RingSetup& setup) {
  StartRing(ring, setup);
  // A file of one slice or less: no team to start.
  if (ring.EndFill.load(std::memory_order_acquire) == 0 && ring.FinalPlan.ReadBytes <= setup.Geometry->SliceBytes) {
    if (PrepareFinalFill(ring)) RunFinalSlices(ring, setup.ScanStates[0]);
    return ring.Outcome;
  }
  // The team stays in the region to the end, sleeping on Finished between the stages: a team
  // that had left it would spin in the runtime's pool meanwhile, on cores that a short run or
  // another program needs.
#pragma omp parallel num_threads(setup.Threads) default(none) shared(ring, setup)
  {
    ScanState& state = setup.ScanStates[omp_get_thread_num()];
    RunTeamThread(ring, state);
    AwaitFinished(ring, 1);
    if (omp_get_thread_num() == 0) MarkFinished(ring, PrepareFinalFill(ring) ? 2 : 3);
    AwaitFinished(ring, 2);
    RunFinalSlices(ring, state);
    AwaitFinished(ring, 3);
  }
  return ring.Outcome;
}

int32_t ReadClockTicks(const FillRing& ring) {
  // Any CLOCKS_PER_SEC: 128-bit products, no integer ratio that could be 0.
  const unsigned __int128 ticks =
      static_cast<unsigned __int128>(ring.ReadCpuNanoseconds) * CLOCKS_PER_SEC / 1000000000u;
  return static_cast<int32_t>(static_cast<uint32_t>(ticks));
}

uint64_t ReadSpanTicks(const FillRing& ring) {
  return ring.LastReadTicks > ring.FirstReadTicks ? ring.LastReadTicks - ring.FirstReadTicks : 0;
}

}  // namespace wispmark
