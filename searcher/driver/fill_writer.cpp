// The writer of the fill ring: fills in file order, slices in order within a fill. Only the
// thread holding WriterBusy runs this, and only it touches the dump file.
#include "searcher/driver/fill_writer.h"

#include <emmintrin.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/grouped_decimal.h"
#include "searcher/driver/cpu_clock.h"
#include "searcher/scan/range_scan.h"

namespace wispmark {

namespace {

constexpr const char* kSpinner[] = {"|", "/", "-", "\\"};

ScanState& WriterScan(FillRing& ring) { return ring.Setup.ScanStates[ring.Setup.Threads]; }

// Writes the pieces whole, in order. A failed write leaves the dump cut back to the lines
// written before it, so that it never ends in part of a line.
bool WritePieces(FillRing& ring, iovec* pieces, int count) {
  const int file = ring.Setup.DumpFile;
  uint64_t total = 0;
  for (int k = 0; k < count; ++k) total += pieces[k].iov_len;
  if (total == 0) return true;
  if (const int signal = ring.Setup.Interrupt ? ring.Setup.Interrupt->load(std::memory_order_relaxed) : 0) {
    StopStream(ring, StreamStop::Signal, signal);
    return false;
  }
  for (uint64_t left = total; left > 0;) {
    const ssize_t written = writev(file, pieces, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      if (ftruncate(file, static_cast<off_t>(ring.DumpBytes)) != 0) {
        // The cut is the best the file can have; its failure changes nothing in the refusal.
      }
      StopStream(ring, StreamStop::WriteFailed, error);
      return false;
    }
    left -= static_cast<uint64_t>(written);
    for (auto done = static_cast<size_t>(written); done > 0;) {
      const size_t step = std::min(done, pieces->iov_len);
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + step;
      pieces->iov_len -= step;
      done -= step;
      if (pieces->iov_len == 0 && count > 1) {
        ++pieces;
        --count;
      }
    }
  }
  ring.DumpBytes += total;
  return true;
}

bool FlushWriter(FillRing& ring, DumpBuffer* then = nullptr) {
  DumpBuffer& own = WriterScan(ring).Dump;
  iovec pieces[2] = {{own.Bytes, static_cast<size_t>(own.Used)}, {nullptr, 0}};
  if (then != nullptr) pieces[1] = {then->Bytes, static_cast<size_t>(then->Used)};
  own.Used = 0;
  return WritePieces(ring, pieces, 2);
}

// Scans first..last into the writer's buffer, writing it whenever it fills. False on a stop.
bool ScanIntoDump(FillRing& ring, const uint8_t* fill, int32_t first, int32_t last, int32_t readableEnd) {
  ScanState& writer = WriterScan(ring);
  for (;;) {
    const ScanEnd end = ScanRange(*ring.Setup.Inputs, fill, first, last, readableEnd, writer);
    switch (end.Stop) {
      case ScanStop::None:
        return true;
      case ScanStop::OverlongFuzzyLine:
        if (FlushWriter(ring)) StopStream(ring, StreamStop::OverlongFuzzyLine, 0);
        return false;
      case ScanStop::BufferFull:
        // The buffer holds the longest dump line, so an empty one always takes the next line.
        if (writer.Dump.Used == 0) {
          StopStream(ring, StreamStop::WriteFailed, ENOBUFS);
          return false;
        }
        if (!FlushWriter(ring)) return false;
        first = end.At;
        break;
    }
  }
}

void CountFillReads(FillRing& ring, const FillSlot& slot) {
  const RingSetup& setup = ring.Setup;
  for (int32_t s = 0; s < setup.Geometry->SlicesPerFill; ++s) {
    const SliceRecord& record = slot.Slices[s];
    ring.ReadCpuNanoseconds += record.ReadCpuNanoseconds;
    ring.FirstReadTicks = std::min(ring.FirstReadTicks, record.ReadStartTicks);
    ring.LastReadTicks = std::max(ring.LastReadTicks, record.ReadEndTicks);
  }
  if (!setup.PrintProgress) return;
  uint64_t ticks =
      static_cast<uint64_t>(static_cast<int64_t>(slot.ReadEndClock) - static_cast<int64_t>(setup.StartClock) + 1);
  uint64_t readBytes = slot.Plan.FileOffset + static_cast<uint64_t>(slot.Plan.ReadBytes);
  if (setup.Elsewhere != nullptr) {
    readBytes += setup.Elsewhere->Bytes.load(std::memory_order_relaxed);
    ticks += setup.Elsewhere->Clocks.load(std::memory_order_relaxed);
  }
  common::GroupedDecimalBuffer buffer;
  std::printf("%s; %s bytes/clock\r", kSpinner[ring.ProgressLines++ % 4],
              common::GroupedDecimalTail(readBytes / ticks, buffer, 14));
  std::fflush(stdout);
}

// The head of a fill: its progress line, after the checks a plain loop makes before its scan.
bool WriteFillHead(FillRing& ring, int64_t fill) {
  const FillSlot& slot = SlotOf(ring, fill);
  if (slot.Check == FillCheck::ReadFailed) {
    StopStream(ring, ReadStop(slot.ReadError), slot.ReadError);
    return false;
  }
  CountFillReads(ring, slot);
  // EndsOnLongLine is written before EndFill is released.
  const bool lastBeforeLongLine = ring.EndFill.load(std::memory_order_acquire) == fill + 1 && ring.EndsOnLongLine;
  if (slot.Check == FillCheck::LongLine || lastBeforeLongLine) {
    StopStream(ring, StreamStop::LongLine, 0);
    return false;
  }
  ring.Covered = 0;
  return true;
}

// Slice s of the fill: the lines crossing into it, its own lines, and what its buffer could not take.
bool WriteSlice(FillRing& ring, int64_t fill, int32_t s) {
  const FillSlot& slot = SlotOf(ring, fill);
  SliceRecord& record = slot.Slices[s];
  if (record.ScanFirst > record.ScanLast) return true;  // its lines, if any, cross into a later slice
  const uint8_t* start = FillStart(slot);
  // The whole fill is read by now: an occurrence of a string with a line feed that starts in the
  // crossing lines may run on into the slice.
  if (!ScanIntoDump(ring, start, ring.Covered, record.ScanFirst - 1, slot.ReadableEnd)) return false;
  if (!FlushWriter(ring, &record.Dump)) return false;
  ring.Covered = record.ScanLast + 1;
  switch (record.End.Stop) {
    case ScanStop::None:
      return true;
    case ScanStop::OverlongFuzzyLine:
      StopStream(ring, StreamStop::OverlongFuzzyLine, 0);
      return false;
    case ScanStop::BufferFull:
      return ScanIntoDump(ring, start, record.End.At, record.ScanLast, record.ReadableEnd);
  }
  return true;
}

// The lines behind the fill's last slice range, up to its last line feed.
bool WriteFillTail(FillRing& ring, int64_t fill) {
  const FillSlot& slot = SlotOf(ring, fill);
  if (!ScanIntoDump(ring, FillStart(slot), ring.Covered, slot.LastLineFeed, slot.ReadableEnd)) return false;
  return FlushWriter(ring);
}

// The writer's next step, published for the threads that bring news: fill * (SlicesPerFill + 1)
// plus 0 for the fill's head, 1 + s for its slice s.
int64_t StepOf(const FillRing& ring, int64_t fill, int32_t slice) {
  return fill * (ring.Setup.Geometry->SlicesPerFill + 1) + (slice + 1);
}

void MoveTo(FillRing& ring, int64_t fill, int32_t slice) {
  ring.WrittenFills = fill;
  ring.WritingSlice = slice;
  ring.NextStep.store(StepOf(ring, fill, slice), std::memory_order_seq_cst);
}

// Whether the step is ready: the head of a fill in state Read, or a slice whose scan is done.
// Reads atomics only, so any thread may ask.
bool StepReady(FillRing& ring, int64_t step) {
  if (ring.Stop.load(std::memory_order_seq_cst) != StreamStop::None) return false;
  const int32_t perFill = ring.Setup.Geometry->SlicesPerFill + 1;
  const int64_t fill = step / perFill;
  const auto slice = static_cast<int32_t>(step % perFill) - 1;
  if (fill >= ring.EndFill.load(std::memory_order_seq_cst)) return false;
  FillSlot& slot = SlotOf(ring, fill);
  if (slice < 0) {
    const uint64_t stamp = slot.Stamp.load(std::memory_order_seq_cst);
    return StampFill(stamp) == fill && StampState(stamp) == SlotState::Read;
  }
  return slot.Slices[slice].ScannedFill.load(std::memory_order_seq_cst) == fill;
}

bool WriteNext(FillRing& ring) {
  const int64_t fill = ring.WrittenFills;
  if (!StepReady(ring, StepOf(ring, fill, ring.WritingSlice))) return false;
  if (ring.WritingSlice < 0) {
    if (!WriteFillHead(ring, fill)) return false;
    MoveTo(ring, fill, 0);
    return true;
  }
  if (!WriteSlice(ring, fill, ring.WritingSlice)) return false;
  if (ring.WritingSlice + 1 < ring.Setup.Geometry->SlicesPerFill) {
    MoveTo(ring, fill, ring.WritingSlice + 1);
    return true;
  }
  if (!WriteFillTail(ring, fill)) return false;
  MoveTo(ring, fill + 1, -1);
  ReleaseWrittenFill(ring, fill);
  if (fill + 1 == ring.EndFill.load(std::memory_order_acquire)) MarkFinished(ring, 1);
  return true;
}

}  // namespace

void AdvanceWriter(FillRing& ring) {
  // A thread that finds the writer busy leaves its news (a fill read, a slice scanned) to it. The
  // writer looks once more after letting go; news, letting go and the look are sequentially
  // consistent, so either the writer sees the news or the bringer of the news sees it gone.
  do {
    if (ring.WriterBusy.exchange(true, std::memory_order_seq_cst)) return;
    while (WriteNext(ring)) {
    }
    ring.WriterBusy.store(false, std::memory_order_seq_cst);
  } while (StepReady(ring, ring.NextStep.load(std::memory_order_seq_cst)));
}

StreamOutcome WriteFinalFill(FillRing& ring) {
  // The writer of the last full fill may still be letting go of WriterBusy.
  while (ring.WriterBusy.exchange(true, std::memory_order_acquire)) _mm_pause();
  const int64_t fill = ring.EndFill.load(std::memory_order_acquire);
  const FillSlot& slot = SlotOf(ring, fill);
  StreamOutcome outcome{StreamStop::None, 0};
  if (const ReadOutcome* failed = FirstFailedRead(slot, ring.Setup.Geometry->SlicesPerFill)) {
    outcome = {ReadStop(failed->Error), failed->Error};
  } else {
    ring.Covered = 0;
    bool written = true;
    for (int32_t s = 0; written && s < ring.Setup.Geometry->SlicesPerFill; ++s) written = WriteSlice(ring, fill, s);
    // Up to the last byte: an unterminated last line is scanned as the regime says.
    const int32_t finalBytes = slot.ReadableEnd;
    if (written && ring.Covered < finalBytes)
      written = ScanIntoDump(ring, FillStart(slot), ring.Covered, finalBytes - 1, finalBytes);
    if (!written || !FlushWriter(ring)) outcome = {ring.Stop.load(std::memory_order_relaxed), ring.StopError};
  }
  ring.WriterBusy.store(false, std::memory_order_release);
  return outcome;
}

}  // namespace wispmark
