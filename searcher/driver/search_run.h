// Everything one search run holds from set-up to the report. Owned by the main thread; the
// team that streams the file only reads Inputs, and each thread writes its own ScanState.
#pragma once

#include <cstdint>
#include <cstdio>

#include "searcher/scan/pass_records.h"

inline constexpr int32_t MaximumMasterBufferSize = 2097151;  // KB; MasterBufferBytes + 65 fits int32

// Every full fill is read and scanned in slices of SliceBytes (the last slice takes the rest),
// each slice by one thread right after its read, while the bytes are still in that core's cache.
inline constexpr int FillSlotCount = 3;  // fills in flight: written, scanned, read

struct SearchRun {
  PassInputs Inputs;
  int32_t StartClock;
  int32_t MasterBufferBytes;
  // The fill slots, used in turn. Each is the page-aligned start of the bytes a read delivers; a
  // fill begins CarryLength bytes earlier, so the carried line sits right in front of the bytes
  // that continue it.
  uint8_t* ReadArea[FillSlotCount];
  int32_t FrontBytes;  // room in front of each area: more than any carry of a fill that splits
  int32_t SliceBytes;
  int32_t SlicesPerFill;
  // The dump lines of slice s of the fill in slot a: SliceDumps[a * SlicesPerFill + s].
  DumpBuffer* SliceDumps;
  int TextualFile;
  const char* TextualFileName;  // as typed
  FILE* DumpFile;
  uint64_t TextualFileSize;
  // One per thread of the team, and one more for the lines that cross slice boundaries.
  ScanState* ScanStates;
  int32_t ScanStateCount;
  ScanState FinalFill;
  int32_t FreadClocks;
  uint64_t RdtscIoTicks;
};

// Banner, command line, regime, string, tables, OpenMP lines, Master-Buffer, files. A wrong
// parameter count prints the usage text and the speed probe and exits with 0; a refusal exits with 1.
void SetUpSearch(int argumentCount, char** argumentVector, SearchRun& run);

// Every full fill through the team, then the final partial fill on this thread.
void StreamTextualFile(SearchRun& run);

// Closes both files, prints the counts and timings and "Wispmark: Done.".
void PrintRunReport(SearchRun& run);
