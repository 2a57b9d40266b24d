// The writer of the fill pipeline: completed fills, one at a time and in file order.
#include <cstdio>

#include "common/grouped_decimal.h"
#include "searcher/driver/fill_pipeline.h"
#include "searcher/driver/portion_split.h"
#include "searcher/scan/range_scan.h"

namespace {

constexpr const char* kSpinner[] = {"|", "/", "-", "\\"};

void CountFillRead(FillPipeline& pipeline, const FillSlot& slot) {
  const SearchRun& run = *pipeline.Run;
  for (int32_t s = 0; s < run.SlicesPerFill; ++s) {
    pipeline.FreadClocks += slot.Slices[s].ReadMicroseconds * (CLOCKS_PER_SEC / 1000000);
    pipeline.RdtscIoTicks += slot.Slices[s].ReadTicks;
  }
  const uint64_t ticks =
      static_cast<uint64_t>(static_cast<int64_t>(slot.ReadEndClock) - static_cast<int64_t>(run.StartClock) + 1);
  const uint64_t readBytes = slot.Plan.FileOffset + static_cast<uint64_t>(slot.Plan.ReadBytes);
  GroupedDecimalBuffer buffer;
  std::printf("%s; %s bytes/clock\r", kSpinner[pipeline.ProgressLines++ % 4],
              GroupedDecimalTail(readBytes / ticks, buffer, 14));
  std::fflush(stdout);
}

// The fill's dump lines in file order: each slice's crossing line in front of its own lines.
// False when a fuzzy line too long for the matrix stopped a scan; every other line of the fill
// is written all the same.
bool WriteFillLines(FillPipeline& pipeline, int64_t fill, const FillSlot& slot) {
  const SearchRun& run = *pipeline.Run;
  ScanState& crossing = run.ScanStates[run.ScanStateCount - 1];
  const uint8_t* fillStart = FillStart(run, slot, fill);
  bool going = true;
  int32_t lineStart = 0;  // the first byte not yet scanned
  for (int32_t s = 0; s < run.SlicesPerFill; ++s) {
    const SliceLines& lines = slot.Slices[s];
    if (lines.LastLineFeed < 0) continue;
    ScanRange(run.Inputs, fillStart, lineStart, lines.InteriorFirst - 1, crossing);
    FlushDumpBuffer(run.Inputs.Dump, crossing.Dump);
    going = going && crossing.Stop == ScanStop::None;
    crossing.Stop = ScanStop::None;
    FlushDumpBuffer(run.Inputs.Dump, SliceDump(run, fill, s));
    going = going && lines.Stop == ScanStop::None;
    lineStart = lines.LastLineFeed + 1;
  }
  return going;
}

// False when the stream stops at this fill.
bool WriteFill(FillPipeline& pipeline, int64_t fill) {
  const SearchRun& run = *pipeline.Run;
  const FillSlot& slot = SlotOf(pipeline, fill);
  if (slot.ShortRead.load(std::memory_order_relaxed)) {
    StopStream(pipeline, StreamStop::ShortRead);
    return false;
  }
  CountFillRead(pipeline, slot);
  FillSplit split;
  // EndsOnLongLine is written once, before EndFill is released.
  const bool lastBeforeLongLine =
      pipeline.EndFill.load(std::memory_order_acquire) == fill + 1 && pipeline.EndsOnLongLine;
  if (!SplitFill(FillStart(run, slot, fill), run.MasterBufferBytes, split) || lastBeforeLongLine) {
    StopStream(pipeline, StreamStop::LongLine);
    return false;
  }
  const bool going = WriteFillLines(pipeline, fill, slot);
  if (std::ferror(run.DumpFile)) {
    StopStream(pipeline, StreamStop::WriteFailure);
    return false;
  }
  if (!going) StopStream(pipeline, StreamStop::OverlongFuzzyLine);
  return going;
}

bool NextFillCompleted(FillPipeline& pipeline) {
  const int64_t next = pipeline.WrittenFills.load();
  return pipeline.Stop.load() == StreamStop::None && SlotOf(pipeline, next).CompletedFill.load() == next;
}

}  // namespace

void WriteCompletedFills(FillPipeline& pipeline) {
  // A fill completed while the writer was letting go is seen by the check after letting go, or
  // its completer finds the writer free: the sequentially consistent order leaves no third way.
  do {
    if (pipeline.WriterBusy.exchange(true)) return;
    while (NextFillCompleted(pipeline)) {
      const int64_t fill = pipeline.WrittenFills.load();
      if (!WriteFill(pipeline, fill)) break;
      pipeline.WrittenFills.store(fill + 1);
      VoteToOpen(pipeline, fill + FillSlotCount);
    }
    pipeline.WriterBusy.store(false);
  } while (NextFillCompleted(pipeline));
}
