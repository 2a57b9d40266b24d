// Everything one search run holds from set-up to the report. Owned by the main thread; the
// parallel passes only read Inputs and the portion table, and each write their own PortionState.
#pragma once

#include <cstdint>
#include <cstdio>

#include "searcher/scan/pass_records.h"

inline constexpr int32_t MaximumMasterBufferSize = 2097151;  // KB; MasterBufferBytes + 65 fits int32

struct SearchRun {
  PassInputs Inputs;
  int32_t StartClock;
  int32_t MasterBufferBytes;
  // Two fill areas: the team scans one while it reads the next fill into the other. Each is the
  // page-aligned start of the bytes a read delivers; a fill begins CarryLength bytes earlier, so
  // the carried line sits right in front of the bytes that continue it.
  uint8_t* ReadArea[2];
  int TextualFile;
  const char* TextualFileName;  // as typed
  FILE* DumpFile;
  uint64_t TextualFileSize;
  PortionState Portions[PortionCount];
  // The previous pass's dump lines, swapped out of the portions so that the team writes them
  // during the next pass; they go out in portion order, so the dump keeps the file's order.
  DumpBuffer PendingDumps[PortionCount];
  PortionState FinalFill;
  int32_t FreadClocks;
  uint64_t RdtscIoTicks;
};

// Banner, command line, regime, string, tables, OpenMP lines, Master-Buffer, files. A wrong
// parameter count prints the usage text and the speed probe and exits with 0; a refusal exits with 1.
void SetUpSearch(int argumentCount, char** argumentVector, SearchRun& run);

// Every full fill through one parallel pass, then the final partial fill on this thread.
void StreamTextualFile(SearchRun& run);

// Closes both files, prints the counts and timings and "Wispmark: Done.".
void PrintRunReport(SearchRun& run);
