#include <cstring>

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

void RefuseShortRead(const SearchRun& run) {
  Refuse(1, "\nWispmark: Reading %s file delivered fewer bytes than its size promised (changed or unreadable).\n",
         run.TextualFileName);
}

// The pass's dump lines go out in portion order; then any write failure ends the run.
void WriteOutDumps(SearchRun& run, PortionState* states, int count) {
  for (int k = 0; k < count; ++k) FlushDumpBuffer(run.Inputs.Dump, states[k].Dump);
  if (std::ferror(run.DumpFile)) Refuse(1, "\nWispmark: Can't write Wispmark.txt file.\n");
  for (int k = 0; k < count; ++k)
    if (states[k].Stop == ScanStop::OverlongFuzzyLine) {
      std::fflush(run.DumpFile);
      Refuse(2, "\nWispmark: Incoming xgram exceeding the limit.\n");
    }
}

void PrintProgressLine(const SearchRun& run, int32_t fillCount, uint64_t unreadBytes, int32_t clock1) {
  const uint64_t ticks = static_cast<uint64_t>(static_cast<int64_t>(clock1) - static_cast<int64_t>(run.StartClock) + 1);
  GroupedDecimalBuffer buffer;
  std::printf("%s; %s bytes/clock\r", kSpinner[fillCount % 4],
              GroupedDecimalTail((run.TextualFileSize - unreadBytes) / ticks, buffer, 14));
  std::fflush(stdout);
}

}  // namespace

void StreamTextualFile(SearchRun& run) {
  const int32_t fillBytes = run.MasterBufferBytes;
  uint64_t unreadBytes = run.TextualFileSize;
  uint64_t fileOffset = 0;
  int32_t carryLength = 0;
  int32_t fillCount = 0;
  uint32_t freadClocks = 0;  // wraps like the 32-bit clock it sums
  run.RdtscIoTicks = 0;
  while (unreadBytes >= static_cast<uint64_t>(fillBytes - carryLength)) {
    uint8_t* fill = run.ReadArea - carryLength;
    const uint64_t wanted = static_cast<uint64_t>(fillBytes - carryLength);
    const int32_t clock0 = ReadProcessClock();
    const uint64_t tsc0 = ReadSerialisedTimeStamp();
    const bool complete = ReadFileBlock(run.TextualFile, run.ReadArea, wanted, fileOffset);
    const uint64_t tsc1 = ReadSerialisedTimeStamp();
    const int32_t clock1 = ReadProcessClock();
    if (!complete) RefuseShortRead(run);
    run.RdtscIoTicks += tsc1 - tsc0;
    freadClocks += static_cast<uint32_t>(clock1) - static_cast<uint32_t>(clock0);
    unreadBytes -= wanted;
    fileOffset += wanted;
    PrintProgressLine(run, fillCount++, unreadBytes, clock1);

    FillSplit split;
    if (!SplitFill(fill, fillBytes, split))
      Refuse(1, "\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n");
    PortionTable table;
    table.MasterBuffer = fill;
    std::memcpy(table.PortionStart, split.PortionStart, sizeof table.PortionStart);
    std::memcpy(table.PortionEnd, split.PortionEnd, sizeof table.PortionEnd);
    RunParallelPass(run.Inputs, table, run.Portions);
    WriteOutDumps(run, run.Portions, PortionCount);

    carryLength = split.CarryLength;
    std::memmove(run.ReadArea - carryLength, fill + fillBytes - carryLength, static_cast<size_t>(carryLength));
  }
  run.FreadClocks = static_cast<int32_t>(freadClocks);

  // The final fill; a carry with nothing left to read is scanned too, so that an occurrence in
  // an unterminated last line does not depend on where the fills happen to end.
  const int32_t finalBytes = carryLength + static_cast<int32_t>(unreadBytes);
  if (finalBytes == 0) return;
  if (unreadBytes > 0 && !ReadFileBlock(run.TextualFile, run.ReadArea, unreadBytes, fileOffset)) RefuseShortRead(run);
  ScanRange(run.Inputs, run.ReadArea - carryLength, 0, finalBytes - 1, run.FinalFill);
  WriteOutDumps(run, &run.FinalFill, 1);
}
