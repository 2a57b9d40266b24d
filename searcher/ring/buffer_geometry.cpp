#include "searcher/ring/buffer_geometry.h"

#include <algorithm>

namespace wispmark {

namespace {

constexpr int64_t kMebibyte = 1024 * 1024;
// A slice small enough to stay in a core's cache between its read and its scan, in the thread's
// own buffer, whatever the fill's size: the fill is a unit of geometry, and its memory is the
// threads' buffers and what the writer needs of its bytes.
constexpr int32_t kSliceBytes = 256 * 1024;
// An in-order source (a pipe) is read by one thread at a time, so every slice costs a hand-off
// of the read turn: larger slices pass it less often (measured: 1 MiB took a hot 4.5 GB file
// through `cat |` in 2.36 s, 256 KiB in 2.82 s).
constexpr int32_t kInOrderSliceBytes = 1024 * 1024;
// Up to six fills in flight keep every thread busy while one fill is written, with slack for a
// thread that holds a slice and loses its core for a while; they cost little now that an area is
// touched only where edges are kept (measured on a busy machine, the rare string on the hot
// 4.5 GB text, 7 runs: median 0.16 s with six, 0.19 s with four, 0.18 s with three). Above this
// size two do: a search whose slices overflow their dump buffers still touches whole areas.
constexpr int64_t kLargestSixSlotBuffer = 8 * kMebibyte;
// All dump buffers together: enough for a fill's dump lines at once in the usual cases (a slice
// dumps at most 1.5 times its bytes in the bare form); a fill that dumps more is finished by the writer.
constexpr int64_t kMostDumpBytes = 40 * kMebibyte;
constexpr int64_t kWriterDumpBytes = 1 * kMebibyte;
// Enough waiting dump lines per thread that the writer, which alone writes them, never runs dry
// while the team scans, and few enough that a string that dumps much keeps its memory small.
constexpr int64_t kWaitingBytesPerThread = 2 * kMebibyte;
// A fill of two slots gives its pages back behind the writer in pieces of this size: few calls,
// and little held behind the writer.
constexpr int64_t kGiveBackBytes = 2 * kMebibyte;

int64_t RoundUpToPage(int64_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes; }

}  // namespace

BufferGeometry PlanBufferGeometry(int32_t masterBufferBytes, int64_t longestDumpLine, int32_t sliceBytes,
                                  SourceOrder order) {
  BufferGeometry g{};
  const int64_t fill = masterBufferBytes;
  g.MasterBufferBytes = masterBufferBytes;
  g.SlotCount = 2;
  if (fill <= kLargestSixSlotBuffer) {
    // As many as keep the worst case (every area touched whole: lines longer than a slice, or
    // dump buffers that overflow) within 2 x MasterBufferBytes + 56 MiB.
    for (int32_t slots = kMostFillSlots; slots > 2; --slots) {
      const int64_t dump = std::min<int64_t>(fill * 3 / 2 * slots, kMostDumpBytes) + kWriterDumpBytes;
      if (slots * (fill + 2 * kPageBytes) + dump <= 2 * fill + 56 * kMebibyte) {
        g.SlotCount = slots;
        break;
      }
    }
  }
  // A fill that splits carries less than one sixteenth of itself (the last portion starts
  // before its last line feed); a page more keeps the read behind it page-aligned.
  g.FrontBytes = static_cast<int32_t>(RoundUpToPage(fill / 16 + kPageBytes));
  g.BackBytes = kPageBytes;  // at least the 125 bytes an occurrence of a 126-byte string runs past its line
  g.AreaBytes = int64_t{g.FrontBytes} + RoundUpToPage(fill) + g.BackBytes;
  if (sliceBytes > 0) {
    g.SliceBytes = sliceBytes;
  } else {
    g.SliceBytes = order == SourceOrder::InOrder ? kInOrderSliceBytes : kSliceBytes;
  }
  g.SlicesPerFill = static_cast<int32_t>(std::max<int64_t>(1, fill / g.SliceBytes));
  const int64_t dumpBytes = std::min<int64_t>(fill * 3 / 2 * g.SlotCount, kMostDumpBytes);
  g.SliceDumpBytes = std::max<int64_t>(1, dumpBytes / (int64_t{g.SlotCount} * g.SlicesPerFill));
  g.WriterDumpBytes = std::max(kWriterDumpBytes, longestDumpLine);
  const int64_t largestSlice = fill - int64_t{g.SlicesPerFill - 1} * g.SliceBytes;
  g.ThreadBufferBytes = RoundUpToPage(largestSlice) + 3 * kPageBytes;
  g.WaitingBytesPerThread = kWaitingBytesPerThread;
  g.GiveBackBytes = g.SlotCount == 2 ? kGiveBackBytes : 0;
  g.AreaOffset = g.FrontBytes;
  g.SliceDumpOffset = g.SlotCount * g.AreaBytes;
  g.WriterDumpOffset = g.SliceDumpOffset + g.SlotCount * g.SlicesPerFill * g.SliceDumpBytes;
  g.TotalBytes = kPageBytes + g.WriterDumpOffset + g.WriterDumpBytes;
  return g;
}

SliceSpan SliceOfRead(const BufferGeometry& geometry, int32_t readBytes, int32_t s) {
  const int64_t begin = std::min<int64_t>(int64_t{s} * geometry.SliceBytes, readBytes);
  const int64_t end =
      s == geometry.SlicesPerFill - 1 ? readBytes : std::min<int64_t>(begin + geometry.SliceBytes, readBytes);
  return {static_cast<int32_t>(begin), static_cast<int32_t>(end)};
}

}  // namespace wispmark
