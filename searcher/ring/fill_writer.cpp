// The dump writer: fills in file order, slices in order within a fill. Only the ring's writer
// runs it, and only it touches the dump file.
#include "searcher/ring/fill_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/grouped_decimal.h"
#include "searcher/scan/range_scan.h"

namespace wispmark {

namespace {

constexpr const char* kSpinner[] = {"|", "/", "-", "\\"};

// The file offset of a byte of the fill.
uint64_t FileOffsetOf(const FillToWrite& fill, int32_t at) {
  return fill.Plan->FileOffset - static_cast<uint64_t>(fill.Plan->CarryLength) + static_cast<uint64_t>(at);
}

// A signal, or an earlier part's stop, stops the run at the next step, whether or not a dump
// line is due.
RingStop OutsideStop(const DumpWriter& writer, uint64_t at) {
  const int signal = writer.Interrupt ? writer.Interrupt->load(std::memory_order_relaxed) : 0;
  if (signal != 0) return {StopReason::Signal, signal, at};
  const OtherParts& parts = writer.Parts;
  if (parts.EarlierPartStopped != nullptr && parts.EarlierPartStopped(parts.Context))
    return {StopReason::EarlierPartStopped, 0, at};
  return kNoStop;
}

// Writes the pieces whole, in order. A failed write leaves the dump cut back to the lines
// written before it, so that it never ends in part of a line.
RingStop WritePieces(DumpWriter& writer, iovec* pieces, int count, uint64_t at) {
  uint64_t total = 0;
  for (int k = 0; k < count; ++k) total += pieces[k].iov_len;
  for (uint64_t left = total; left > 0;) {
    const ssize_t written = writev(writer.DumpFile, pieces, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      if (ftruncate(writer.DumpFile, static_cast<off_t>(writer.DumpBytes)) != 0) {
        // The cut is the best the file can have; its failure changes nothing in the refusal.
      }
      return {StopReason::WriteFailed, error, at};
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
  writer.DumpBytes += total;
  return kNoStop;
}

// The writer's buffer, then `then` (a slice's buffer), into the dump.
RingStop Flush(DumpWriter& writer, uint64_t at, const DumpBuffer* then = nullptr) {
  DumpBuffer& own = writer.Scan->Dump;
  iovec pieces[2] = {{own.Bytes, static_cast<size_t>(own.Used)}, {nullptr, 0}};
  if (then != nullptr) pieces[1] = {then->Bytes, static_cast<size_t>(then->Used)};
  own.Used = 0;
  return WritePieces(writer, pieces, 2, at);
}

// Scans first..last of the fill into the writer's buffer, writing it whenever it fills.
RingStop ScanIntoDump(DumpWriter& writer, const FillToWrite& fill, int32_t first, int32_t last, int32_t readableEnd) {
  for (;;) {
    const ScanEnd end = ScanRange(*writer.Inputs, fill.Start, first, last, readableEnd, *writer.Scan);
    switch (end.Stop) {
      case ScanStop::None:
        return kNoStop;
      case ScanStop::OverlongFuzzyLine: {
        const RingStop flushed = Flush(writer, FileOffsetOf(fill, end.At));
        return flushed.Why != StopReason::None ? flushed
                                               : RingStop{StopReason::OverlongFuzzyLine, 0, FileOffsetOf(fill, end.At)};
      }
      case ScanStop::BufferFull:
        // The buffer holds the longest dump line (the geometry's promise), so an empty one takes any line.
        assert(writer.Scan->Dump.Used > 0);
        if (const RingStop flushed = Flush(writer, FileOffsetOf(fill, end.At)); flushed.Why != StopReason::None)
          return flushed;
        first = end.At;
        break;
    }
  }
}

void CountFillReads(DumpWriter& writer, const FillToWrite& fill) {
  for (int32_t s = 0; s < fill.SliceCount; ++s) {
    const SliceRecord& record = fill.Slices[s];
    writer.ReadCpuNanoseconds += record.ReadCpuNanoseconds;
    writer.FirstReadTicks = std::min(writer.FirstReadTicks, record.ReadStartTicks);
    writer.LastReadTicks = std::max(writer.LastReadTicks, record.ReadEndTicks);
  }
  if (!writer.PrintProgress) return;
  uint64_t ticks = static_cast<uint64_t>(static_cast<int64_t>(fill.Result->ReadEndClock) -
                                         static_cast<int64_t>(writer.StartClock) + 1);
  uint64_t readBytes = fill.Plan->FileOffset + static_cast<uint64_t>(fill.Plan->ReadBytes);
  if (writer.Parts.Progress != nullptr) {
    uint64_t bytes = 0, clocks = 0;
    writer.Parts.Progress(writer.Parts.Context, &bytes, &clocks);
    readBytes += bytes;
    ticks += clocks;
  }
  common::GroupedDecimalBuffer buffer;
  std::printf("%s; %s bytes/clock\r", kSpinner[writer.ProgressLines++ % 4],
              common::GroupedDecimalTail(readBytes / ticks, buffer, 14));
  std::fflush(stdout);
}

// Slice s's lines that start before `limit`: the lines crossing into it, its own lines and what
// its buffer could not take. `reached` says that the limit lies in them: nothing behind it is written.
RingStop WriteSliceLines(DumpWriter& writer, const FillToWrite& fill, int32_t s, int32_t limit, bool& reached) {
  const SliceRecord& record = fill.Slices[s];
  // Its lines, if any, cross into a later slice.
  if (record.ScanFirst > record.ScanLast) return kNoStop;
  // An occurrence of a string with a line feed that starts in the crossing lines may run on into
  // the slice, as far as the look-ahead behind them, which the slice keeps (its own lines end
  // that far before its end).
  const int32_t readableEnd = record.ScanFirst + writer.Inputs->LookaheadBytes;
  if (const RingStop stop =
          ScanIntoDump(writer, fill, writer.Covered, std::min(record.ScanFirst, limit) - 1, readableEnd);
      stop.Why != StopReason::None)
    return stop;
  if (limit <= record.ScanFirst) {
    reached = true;
    writer.Covered = limit;
    return kNoStop;
  }
  DumpBuffer own = record.Dump;
  ScanEnd end = record.End;
  reached = limit <= record.ScanLast;
  if (reached && (end.Stop == ScanStop::None || end.At >= limit)) {
    // The limit starts a line before the slice's scan stopped, at one of its marks.
    int32_t k = 0;
    while (k < record.MarkCount && record.MarkAt[k] != limit) ++k;
    assert(k < record.MarkCount);
    own.Used = k < record.MarkCount ? record.MarkUsed[k] : own.Used;
    end = ScanEnd{ScanStop::None, 0};
  }
  if (const RingStop stop = Flush(writer, FileOffsetOf(fill, record.ScanFirst), &own); stop.Why != StopReason::None)
    return stop;
  const int32_t last = std::min(record.ScanLast, limit - 1);
  writer.Covered = last + 1;
  switch (end.Stop) {
    case ScanStop::None:
      return kNoStop;
    case ScanStop::OverlongFuzzyLine:
      return {StopReason::OverlongFuzzyLine, 0, FileOffsetOf(fill, end.At)};
    case ScanStop::BufferFull:
      return ScanIntoDump(writer, fill, end.At, last, record.ReadableEnd);
  }
  return kNoStop;
}

}  // namespace

void StartFillWrite(DumpWriter& writer) { writer.Covered = 0; }

void StartDumpWriter(DumpWriter& writer) {
  writer.Covered = 0;
  writer.ProgressLines = 0;
  writer.DumpBytes = 0;
  writer.ReadCpuNanoseconds = 0;
  writer.FirstReadTicks = UINT64_MAX;
  writer.LastReadTicks = 0;
}

void ShowFillProgress(DumpWriter& writer, const FillToWrite& fill) {
  // A cut fill is the run's last, and no full one: it neither splits nor shows progress.
  if (fill.Plan->Kind == FillKind::Full && fill.Result->Check != FillCheck::Cut) CountFillReads(writer, fill);
}

RingStop WriteFillHead(DumpWriter& writer, const FillToWrite& fill, int32_t firstSlice) {
  const FillResult& result = *fill.Result;
  if (const RingStop stop = OutsideStop(writer, FileOffsetOf(fill, writer.Covered)); stop.Why != StopReason::None)
    return stop;
  ShowFillProgress(writer, fill);
  if (result.Check == FillCheck::LongLine) {
    // The lines before the long one are whole and stay found; the slices' own scans may hold
    // lines behind it, which their marks leave out. Every slice is scanned once the fill is read;
    // the slices before firstSlice are written, and all their lines lie before the long one.
    const int32_t limit = result.LongLineStart;
    const uint64_t at = FileOffsetOf(fill, limit);
    bool reached = false;
    for (int32_t s = firstSlice; s < fill.SliceCount && !reached; ++s)
      if (const RingStop stop = WriteSliceLines(writer, fill, s, limit, reached); stop.Why != StopReason::None)
        return stop;
    if (!reached) {
      if (const RingStop stop = ScanIntoDump(writer, fill, writer.Covered, limit - 1, result.ReadableEnd);
          stop.Why != StopReason::None)
        return stop;
    }
    if (const RingStop stop = Flush(writer, at); stop.Why != StopReason::None) return stop;
    return {StopReason::LongLine, 0, at};
  }
  return kNoStop;
}

RingStop WriteFillSlice(DumpWriter& writer, const FillToWrite& fill, int32_t s) {
  if (const RingStop stop = OutsideStop(writer, FileOffsetOf(fill, writer.Covered)); stop.Why != StopReason::None)
    return stop;
  // Behind a break no line is written. A slice written before its fill is read lies before any break.
  if (fill.Result != nullptr && s >= fill.Result->WrittenSlices) return kNoStop;
  bool reached = false;
  return WriteSliceLines(writer, fill, s, INT32_MAX, reached);
}

RingStop WriteFillTail(DumpWriter& writer, const FillToWrite& fill) {
  const FillResult& result = *fill.Result;
  if (const RingStop stop = OutsideStop(writer, FileOffsetOf(fill, writer.Covered)); stop.Why != StopReason::None)
    return stop;
  // A final fill up to its last byte: an unterminated last line is a line as any other. Behind a
  // break's last line feed, the bytes are none.
  const int32_t last = result.WriteEnd - 1;
  if (writer.Covered <= last) {
    if (const RingStop stop = ScanIntoDump(writer, fill, writer.Covered, last, result.ReadableEnd);
        stop.Why != StopReason::None)
      return stop;
  }
  writer.Covered = last + 1;
  const uint64_t end = FileOffsetOf(fill, result.WriteEnd);
  if (const RingStop stop = Flush(writer, end); stop.Why != StopReason::None) return stop;
  if (result.Break.Why == StopReason::None) return kNoStop;
  RingStop stop = result.Break;
  stop.At = end;
  return stop;
}

}  // namespace wispmark
