// Everything one search run holds from set-up to the report. Owned by the main thread; during
// the stream the team reads Inputs and the ring's setup, and each thread writes its own ScanState.
#pragma once

#include <atomic>
#include <cstdint>

#include "searcher/driver/command_line.h"
#include "searcher/driver/open_text_source.h"
#include "searcher/ring/buffer_geometry.h"
#include "searcher/ring/fill_ring.h"
#include "searcher/scan/scan_records.h"

namespace wispmark {

struct SearchRun {
  ScanInputs Inputs;
  int32_t StartClock;
  BufferGeometry Geometry;
  RingSetup Ring;
  const char* TextualFileName;  // as typed
  OpenedText Text;              // the textual file as the front door opened it, and its source
  uint64_t TextualFileSize;     // at set-up the file's size (a stream's 0); after the stream, the bytes of text read
  void* Block;                  // the one block of the areas and dump buffers
  int32_t FreadClocks;
  uint64_t RdtscIoTicks;
  // Opens the file that takes this process's dump lines; null: Wispmark.txt, created or truncated.
  int (*OpenDump)();
  // Where this process's share of the file lies (Wispmark-mpi); null: the whole text.
  const ShareFinder* Share;
};

// Banner, command line, regime, string, tables, OpenMP lines, all memory, files. A wrong
// parameter count prints the usage text and the speed probe and exits with 0; a refusal exits
// with 1. All memory is taken before Wispmark.txt is opened, so a refused allocation leaves an
// existing dump untouched.
void SetUpSearch(int argumentCount, char** argumentVector, SearchRun& run);

// The parts of set-up that open no file; the ring's tests build their runs with them too.
// The string prepared for its regime: pattern, tables, look-ahead, line limit.
void PrepareInputs(const SearchRequest& request, ScanInputs& inputs);
// The bytes of the longest dump line: the longest line a regime dumps, in its form.
[[nodiscard]] int64_t LongestDumpLine(const SearchRequest& request, const char* fileName);
// Every buffer of the run as run.Geometry carves them, for run.Ring.Threads threads, before
// anything is written: the areas, the dump buffers, the slice records, the scan states and the
// dump form's prefix and suffix. A refusal ends the process.
void AllocateRun(SearchRun& run, const SearchRequest& request);
// Frees what AllocateRun took; the program itself keeps it to the end.
void ReleaseRun(SearchRun& run);

// Every fill through the ring, the final one included. A stop (a line too long, a 127-byte fuzzy
// line, a failed write, a signal, or the text's failure or shrink as its source's read said)
// ends the process with its refusal (exit code 1 or 2), or for a signal by that signal, the dump
// holding the whole lines before it.
void StreamTextualFile(SearchRun& run, const std::atomic<int>& interrupt);

// Prints the stop's message and ends the process with its exit code (a signal's stop by that
// signal); returns for a stream that was not stopped.
void RefuseStop(const SearchRun& run, const RingStop& stop);

// What the report prints, gathered from one process or summed over several.
struct ReportFigures {
  Regime SearchRegime;
  uint64_t Total, Checked, Dumped;
  uint64_t TextualFileSize;
  uint64_t Elapsed;  // process-clock ticks, + 1
  int32_t FreadClocks;
  uint64_t RdtscIoTicks;
};

// The count and timing lines after the blank line, through "Wispmark: Done.".
void PrintReportLines(const ReportFigures& figures);

// Closes both files, prints the counts and timings and "Wispmark: Done.".
void PrintRunReport(SearchRun& run);

}  // namespace wispmark
