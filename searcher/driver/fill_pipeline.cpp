#include "searcher/driver/fill_pipeline.h"

#include <emmintrin.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "searcher/driver/cpu_clock.h"
#include "searcher/driver/fill_reader.h"
#include "searcher/driver/refusal.h"
#include "searcher/scan/range_scan.h"

namespace {

// About 20 microseconds of polling before a thread sleeps: a fill usually opens sooner, and a
// sleeping thread costs a wake-up; longer polling only burns a core that another program may want.
constexpr int kPollsBeforeSleep = 1000;

void WakeSleepers(FillSlot& slot) {
  slot.Signal.fetch_add(1, std::memory_order_release);
  slot.Signal.notify_all();
}

void WakeAllSleepers(FillPipeline& pipeline) {
  for (FillSlot& slot : pipeline.Slots) WakeSleepers(slot);
}

void OpenFill(FillPipeline& pipeline, int64_t fill) {
  SearchRun& run = *pipeline.Run;
  FillSlot& slot = SlotOf(pipeline, fill);
  slot.Plan = slot.NextPlan;
  BringCarry(pipeline, fill, slot.Plan.CarryLength);
  slot.ReadsLeft.store(run.SlicesPerFill, std::memory_order_relaxed);
  slot.ScansLeft.store(run.SlicesPerFill, std::memory_order_relaxed);
  slot.ShortRead.store(false, std::memory_order_relaxed);
  slot.OpenVotes.store(2, std::memory_order_relaxed);
  slot.OpenedFill.store(fill, std::memory_order_release);
  WakeSleepers(slot);
}

void EndStream(FillPipeline& pipeline, int64_t endFill, bool onLongLine, const FillPlan& finalPlan) {
  pipeline.EndsOnLongLine = onLongLine;
  pipeline.FinalPlan = finalPlan;
  pipeline.EndFill.store(endFill, std::memory_order_release);
  WakeAllSleepers(pipeline);
}

// Plans what follows `fill`, whose last line feed is at `lastLineFeed` (-1: it holds none).
void PlanAfter(FillPipeline& pipeline, int64_t fill, int32_t lastLineFeed) {
  const SearchRun& run = *pipeline.Run;
  const FillSlot& slot = SlotOf(pipeline, fill);
  const int32_t carry = run.MasterBufferBytes - 1 - lastLineFeed;
  // A fill whose carry does not fit in front of the next read cannot be split either: the writer
  // refuses it when it gets there, after the fills before it.
  if (lastLineFeed < 0 || carry >= run.FrontBytes) {
    EndStream(pipeline, fill + 1, true, FillPlan{});
    return;
  }
  const uint64_t offset = slot.Plan.FileOffset + static_cast<uint64_t>(slot.Plan.ReadBytes);
  const uint64_t unread = run.TextualFileSize - offset;
  const int32_t room = run.MasterBufferBytes - carry;
  if (unread >= static_cast<uint64_t>(room)) {
    SlotOf(pipeline, fill + 1).NextPlan = FillPlan{offset, carry, room};
    VoteToOpen(pipeline, fill + 1);
  } else {
    EndStream(pipeline, fill + 1, false, FillPlan{offset, carry, static_cast<int32_t>(unread)});
  }
}

// The slices in the order they are handed out: the last one first, for the carry.
int32_t SliceOfItem(const SearchRun& run, int64_t item) {
  const auto k = static_cast<int32_t>(item % run.SlicesPerFill);
  return k == 0 ? run.SlicesPerFill - 1 : k - 1;
}

// Reads slice s of the fill and notes where its line feeds are.
void ReadSlice(FillPipeline& pipeline, int64_t fill, int32_t s) {
  const SearchRun& run = *pipeline.Run;
  FillSlot& slot = SlotOf(pipeline, fill);
  const FillPlan& plan = slot.Plan;
  const int32_t last = run.SlicesPerFill - 1;
  const int32_t begin = std::min(s * run.SliceBytes, plan.ReadBytes);
  const int32_t end = s == last ? plan.ReadBytes : std::min(begin + run.SliceBytes, plan.ReadBytes);
  uint8_t* area = run.ReadArea[fill % FillSlotCount];

  SliceLines& lines = slot.Slices[s];
  const auto started = std::chrono::steady_clock::now();
  const uint64_t tsc0 = ReadOrderedTimeStamp();
  if (!ReadFileBytes(run.TextualFile, area + begin, static_cast<uint64_t>(end - begin),
                     plan.FileOffset + static_cast<uint64_t>(begin)))
    slot.ShortRead.store(true, std::memory_order_relaxed);
  lines.ReadTicks = ReadOrderedTimeStamp() - tsc0;
  lines.ReadMicroseconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());

  // Offsets in the fill; slice 0 starts with the carried bytes, which hold no line feed.
  const uint8_t* fillStart = area - plan.CarryLength;
  const int32_t from = s == 0 ? 0 : plan.CarryLength + begin;
  const int32_t to = plan.CarryLength + end;
  const void* lastLineFeed = to > from ? memrchr(fillStart + from, '\n', static_cast<size_t>(to - from)) : nullptr;
  lines.LastLineFeed = lastLineFeed ? static_cast<int32_t>(static_cast<const uint8_t*>(lastLineFeed) - fillStart) : -1;
  lines.InteriorFirst = 0;
  if (s > 0 && lastLineFeed != nullptr) {
    const void* firstLineFeed = std::memchr(fillStart + from, '\n', static_cast<size_t>(to - from));
    lines.InteriorFirst = static_cast<int32_t>(static_cast<const uint8_t*>(firstLineFeed) - fillStart) + 1;
  }
  if (s == last && lines.LastLineFeed >= 0) PlanAfter(pipeline, fill, lines.LastLineFeed);

  if (slot.ReadsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slot.ReadEndClock = ReadProcessClock();
    if (slot.Slices[last].LastLineFeed < 0) {
      // The last slice held no line feed: the fill's last one lies in an earlier slice, or nowhere.
      int32_t lastInFill = -1;
      for (int32_t k = last; k >= 0 && lastInFill < 0; --k) lastInFill = slot.Slices[k].LastLineFeed;
      PlanAfter(pipeline, fill, lastInFill);
    }
  }
}

// Scans the whole lines inside slice s into the slice's dump buffer.
void ScanSlice(FillPipeline& pipeline, int64_t fill, int32_t s, ScanState& state) {
  const SearchRun& run = *pipeline.Run;
  FillSlot& slot = SlotOf(pipeline, fill);
  SliceLines& lines = slot.Slices[s];
  if (lines.LastLineFeed >= 0) {
    DumpBuffer& dump = SliceDump(run, fill, s);
    state.Dump = dump;
    ScanRange(run.Inputs, FillStart(run, slot, fill), lines.InteriorFirst, lines.LastLineFeed, state);
    dump = state.Dump;
  }
  lines.Stop = state.Stop;
  state.Stop = ScanStop::None;
  if (slot.ScansLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slot.CompletedFill.store(fill);
    WriteCompletedFills(pipeline);
  }
}

// Waits until the fill is open or will never be, polling a little before sleeping.
bool AwaitFill(FillPipeline& pipeline, int64_t fill) {
  FillSlot& slot = SlotOf(pipeline, fill);
  auto settled = [&] {
    return slot.OpenedFill.load(std::memory_order_acquire) == fill ||
           pipeline.Stop.load(std::memory_order_acquire) != StreamStop::None ||
           fill >= pipeline.EndFill.load(std::memory_order_acquire);
  };
  for (int poll = 0; poll < kPollsBeforeSleep && !settled(); ++poll) _mm_pause();
  for (;;) {
    const int32_t signal = slot.Signal.load(std::memory_order_acquire);
    if (settled()) break;
    slot.Signal.wait(signal, std::memory_order_acquire);
  }
  return pipeline.Stop.load(std::memory_order_acquire) == StreamStop::None &&
         slot.OpenedFill.load(std::memory_order_acquire) == fill;
}

}  // namespace

void BringCarry(const FillPipeline& pipeline, int64_t fill, int32_t carryLength) {
  if (fill == 0) return;
  const SearchRun& run = *pipeline.Run;
  const FillSlot& previous = pipeline.Slots[(fill - 1) % FillSlotCount];
  std::memcpy(run.ReadArea[fill % FillSlotCount] - carryLength,
              FillStart(run, previous, fill - 1) + run.MasterBufferBytes - carryLength,
              static_cast<size_t>(carryLength));
}

void VoteToOpen(FillPipeline& pipeline, int64_t fill) {
  if (SlotOf(pipeline, fill).OpenVotes.fetch_sub(1, std::memory_order_acq_rel) == 1) OpenFill(pipeline, fill);
}

void StopStream(FillPipeline& pipeline, StreamStop why) {
  StreamStop none = StreamStop::None;
  pipeline.Stop.compare_exchange_strong(none, why);
  WakeAllSleepers(pipeline);
}

void StartFillPipeline(FillPipeline& pipeline, SearchRun& run) {
  pipeline.Run = &run;
  for (int a = 0; a < FillSlotCount; ++a) {
    FillSlot& slot = pipeline.Slots[a];
    slot.Slices = static_cast<SliceLines*>(std::calloc(static_cast<size_t>(run.SlicesPerFill), sizeof(SliceLines)));
    if (slot.Slices == nullptr) Refuse(1, "\nWispmark: Needed memory allocation denied!\n\n");
    slot.OpenVotes.store(1);  // the first fills wait for their plan only
    slot.OpenedFill.store(-1);
    slot.CompletedFill.store(-1);
    slot.Signal.store(0);
  }
  pipeline.NextItem.store(0);
  pipeline.EndFill.store(INT64_MAX);
  pipeline.EndsOnLongLine = false;
  pipeline.WrittenFills.store(0);
  pipeline.WriterBusy.store(false);
  pipeline.Stop.store(StreamStop::None);
  pipeline.ProgressLines = 0;
  pipeline.FreadClocks = 0;
  pipeline.RdtscIoTicks = 0;

  const uint64_t fillBytes = static_cast<uint64_t>(run.MasterBufferBytes);
  if (run.TextualFileSize >= fillBytes) {
    pipeline.Slots[0].NextPlan = FillPlan{0, 0, run.MasterBufferBytes};
    VoteToOpen(pipeline, 0);
  } else {
    EndStream(pipeline, 0, false, FillPlan{0, 0, static_cast<int32_t>(run.TextualFileSize)});
  }
}

void RunFillPipelineThread(FillPipeline& pipeline, ScanState& state) {
  const SearchRun& run = *pipeline.Run;
  for (;;) {
    const int64_t item = pipeline.NextItem.fetch_add(1, std::memory_order_relaxed);
    const int64_t fill = item / run.SlicesPerFill;
    if (!AwaitFill(pipeline, fill)) return;
    const int32_t s = SliceOfItem(run, item);
    ReadSlice(pipeline, fill, s);
    ScanSlice(pipeline, fill, s, state);
  }
}
