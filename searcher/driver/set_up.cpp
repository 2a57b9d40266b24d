#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/grouped_decimal.h"
#include "searcher/driver/command_line.h"
#include "searcher/driver/cpu_clock.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/driver/usage_text.h"
#include "searcher/kernels/skip_tables.h"

namespace wispmark {

namespace {

// Below this an old dump is truncated in place: cheap, and no thread is started for it.
constexpr off_t kLargeOldDump = 64 << 20;
constexpr const char* kAllocationDenied = "\nWispmark: Needed memory allocation denied!\n\n";

ReadOutcome ReadTextualFile(void* context, uint8_t* destination, uint64_t length, uint64_t fileOffset) {
  const int file = *static_cast<const int*>(context);
  while (length > 0) {
    const ssize_t got = pread(file, destination, static_cast<size_t>(std::min<uint64_t>(length, 1 << 30)),
                              static_cast<off_t>(fileOffset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {false, errno};
    if (got == 0) return {false, 0};
    destination += got;
    length -= static_cast<uint64_t>(got);
    fileOffset += static_cast<uint64_t>(got);
  }
  return {true, 0};
}

void PrepareInputs(const SearchRequest& request, ScanInputs& inputs) {
  inputs.SearchRegime = request.SearchRegime;
  std::memcpy(inputs.Pattern, request.Pattern, sizeof inputs.Pattern);
  inputs.PatternLength = request.PatternLength;
  const int32_t m = request.PatternLength;
  inputs.LookaheadBytes = 0;
  inputs.XgramLimit = request.SearchRegime == Regime::Fuzzy ? FuzzyCopyLimit : WildcardsLineLimit;
  if (request.SearchRegime == Regime::Exact) {
    BuildSkipTables(inputs.Pattern, m);
    if (std::memchr(inputs.Pattern, '\n', static_cast<size_t>(m)) != nullptr) inputs.LookaheadBytes = m - 1;
  } else if (request.SearchRegime == Regime::Wildcards) {
    CompileWildcardProgram(inputs.Pattern, m, inputs.Wildcards);
  }
  inputs.Fuzzy = FuzzyString{reinterpret_cast<const uint8_t*>(request.Typed), m, static_cast<uint32_t>(request.Bound)};
}

// The longest dump line: the longest line a regime dumps, in its form.
int64_t LongestDumpLine(const SearchRequest& request, const char* fileName) {
  const int64_t source = request.PatternLength + 3 + static_cast<int64_t>(std::strlen(fileName)) + 3;
  if (request.SearchRegime == Regime::Fuzzy) return FuzzyLineLimit + 2;
  return WildcardsLineLimit + 2 + (request.MasterBufferSize % 2 == 0 ? source : 0);
}

// Every buffer of the run, before anything is written: the areas, the dump buffers, the slice
// records, the scan states and the dump form's prefix and suffix.
void AllocateRun(SearchRun& run, const SearchRequest& request) {
  const BufferGeometry& g = run.Geometry;
  RingSetup& ring = run.Ring;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(g.TotalBytes)));
  const int32_t slices = g.SlotCount * g.SlicesPerFill;
  ring.Slices = new (std::nothrow) SliceRecord[static_cast<size_t>(slices)]();
  ring.ScanStates = new (std::nothrow) ScanState[static_cast<size_t>(ring.Threads) + 1]();
  const size_t prefixLength = static_cast<size_t>(request.PatternLength) + 3;
  const size_t nameLength = std::strlen(run.TextualFileName);
  char* prefix = static_cast<char*>(std::malloc(prefixLength));
  char* suffix = static_cast<char*>(std::malloc(nameLength + 3));
  if (block == nullptr || ring.Slices == nullptr || ring.ScanStates == nullptr || prefix == nullptr ||
      suffix == nullptr)
    Refuse(1, "%s", kAllocationDenied);

  // No huge pages: measured, they add the clearing of whole 2 MiB pages to a short run and
  // gain nothing on a long one.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(g.FrontBytes) + PageBytes - 1) &
                          ~static_cast<uintptr_t>(PageBytes - 1);
  for (int a = 0; a < g.SlotCount; ++a)
    ring.Areas[a] = reinterpret_cast<uint8_t*>(first + static_cast<uintptr_t>(a * g.AreaBytes));
  char* dump = reinterpret_cast<char*>(block) + g.SlotCount * g.AreaBytes + PageBytes;
  for (int32_t k = 0; k < slices; ++k) {
    ring.Slices[k].Dump = DumpBuffer{dump, 0, g.SliceDumpBytes};
    dump += g.SliceDumpBytes;
  }
  ring.WriterDump = DumpBuffer{dump, 0, g.WriterDumpBytes};
  for (int k = 0; k <= ring.Threads; ++k) SetLevenshteinBorders(ring.ScanStates[k].Fuzzy);

  DumpForm& form = run.Inputs.Form;
  form.PatternSourceInfo = request.MasterBufferSize % 2 == 0;
  prefix[0] = '[';
  std::memcpy(prefix + 1, run.Inputs.Pattern, static_cast<size_t>(request.PatternLength));
  std::memcpy(prefix + 1 + request.PatternLength, "] ", 2);
  std::memcpy(suffix, " /", 2);
  std::memcpy(suffix + 2, run.TextualFileName, nameLength);
  suffix[2 + nameLength] = '/';
  form.Prefix = prefix;
  form.PrefixLength = static_cast<int32_t>(prefixLength);
  form.Suffix = suffix;
  form.SuffixLength = static_cast<int32_t>(nameLength + 3);
}

constexpr const char* kDumpName = "Wispmark.txt";

// The last close of a file whose name is gone frees its blocks: done by a thread of its own
// while the search runs, or here when no thread can be had.
void CloseAside(int file) {
  pthread_t closer;
  auto closeFile = [](void* argument) -> void* {
    close(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
    return nullptr;
  };
  if (pthread_create(&closer, nullptr, closeFile, reinterpret_cast<void*>(static_cast<intptr_t>(file))) == 0) {
    pthread_detach(closer);
  } else {
    close(file);
  }
}

// Empties the locked dump, as fopen "wb" would. Truncating a large old dump costs about a second
// per 1.6 GB, all before the first line is written; when the old dump is a plain file of ours
// with one name, a new file, locked before anyone can see it, takes its name and mode at once,
// and the old one's blocks are freed aside. Anything else is truncated in place.
int EmptyDumpFile(int dump, const struct stat& opened) {
  struct stat named;
  if (opened.st_size >= kLargeOldDump && lstat(kDumpName, &named) == 0 && S_ISREG(named.st_mode) &&
      named.st_ino == opened.st_ino && named.st_dev == opened.st_dev && named.st_nlink == 1 &&
      named.st_uid == geteuid()) {
    char temporary[] = "Wispmark.txt.XXXXXX";
    const int fresh = mkostemp(temporary, O_CLOEXEC);
    if (fresh >= 0) {
      if (flock(fresh, LOCK_EX | LOCK_NB) == 0 && fchmod(fresh, named.st_mode & 07777) == 0 &&
          rename(temporary, kDumpName) == 0) {
        CloseAside(dump);
        return fresh;
      }
      unlink(temporary);
      close(fresh);
    }
  }
  if (ftruncate(dump, 0) != 0) RefuseToOpen(kDumpName, errno);
  return dump;
}

// Wispmark.txt, locked for this run and empty. A second search in the same folder is refused
// before it changes anything: the lock is on the file the name leads to, taken before it is
// emptied, and it ends with the process that holds it. A FIFO is refused instead of waiting for
// a reader; a device (a link to /dev/null) is written as it is, without a lock.
int OpenDumpFile() {
  for (;;) {
    const int dump = open(kDumpName, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (dump < 0) {
      struct stat named;
      if (errno == ENXIO && stat(kDumpName, &named) == 0 && S_ISFIFO(named.st_mode))
        Refuse(1, "Wispmark: Can't open Wispmark.txt file.\nWispmark: It is a FIFO, not a regular file.\n");
      RefuseToOpen(kDumpName, errno);
    }
    struct stat opened;
    if (fstat(dump, &opened) != 0) RefuseToOpen(kDumpName, errno);
    if (S_ISFIFO(opened.st_mode))
      Refuse(1, "Wispmark: Can't open Wispmark.txt file.\nWispmark: It is a FIFO, not a regular file.\n");
    fcntl(dump, F_SETFL, fcntl(dump, F_GETFL) & ~O_NONBLOCK);
    if (!S_ISREG(opened.st_mode)) return dump;
    if (flock(dump, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      Refuse(1, "Wispmark: Wispmark.txt is in use by another search.\n");
    // Between the open and the lock the name may have been given to another file (a run that
    // replaced its old dump): then that file is the one to lock.
    struct stat named;
    if (stat(kDumpName, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
      return EmptyDumpFile(dump, opened);
    close(dump);
  }
}

// The runtime gives up on a team it cannot start with its own message and exit(1): said again
// in this program's words, after that message. Set and read by the main thread only.
bool TeamStarting = false;

void SayTeamRefused() {
  if (TeamStarting) std::printf("Wispmark: Can't start a team of %d threads.\n", omp_get_max_threads());
}

// The runtime lays out the start of a team on the starting thread's stack, about 128 bytes a
// thread (measured): beyond the stack's limit it dies by SIGSEGV. Twice that, in half the limit.
constexpr uint64_t kStackBytesPerThread = 256;

// The team's threads, started here by this program once, so that a team the system cannot give
// (too few processes allowed, too little address space for the stacks) is refused with the
// system's reason: each probe thread waits until all are started, then all end.
int ProbeTeam(int32_t threads) {
  std::atomic<bool> release{false};
  auto await = [](void* argument) -> void* {
    auto* flag = static_cast<std::atomic<bool>*>(argument);
    flag->wait(false, std::memory_order_acquire);
    return nullptr;
  };
  auto* started = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t) * static_cast<size_t>(threads)));
  if (started == nullptr) return ENOMEM;
  int error = 0;
  int32_t count = 0;
  while (count + 1 < threads && error == 0) {
    error = pthread_create(&started[count], nullptr, await, &release);
    if (error == 0) ++count;
  }
  release.store(true, std::memory_order_release);
  release.notify_all();
  for (int32_t k = 0; k < count; ++k) pthread_join(started[k], nullptr);
  std::free(started);
  return error;
}

// The team of the ring's parallel region, started before the dump is touched, so that a team
// that cannot start ends the run with the old dump as it was. The runtime keeps the threads for
// the next region of the same size, so the ring's region reuses them.
void StartTeam(int32_t threads) {
  if (threads <= 1) return;
  common::GroupedDecimalBuffer count;
  struct rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(threads) * kStackBytesPerThread > stack.rlim_cur / 2)
    Refuse(1, "Wispmark: Can't start a team of %s threads (its start needs more stack than `ulimit -s` allows).\n",
           common::GroupedDecimal(static_cast<uint64_t>(threads), count));
  if (const int error = ProbeTeam(threads))
    Refuse(1, "Wispmark: Can't start a team of %s threads (%s).\n",
           common::GroupedDecimal(static_cast<uint64_t>(threads), count), std::strerror(error));
  std::fflush(stdout);
  TeamStarting = true;
  std::atexit(SayTeamRefused);
  // Something to do, or the compiler leaves the empty region out.
  std::atomic<int32_t> started{0};
#pragma omp parallel num_threads(threads) default(none) shared(started)
  started.fetch_add(1, std::memory_order_relaxed);
  TeamStarting = false;
}

// The textual file: a regular file, never the dump file itself (that would be truncated).
void OpenTextualFile(SearchRun& run) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
  run.TextualFile = open(run.TextualFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (run.TextualFile < 0) RefuseToOpen(run.TextualFileName, errno);
  struct stat textual;
  if (fstat(run.TextualFile, &textual) != 0)
    Refuse(1, "Wispmark: Can't take the size of %s file (%s).\n", run.TextualFileName, std::strerror(errno));
  if (S_ISDIR(textual.st_mode)) RefuseToOpen(run.TextualFileName, EISDIR);
  if (!S_ISREG(textual.st_mode)) Refuse(1, "Wispmark: %s is not a regular file.\n", run.TextualFileName);
  struct stat dump;
  if (stat("Wispmark.txt", &dump) == 0 && dump.st_dev == textual.st_dev && dump.st_ino == textual.st_ino)
    Refuse(1, "Wispmark: %s file is Wispmark.txt itself, which would be overwritten by the dump.\n",
           run.TextualFileName);
  run.TextualFileSize = static_cast<uint64_t>(textual.st_size);
}

}  // namespace

void SetUpSearch(int argumentCount, char** argumentVector, SearchRun& run) {
  std::printf(
      "Wispmark, a superfast exact & wildcards & Levenshtein Distance (Wagner-Fischer) searcher, r. "
      "1-++fix+nowait_critical_nix");
  std::printf(".\n");
  const SearchRequest request = ParseCommandLine(argumentCount, argumentVector);
  if (request.ShowUsage) {
    PrintUsageText();
    std::fflush(stdout);
    CpuSpeedProbe();
    std::exit(0);
  }
  run.StartClock = ReadProcessClock();
  if (request.StringRefusal.Message) Refuse(request.StringRefusal.ExitCode, "%s", request.StringRefusal.Message);
  PrepareInputs(request, run.Inputs);

  std::printf("omp_get_num_procs( ) = %d\n", omp_get_num_procs());
  std::printf("omp_get_max_threads( ) = %d\n", omp_get_max_threads());
  std::printf("Enforcing HEXADECAD i.e. hexadecuple-threads ...\n");
  if (request.SizeRefusal.Message) Refuse(request.SizeRefusal.ExitCode, "%s", request.SizeRefusal.Message);
  run.Ring.Threads = std::max(1, omp_get_max_threads());
  StartTeam(run.Ring.Threads);

  const auto masterBufferBytes = static_cast<int32_t>(request.MasterBufferSize * 1024);
  std::printf("Allocating Master-Buffer %luKB ... ",
              static_cast<unsigned long>((static_cast<uint32_t>(masterBufferBytes) + 65u) / 1024u));
  std::fflush(stdout);
  run.TextualFileName = request.TextualFileName;
  run.Geometry = PlanBufferGeometry(masterBufferBytes, LongestDumpLine(request, run.TextualFileName));
  AllocateRun(run, request);
  std::printf("OK\n");

  OpenTextualFile(run);
  const int dump = OpenDumpFile();

  RingSetup& ring = run.Ring;
  ring.Geometry = &run.Geometry;
  ring.Inputs = &run.Inputs;
  ring.FileSize = run.TextualFileSize;
  ring.Read = ReadTextualFile;
  ring.ReadContext = &run.TextualFile;
  ring.DumpFile = dump;
  ring.StartClock = run.StartClock;
  ring.PrintProgress = true;
}

}  // namespace wispmark
