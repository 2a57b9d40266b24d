// Wispmark-mpi: Wispmark's search of one file by several processes (mpirun -n R), each with
// its own OpenMP team and its own byte range of the file (of a compressed file, the units that
// start in its range of the compressed bytes); the dump and the count line are Wispmark's.
// Process 0 prints the console; the others print nothing.
//
// Threads: the main thread makes every MPI call (MPI_THREAD_FUNNELED) and, while the stream
// runs on a thread of its own with the ring's team, joins the rounds of mpi_stop.h. A team
// run from the main thread would leave no one to answer a round until the stream has ended,
// and a stop in an earlier part could not reach it in time.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "searcher/driver/dump_file.h"
#include "searcher/driver/open_text_source.h"
#include "searcher/driver/program_start.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/mpi/mpi_dump.h"
#include "searcher/mpi/mpi_range.h"
#include "searcher/mpi/mpi_stop.h"
#include "searcher/ring/cpu_clock.h"

namespace wispmark {
namespace {

// Static, as in Wispmark: the scan states' Levenshtein matrices and the ring's records.
SearchRun Run;
FillRing Ring;
RoundNews News;
// The byte range that the front door opened for this process; it counts the bytes read.
const RangeBytes& Range = Run.Text.Range;

// Where a part cannot be copied in the kernel it goes through this much memory at a time:
// measured, 1 MiB copies faster than 256 KiB or 4 MiB (which no longer stays in the cache).
constexpr uint64_t kCopyBufferBytes = 1 << 20;

// Every exit that set-up makes (usage text, refusals) passes here. The usage text ends every
// process alike with 0; a refusal may be one process's alone (an allocation), and the others
// would wait for it in a collective: the whole run is aborted with the refusal's exit code.
// A refusal that every process makes alike (a file that cannot be opened) is printed by process
// 0 alone, so the others give it a second to abort the run with its message first.
void EndMpiAtExit(int status, void* rank) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  std::fflush(stdout);
  if (status == 0) {
    MPI_Finalize();
    return;
  }
  if (*static_cast<const int*>(rank) != 0) sleep(1);
  MPI_Abort(MPI_COMM_WORLD, status);
}

// Process 0 writes Wispmark.txt itself, from its start; the others write into unnamed files
// until their offsets are known.
int OpenLaterPart() {
  const int part = OpenPartFile();
  if (part < 0) Refuse(1, "Wispmark: Can't open a part of Wispmark.txt beside it (%s).\n", std::strerror(errno));
  return part;
}

// The stream, on a thread of its own; the main thread waits for its end between rounds.
struct StreamThread {
  std::mutex Lock;
  std::condition_variable Ended;
  bool Done = false;           // under Lock
  RingStop Outcome = kNoStop;  // written before Done, read after it
};

// A compressed file's share counts the decoded bytes of its own units; a byte range what it read.
uint64_t BytesReadHere() {
  if (Run.Text.Share != nullptr) return Run.Text.Share->OwnBytes.load(std::memory_order_relaxed);
  return Range.Delivered.load(std::memory_order_relaxed);
}

PartState SampleStream(void* context) {
  auto& stream = *static_cast<StreamThread*>(context);
  PartState state{};
  state.BytesRead = BytesReadHere();
  state.OwnTextBytes = state.BytesRead;
  state.Clocks = static_cast<uint64_t>(static_cast<int64_t>(ReadProcessClock()) - Run.StartClock);
  std::lock_guard<std::mutex> hold(stream.Lock);
  if (stream.Done) {
    state.Done = 1;
    state.Stop = static_cast<int32_t>(stream.Outcome.Why);
    state.Error = stream.Outcome.Error;
    state.StoppedByEarlierPart = stream.Outcome.Why == StopReason::EarlierPartStopped;
    state.DumpBytes = Ring.Writer.DumpBytes;
    // Read again now that the stream is seen ended (under the lock that its end was set under):
    // the count read above may be from before its last read, and the report and a decoder's
    // failure count on the final one.
    state.BytesRead = BytesReadHere();
    state.OwnTextBytes = state.BytesRead;
    // A decoder's words hold the byte in this share's text: sent in parts, told again by process 0.
    const CompressedSource* decoded = Run.Text.Decoded;
    if (stream.Outcome.Reason != nullptr && decoded != nullptr && decoded->FailureReason[0] != '\0') {
      std::snprintf(state.FailureReason, sizeof state.FailureReason, "%s", decoded->FailureReason);
      state.FailureByte = decoded->FailureByte;
    }
  }
  return state;
}

void AwaitStream(void* context, int milliseconds) {
  auto& stream = *static_cast<StreamThread*>(context);
  std::unique_lock<std::mutex> hold(stream.Lock);
  stream.Ended.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return stream.Done; });
}

// Process 0 alone carries the outcome's exit code (mpirun's), after every process has ended
// MPI: a process that ended with another code first would have mpirun abort the others,
// process 0 before its message is out.
[[noreturn]] void EndRun(int rank, const RingStop& outcome) {
  std::fflush(stdout);
  MPI_Finalize();
  if (rank == 0) RefuseStop(Run, outcome);  // prints the stop's message and ends; returns for none
  std::exit(0);
}

struct Range64 {
  uint64_t Offset;
  int64_t Error;
};

// Where this process's range lies: each process finds its own line start and learns the next
// one's. A start that could not be read leaves the range before it without an end: that
// range stops as a failed read at its start (Unbounded), and those after it as after any stop.
struct PartRange {
  uint64_t Begin, End;
  int Unbounded;  // the first range without an end; the number of processes when none
  int EndError;   // why this range has no end
};

PartRange FindRange(int rank, int ranks, int file, uint64_t fileSize) {
  const LineStart start = FindLineStart(file, NominalStart(rank, ranks, fileSize), fileSize);
  std::vector<Range64> starts(static_cast<size_t>(ranks) + 1);
  const Range64 mine{start.Offset, start.Error};
  MPI_Allgather(&mine, sizeof mine, MPI_BYTE, starts.data(), sizeof mine, MPI_BYTE, MPI_COMM_WORLD);
  starts[static_cast<size_t>(ranks)] = {fileSize, 0};
  PartRange range{starts[static_cast<size_t>(rank)].Offset, 0, ranks,
                  static_cast<int>(starts[static_cast<size_t>(rank) + 1].Error)};
  range.End = std::max(range.Begin, starts[static_cast<size_t>(rank) + 1].Offset);
  for (int r = 1; r < ranks && range.Unbounded == ranks; ++r)
    if (starts[static_cast<size_t>(r)].Error != 0) range.Unbounded = r - 1;
  return range;
}

// This process's share of the file, found when the front door has opened it (a regular file,
// not compressed): its range, and the bytes the ring reads from its start.
struct ShareOfThisProcess {
  int Rank, Ranks;
  PartRange Part;  // set by FindShare
};
ShareOfThisProcess Share;

ByteShare FindShare(void* context, int file, uint64_t fileSize) {
  auto& share = *static_cast<ShareOfThisProcess*>(context);
  share.Part = FindRange(share.Rank, share.Ranks, file, fileSize);
  const PartRange& range = share.Part;
  return {range.Begin, RangeReadBytes(range.Begin, range.End, fileSize, Run.Inputs.LookaheadBytes)};
}

// A compressed file: the units that start in this process's r-th of its compressed bytes. Every
// process finds the units with the same threads and group size, the fewest any process has, so
// that all find the same units.
CompressedShare FindCompressedShare(void* context, uint64_t fileSize) {
  auto& share = *static_cast<ShareOfThisProcess*>(context);
  int layoutThreads = std::max(1, Run.Ring.Threads);
  MPI_Allreduce(MPI_IN_PLACE, &layoutThreads, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  share.Part = PartRange{0, 0, share.Ranks, 0};
  return CompressedShare{NominalStart(share.Rank, share.Ranks, fileSize),
                         NominalStart(share.Rank + 1, share.Ranks, fileSize),
                         layoutThreads,
                         UnitGroupBytes(fileSize, layoutThreads),
                         share.Rank == 0,
                         Run.Inputs.LookaheadBytes};
}

const ShareFinder kShareFinder{FindShare, &Share, FindCompressedShare};

// Streams the range on a thread of its own while the main thread joins the rounds; returns
// every process's final record.
std::vector<PartState> StreamRange(int rank, int ranks, const PartRange& range) {
  RingSetup& setup = Run.Ring;
  setup.PrintProgress = rank == 0;
  setup.Parts = OtherPartsOf(News, rank == 0 && ranks > 1);
  setup.Interrupt = &Interrupt;

  StreamThread stream;
  std::thread streamer;
  if (rank < range.Unbounded) {
    streamer = std::thread([&stream, &setup] {
      const RingStop outcome = RunStream(Ring, setup).Stop;
      std::lock_guard<std::mutex> hold(stream.Lock);
      stream.Outcome = outcome;
      stream.Done = true;
      stream.Ended.notify_all();
    });
  } else {
    stream.Outcome = rank == range.Unbounded ? RingStop{StopReason::ReadFailed, range.EndError, 0}
                                             : RingStop{StopReason::EarlierPartStopped, 0, 0};
    stream.Done = true;
  }
  const LocalStream local{&News, SampleStream, AwaitStream, &stream};
  std::vector<PartState> parts = ExchangeUntilAllDone(rank, ranks, local);
  if (streamer.joinable()) streamer.join();
  return parts;
}

struct PlacedPart {
  uint64_t Offset;  // in Wispmark.txt
  uint64_t Bytes;   // of the part that reached the dump, in whole lines
  int64_t Error;    // of its copy
};

// The dump in file order: the parts up to the first stop, each at the offset that the sizes of
// those before it give, copied in parallel. Returns the run's outcome: the first stop's, or a
// failed copy's when that comes first.
RingStop PlaceDump(int rank, int ranks, const std::vector<PartState>& parts) {
  const int dumpFile = Run.Ring.DumpFile;
  const int decider = FirstStoppedPart(parts);
  const uint64_t partBytes = rank <= decider ? parts[static_cast<size_t>(rank)].DumpBytes : 0;
  uint64_t offset = 0;
  MPI_Exscan(&partBytes, &offset, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (rank == 0) offset = 0;  // Exscan leaves the first process's result undefined
  PartCopy copy{partBytes, 0};
  if (rank != 0) {
    if (partBytes > 0) {
      auto* buffer = static_cast<uint8_t*>(std::malloc(kCopyBufferBytes));
      copy = buffer ? CopyPartIntoDump(dumpFile, partBytes, offset, buffer, kCopyBufferBytes) : PartCopy{0, ENOMEM};
      std::free(buffer);
    }
    close(dumpFile);
  }
  std::vector<PlacedPart> placed(static_cast<size_t>(ranks));
  const PlacedPart myPlace{offset, copy.GoodBytes, copy.Error};
  MPI_Allgather(&myPlace, sizeof myPlace, MPI_BYTE, placed.data(), sizeof myPlace, MPI_BYTE, MPI_COMM_WORLD);

  RingStop outcome = kNoStop;
  int lastPart = std::min(decider, ranks - 1);
  if (decider < ranks) {
    const PartState& stop = parts[static_cast<size_t>(decider)];
    outcome = {static_cast<StopReason>(stop.Stop), stop.Error, 0};
    static char failureText[160];  // to the end of the run, as a source's own words are
    if (stop.FailureReason[0] != '\0') {
      DecodedFailureText(parts, decider, failureText, sizeof failureText);
      outcome.Reason = failureText;
    }
  }
  for (int r = 0; r <= lastPart; ++r) {
    if (placed[static_cast<size_t>(r)].Error != 0) {
      outcome = {StopReason::WriteFailed, static_cast<int>(placed[static_cast<size_t>(r)].Error), 0};
      lastPart = r;
      break;
    }
  }
  // The dump ends where the last written part ends: a longer old dump's tail, or a part after
  // a failed copy, never survives.
  const PlacedPart& last = placed[static_cast<size_t>(lastPart)];
  int64_t dumpError = 0;
  if (rank == 0) {
    if (ftruncate(dumpFile, static_cast<off_t>(last.Offset + last.Bytes)) != 0) dumpError = errno;
    // A file system that writes late (NFS, a full quota) reports it here at the latest.
    if (close(dumpFile) != 0 && dumpError == 0) dumpError = errno;
  }
  MPI_Bcast(&dumpError, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  if (dumpError != 0 && outcome.Why == StopReason::None)
    outcome = {StopReason::WriteFailed, static_cast<int>(dumpError), 0};
  return outcome;
}

struct PartFigures {
  uint64_t Total, Checked, Dumped;
  uint64_t TextBytes;  // a compressed file's share: the decoded bytes of its own units
  uint64_t Clocks;     // process-clock ticks from set-up to the files' close
  int64_t FreadClocks;
  uint64_t RdtscIoTicks;
};

// The report over all processes, printed by process 0: the counts and processor clocks summed,
// the longest read span (the processes read at the same time, and their time-stamp counters
// need not agree).
void ReportAll(int rank, int ranks) {
  close(Run.Text.File);
  const RingSetup& setup = Run.Ring;
  PartFigures figures{};
  for (const ScanState& state : std::span(setup.ScanStates, static_cast<size_t>(setup.Threads) + 1)) {
    figures.Total += state.TotalXgrams;
    figures.Checked += state.CheckedXgrams;
    figures.Dumped += state.DumpedXgrams;
  }
  figures.TextBytes = BytesReadHere();
  figures.FreadClocks = ReadClockTicks(Ring);
  figures.RdtscIoTicks = ReadSpanTicks(Ring);
  figures.Clocks = static_cast<uint64_t>(static_cast<int64_t>(ReadProcessClock()) - Run.StartClock);
  std::vector<PartFigures> all(static_cast<size_t>(ranks));
  MPI_Gather(&figures, sizeof figures, MPI_BYTE, all.data(), sizeof figures, MPI_BYTE, 0, MPI_COMM_WORLD);
  if (rank != 0) return;
  // A compressed file's size in the report is its decoded text's, as Wispmark counts it.
  const bool decoded = Run.Text.Share != nullptr;
  ReportFigures report{Run.Inputs.SearchRegime, 0, 0, 0, decoded ? 0 : Run.TextualFileSize, 1, 0, 0};
  int64_t freadClocks = 0;
  for (const PartFigures& part : all) {
    if (decoded) report.TextualFileSize += part.TextBytes;
    report.Total += part.Total;
    report.Checked += part.Checked;
    report.Dumped += part.Dumped;
    report.Elapsed += part.Clocks;
    freadClocks += part.FreadClocks;
    report.RdtscIoTicks = std::max(report.RdtscIoTicks, part.RdtscIoTicks);
  }
  report.FreadClocks = static_cast<int32_t>(static_cast<uint32_t>(freadClocks));
  std::printf("\n");
  PrintReportLines(report);
}

}  // namespace

int Main(int argumentCount, char** argumentVector) {
  // Before MPI_Init, which writes shared-memory files (a file-size limit binds them) and starts
  // threads of its own.
  StartProgram(argumentVector);
  int provided = 0;
  MPI_Init_thread(&argumentCount, &argumentVector, MPI_THREAD_FUNNELED, &provided);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  static int ownRank;
  ownRank = rank;
  on_exit(EndMpiAtExit, &ownRank);
  if (rank != 0) {
    // One console: process 0's. The others' set-up says the same and their stops go to it.
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) dup2(nowhere, STDOUT_FILENO);
  }
  Run.OpenDump = rank == 0 ? OpenDumpFile : OpenLaterPart;
  Share.Rank = rank;
  Share.Ranks = ranks;
  Run.Share = &kShareFinder;
  SetUpSearch(argumentCount, argumentVector, Run);
  CatchStopSignals();

  const PartRange range = Share.Part;
  const std::vector<PartState> parts = StreamRange(rank, ranks, range);
  const RingStop outcome = PlaceDump(rank, ranks, parts);
  if (outcome.Why == StopReason::None) ReportAll(rank, ranks);
  EndRun(rank, outcome);
}

}  // namespace wispmark

int main(int argumentCount, char** argumentVector) { return wispmark::Main(argumentCount, argumentVector); }
