#include <cstring>
#include <utility>

#include "common/grouped_decimal.h"
#include "searcher/driver/cpu_clock.h"
#include "searcher/driver/fill_reader.h"
#include "searcher/driver/portion_split.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/scan/parallel_pass.h"
#include "searcher/scan/portion_scan.h"

namespace {

constexpr const char* kSpinner[] = {"|", "/", "-", "\\"};

[[noreturn]] void RefuseShortRead(const SearchRun& run) {
  Refuse(1, "\nWispmark: Reading %s file delivered fewer bytes than its size promised (changed or unreadable).\n",
         run.TextualFileName);
}

// The previous pass's dump lines, in portion order.
void WritePendingDumps(SearchRun& run) {
  for (DumpBuffer& buffer : run.PendingDumps) FlushDumpBuffer(run.Inputs.Dump, buffer);
}

void RefuseOnWriteFailure(const SearchRun& run) {
  if (std::ferror(run.DumpFile)) Refuse(1, "\nWispmark: Can't write Wispmark.txt file.\n");
}

// A line too long for the fuzzy matrix ends the run, once every line found so far is written.
void StopOnOverlongLine(SearchRun& run, bool met) {
  if (!met) return;
  std::fflush(run.DumpFile);
  Refuse(2, "\nWispmark: Incoming xgram exceeding the limit.\n");
}

// After a pass: the lines it found become the pending ones.
void EndPass(SearchRun& run) {
  RefuseOnWriteFailure(run);
  bool stop = false;
  for (int k = 0; k < PortionCount; ++k) {
    std::swap(run.Portions[k].Dump, run.PendingDumps[k]);
    stop = stop || run.Portions[k].Stop == ScanStop::OverlongFuzzyLine;
  }
  if (stop) WritePendingDumps(run);
  StopOnOverlongLine(run, stop);
}

void WriteFinalFillDump(SearchRun& run) {
  FlushDumpBuffer(run.Inputs.Dump, run.FinalFill.Dump);
  RefuseOnWriteFailure(run);
  StopOnOverlongLine(run, run.FinalFill.Stop == ScanStop::OverlongFuzzyLine);
}

// What the team does beside the portions: task 0 writes the previous pass's dump lines, the
// others read the next block.
struct PassSideWork {
  SearchRun* Run;
  BlockRead* Read;
};

void RunPassSideTask(void* context, int task) {
  PassSideWork& work = *static_cast<PassSideWork*>(context);
  if (task == 0)
    WritePendingDumps(*work.Run);
  else
    ReadBlockSlice(work.Read, task - 1);
}

// Where the streaming stands: the bytes of the file not yet asked for, and the read timings.
struct Stream {
  uint64_t UnreadBytes;
  uint64_t FileOffset;
  int32_t FillCount;
  uint32_t FreadClocks;  // wraps like the 32-bit clock it sums
};

void CountFullFillRead(SearchRun& run, Stream& stream, int32_t clock0, uint64_t tsc0, const BlockRead& read) {
  run.RdtscIoTicks += read.FinishedTimeStamp - tsc0;
  stream.FreadClocks += static_cast<uint32_t>(read.FinishedClock) - static_cast<uint32_t>(clock0);
  const uint64_t ticks =
      static_cast<uint64_t>(static_cast<int64_t>(read.FinishedClock) - static_cast<int64_t>(run.StartClock) + 1);
  GroupedDecimalBuffer buffer;
  std::printf("%s; %s bytes/clock\r", kSpinner[stream.FillCount++ % 4],
              GroupedDecimalTail((run.TextualFileSize - stream.UnreadBytes) / ticks, buffer, 14));
  std::fflush(stdout);
}

// Plans the read of the next block: a full fill behind `carryLength` carried bytes when enough
// is left, else whatever remains (the final fill).
bool PlanNextRead(SearchRun& run, Stream& stream, int area, int32_t carryLength, BlockRead& read) {
  const uint64_t room = static_cast<uint64_t>(run.MasterBufferBytes - carryLength);
  const bool full = stream.UnreadBytes >= room;
  const uint64_t wanted = full ? room : stream.UnreadBytes;
  PlanBlockRead(read, run.TextualFile, run.ReadArea[area], wanted, stream.FileOffset);
  stream.UnreadBytes -= wanted;
  stream.FileOffset += wanted;
  return full;
}

}  // namespace

void StreamTextualFile(SearchRun& run) {
  const int32_t fillBytes = run.MasterBufferBytes;
  Stream stream{run.TextualFileSize, 0, 0, 0};
  run.RdtscIoTicks = 0;
  int area = 0;
  int32_t carryLength = 0;

  BlockRead read;
  int32_t clock0 = ReadProcessClock();
  uint64_t tsc0 = ReadSerialisedTimeStamp();
  bool full = PlanNextRead(run, stream, area, 0, read);
  ReadPlannedBlock(read);
  if (read.Short.load()) RefuseShortRead(run);
  while (full) {
    CountFullFillRead(run, stream, clock0, tsc0, read);
    uint8_t* fill = run.ReadArea[area] - carryLength;
    FillSplit split;
    if (!SplitFill(fill, fillBytes, split))
      Refuse(1, "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n");

    // The carry goes in front of the other area, and the team reads the next block behind it
    // while it scans this fill.
    const int next = 1 - area;
    carryLength = split.CarryLength;
    std::memcpy(run.ReadArea[next] - carryLength, fill + fillBytes - carryLength, static_cast<size_t>(carryLength));
    clock0 = ReadProcessClock();
    tsc0 = ReadSerialisedTimeStamp();
    full = PlanNextRead(run, stream, next, carryLength, read);
    PassSideWork work{&run, &read};
    RunParallelPass(run.Inputs, split.Portions, run.Portions, SideWork{1 + read.Slices, RunPassSideTask, &work});
    EndPass(run);
    if (read.Short.load()) RefuseShortRead(run);
    area = next;
  }
  run.FreadClocks = static_cast<int32_t>(stream.FreadClocks);
  WritePendingDumps(run);

  // The final fill; a carry with nothing left to read is scanned too, so that an occurrence in
  // an unterminated last line does not depend on where the fills happen to end.
  const int32_t finalBytes = carryLength + static_cast<int32_t>(read.Length);
  if (finalBytes == 0) return;
  ScanRange(run.Inputs, run.ReadArea[area] - carryLength, 0, finalBytes - 1, run.FinalFill);
  WriteFinalFillDump(run);
}
