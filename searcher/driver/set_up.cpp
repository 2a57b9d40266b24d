#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "searcher/driver/command_line.h"
#include "searcher/driver/dump_file.h"
#include "searcher/driver/open_text_source.h"
#include "searcher/driver/program_start.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/driver/team_start.h"
#include "searcher/driver/usage_text.h"
#include "searcher/kernels/skip_tables.h"
#include "searcher/ring/cpu_clock.h"
#include "searcher/ring/text_source.h"

namespace wispmark {

namespace {

constexpr const char* kAllocationDenied = "\nWispmark: Needed memory allocation denied!\n\n";

}  // namespace

void PrepareInputs(const SearchRequest& request, ScanInputs& inputs) {
  inputs.SearchRegime = request.SearchRegime;
  std::memcpy(inputs.Pattern, request.Pattern, sizeof inputs.Pattern);
  inputs.PatternLength = request.PatternLength;
  const int32_t m = request.PatternLength;
  inputs.LookaheadBytes = 0;
  inputs.XgramLimit = request.SearchRegime == Regime::Fuzzy ? kFuzzyCopyLimit : kWildcardsLineLimit;
  if (request.SearchRegime == Regime::Exact) {
    BuildSkipTables(inputs.Pattern, m);
    if (std::memchr(inputs.Pattern, '\n', static_cast<size_t>(m)) != nullptr) inputs.LookaheadBytes = m - 1;
  } else if (request.SearchRegime == Regime::Wildcards) {
    CompileWildcardProgram(inputs.Pattern, m, inputs.Wildcards);
  }
  inputs.Fuzzy = FuzzyString{reinterpret_cast<const uint8_t*>(request.Typed), m, static_cast<uint32_t>(request.Bound)};
}

int64_t LongestDumpLine(const SearchRequest& request, const char* fileName) {
  // The form's prefix "[string] " and suffix " /file/", as AllocateRun makes them.
  const DumpForm form{request.MasterBufferSize % 2 == 0,
                      nullptr,
                      request.PatternLength + 3,
                      nullptr,
                      static_cast<int32_t>(std::strlen(fileName)) + 3,
                      DumpStyle::Wispmark,
                      nullptr};
  if (request.SearchRegime == Regime::Fuzzy) return DumpLineBytes(form, kFuzzyLineLimit, false);
  return DumpLineBytes(form, kWildcardsLineLimit, true);
}

void AllocateRun(SearchRun& run, const SearchRequest& request) {
  const BufferGeometry& g = run.Geometry;
  RingSetup& ring = run.Ring;
  // Reserved, not committed: a fill's area is touched only where its slices' edges fall, so a
  // MasterBufferSize beyond the machine's memory is no refusal; an address-space limit still is.
  void* mapping = mmap(nullptr, static_cast<size_t>(g.TotalBytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  auto* block = mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapping);
  run.Block = block;
  const int32_t slices = g.SlotCount * g.SlicesPerFill;
  ring.Slices = new (std::nothrow) SliceRecord[static_cast<size_t>(slices)]();
  ring.ScanStates = new (std::nothrow) ScanState[static_cast<size_t>(ring.Threads) + 1]();
  ring.ThreadBuffers =
      static_cast<uint8_t*>(std::aligned_alloc(kPageBytes, static_cast<size_t>(ring.Threads * g.ThreadBufferBytes)));
  const size_t prefixLength = static_cast<size_t>(request.PatternLength) + 3;
  const size_t nameLength = std::strlen(run.TextualFileName);
  char* prefix = static_cast<char*>(std::malloc(prefixLength));
  char* suffix = static_cast<char*>(std::malloc(nameLength + 3));
  if (block == nullptr || ring.Slices == nullptr || ring.ScanStates == nullptr || ring.ThreadBuffers == nullptr ||
      prefix == nullptr || suffix == nullptr)
    Refuse(1, "%s", kAllocationDenied);

  // No huge pages: measured, they add the clearing of whole 2 MiB pages to a short run and
  // gain nothing on a long one.
  uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + kPageBytes - 1) &
                                             ~static_cast<uintptr_t>(kPageBytes - 1));
  // Half a page into the read: the edges on either side of a boundary between slices then
  // share one page, the fewest pages a fill's edges can touch.
  for (int a = 0; a < g.SlotCount; ++a) ring.Areas[a] = base + g.AreaOffset + a * g.AreaBytes + kPageBytes / 2;
  char* dump = reinterpret_cast<char*>(base + g.SliceDumpOffset);
  for (int32_t k = 0; k < slices; ++k)
    ring.Slices[k].Dump = DumpBuffer{dump + k * g.SliceDumpBytes, 0, g.SliceDumpBytes};
  ring.WriterDump = DumpBuffer{reinterpret_cast<char*>(base + g.WriterDumpOffset), 0, g.WriterDumpBytes};
  ring.WaitingBudget = int64_t{ring.Threads} * g.WaitingBytesPerThread;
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

void ReleaseRun(SearchRun& run) {
  if (run.Block != nullptr) munmap(run.Block, static_cast<size_t>(run.Geometry.TotalBytes));
  delete[] run.Ring.Slices;
  std::free(run.Ring.ThreadBuffers);
  delete[] run.Ring.ScanStates;
  std::free(const_cast<char*>(run.Inputs.Form.Prefix));
  std::free(const_cast<char*>(run.Inputs.Form.Suffix));
}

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
  RefuseTeamBeyondTheStack(run.Ring.Threads);

  const auto masterBufferBytes = static_cast<int32_t>(request.MasterBufferSize * 1024);
  std::printf("Allocating Master-Buffer %luKB ... ",
              static_cast<unsigned long>((static_cast<uint32_t>(masterBufferBytes) + 65u) / 1024u));
  std::fflush(stdout);
  run.TextualFileName = request.TextualFileName;
  // A stream is read in order, in slices of its own size; the name is looked at, not opened (a
  // FIFO's open waits for its writer), and a name that changes later only changes the slices.
  struct stat named;
  const bool namedStream = stat(run.TextualFileName, &named) == 0 && IsStream(named.st_mode);
  run.Geometry = PlanBufferGeometry(masterBufferBytes, LongestDumpLine(request, run.TextualFileName), 0,
                                    namedStream ? SourceOrder::InOrder : SourceOrder::RandomAccess);
  AllocateRun(run, request);
  std::printf("OK\n");

  // Every refusal of the textual file comes before the team starts and the dump is touched.
  const SourceRequest source{run.TextualFileName, "Wispmark.txt", run.Ring.Threads, &Interrupt, run.Share};
  if (const SourceRefusal refusal = OpenTextSource(source, run.Text); refusal.Problem != SourceProblem::None)
    RefuseSource(run.TextualFileName, refusal);
  run.TextualFileSize = run.Text.Size;
  // RunStream's rule: a regular file of one slice or less is searched without a team, a stream
  // always with one.
  const bool stream = run.Text.Kind == SourceKind::Stream;
  if (stream || run.TextualFileSize > static_cast<uint64_t>(run.Geometry.SliceBytes)) StartTeam(run.Ring.Threads);
  const int dump = run.OpenDump ? run.OpenDump() : OpenDumpFile();

  RingSetup& ring = run.Ring;
  ring.Geometry = &run.Geometry;
  ring.Inputs = &run.Inputs;
  ring.Source = run.Text.Source;
  ring.DumpFile = dump;
  ring.StartClock = run.StartClock;
  ring.PrintProgress = true;
}

}  // namespace wispmark
