#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "searcher/driver/command_line.h"
#include "searcher/decode/compressed_source.h"
#include "searcher/ring/cpu_clock.h"
#include "searcher/driver/dump_file.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/driver/team_start.h"
#include "searcher/ring/text_source.h"
#include "searcher/driver/usage_text.h"
#include "searcher/kernels/skip_tables.h"

namespace wispmark {

namespace {

constexpr const char* kAllocationDenied = "\nWispmark: Needed memory allocation denied!\n\n";

// The descriptor that a name for one of this process's own descriptors stands for (/dev/stdin,
// /dev/fd/N, /proc/self/fd/N); -1 for any other name.
int DescriptorNamed(const char* name) {
  const std::string_view path(name);
  if (path == "/dev/stdin") return 0;
  for (const std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(prefix) || path.size() == prefix.size() || path.size() > prefix.size() + 9) continue;
    int descriptor = 0;
    for (const char digit : path.substr(prefix.size())) {
      if (digit < '0' || digit > '9') return -1;
      descriptor = descriptor * 10 + (digit - '0');
    }
    return descriptor;
  }
  return -1;
}

// Opens the textual file. A socket cannot be opened by name, even through /dev/stdin (ENXIO):
// there the descriptor itself is taken, when it is still the socket the name showed.
int OpenTextual(const char* name, int flags, const struct stat& named, bool namedKnown) {
  const int file = open(name, flags);
  if (file >= 0 || errno != ENXIO || !namedKnown || !S_ISSOCK(named.st_mode)) return file;
  const int descriptor = DescriptorNamed(name);
  struct stat held;
  if (descriptor < 0 || fstat(descriptor, &held) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    errno = ENXIO;
    return -1;
  }
  return fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
}

// The textual file: a regular file, or a stream (a pipe, FIFO, character device or socket),
// never the dump file itself (that would be truncated).
void OpenTextualFile(SearchRun& run) {
  // Non-blocking, so that opening a device waits for nothing; a FIFO is opened blocking, as its
  // reader waits for its writer.
  struct stat named;
  const bool namedKnown = stat(run.TextualFileName, &named) == 0;
  const bool fifo = namedKnown && S_ISFIFO(named.st_mode);
  struct stat dump;
  const bool dumpExists = stat("Wispmark.txt", &dump) == 0;
  // Before the open, which would wait for a FIFO's writer.
  if (fifo && dumpExists && dump.st_dev == named.st_dev && dump.st_ino == named.st_ino)
    Refuse(1, "Wispmark: %s file is Wispmark.txt itself, which would be overwritten by the dump.\n",
           run.TextualFileName);
  run.TextualFile = OpenTextual(run.TextualFileName, O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK), named, namedKnown);
  if (run.TextualFile < 0) RefuseToOpen(run.TextualFileName, errno);
  struct stat textual;
  if (fstat(run.TextualFile, &textual) != 0)
    Refuse(1, "Wispmark: Can't take the size of %s file (%s).\n", run.TextualFileName, std::strerror(errno));
  if (S_ISDIR(textual.st_mode)) RefuseToOpen(run.TextualFileName, EISDIR);
  run.TextualIsStream = IsStream(textual.st_mode);
  if (!S_ISREG(textual.st_mode) && !run.TextualIsStream)
    Refuse(1, "Wispmark: %s is neither a regular file nor a pipe, FIFO, character device or socket.\n",
           run.TextualFileName);
  // A stream is read blocking: each read waits for its bytes.
  if (run.TextualIsStream) fcntl(run.TextualFile, F_SETFL, fcntl(run.TextualFile, F_GETFL) & ~O_NONBLOCK);
  if (dumpExists && dump.st_dev == textual.st_dev && dump.st_ino == textual.st_ino)
    Refuse(1, "Wispmark: %s file is Wispmark.txt itself, which would be overwritten by the dump.\n",
           run.TextualFileName);
  run.TextualFileSize = run.TextualIsStream ? 0 : static_cast<uint64_t>(textual.st_size);
}

// A regular file with a format's suffix and magic is searched as its decoded text, by decoder
// threads of their own, as many as the team.
void ChooseCompressedSource(SearchRun& run, TextSource& source) {
  if (!HasCompressedSuffix(run.TextualFileName)) return;
  uint8_t head[8];
  const ssize_t got = pread(run.TextualFile, head, sizeof head, 0);
  const CompressedFormat* format = DetectCompressedFormat(
      run.TextualFileName, std::span<const uint8_t>(head, got > 0 ? static_cast<size_t>(got) : 0));
  if (format == nullptr) return;
  // Never freed: a stop ends the process while its decoders may still run.
  auto* decoded = new (std::nothrow) CompressedSource{};
  if (decoded == nullptr) Refuse(1, "%s", kAllocationDenied);
  if (!OpenCompressedSource(*decoded, *format, run.TextualFile, run.TextualFileSize, run.Ring.Threads))
    Refuse(1, "Wispmark: Can't decode %s file (%s).\n", run.TextualFileName, std::strerror(errno));
  source = CompressedTextSource(*decoded);
}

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
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(g.TotalBytes)));
  run.Block = block;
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
  uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + kPageBytes - 1) &
                                             ~static_cast<uintptr_t>(kPageBytes - 1));
  for (int a = 0; a < g.SlotCount; ++a) ring.Areas[a] = base + g.AreaOffset + a * g.AreaBytes;
  char* dump = reinterpret_cast<char*>(base + g.SliceDumpOffset);
  for (int32_t k = 0; k < slices; ++k)
    ring.Slices[k].Dump = DumpBuffer{dump + k * g.SliceDumpBytes, 0, g.SliceDumpBytes};
  ring.WriterDump = DumpBuffer{reinterpret_cast<char*>(base + g.WriterDumpOffset), 0, g.WriterDumpBytes};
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
  std::free(run.Block);
  delete[] run.Ring.Slices;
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
  const bool stream = stat(run.TextualFileName, &named) == 0 && IsStream(named.st_mode);
  run.Geometry = PlanBufferGeometry(masterBufferBytes, LongestDumpLine(request, run.TextualFileName), 0,
                                    stream ? SourceOrder::InOrder : SourceOrder::RandomAccess);
  AllocateRun(run, request);
  std::printf("OK\n");

  OpenTextualFile(run);
  // RunStream's rule: a regular file of one slice or less is searched without a team, a stream
  // always with one.
  if (run.TextualIsStream || run.TextualFileSize > static_cast<uint64_t>(run.Geometry.SliceBytes))
    StartTeam(run.Ring.Threads);
  const int dump = run.OpenDump ? run.OpenDump() : OpenDumpFile();

  RingSetup& ring = run.Ring;
  ring.Geometry = &run.Geometry;
  ring.Inputs = &run.Inputs;
  run.Stream = StreamInput{&run.TextualFile, nullptr};
  ring.Source =
      run.TextualIsStream ? StreamSource(&run.Stream) : RegularFileSource(&run.TextualFile, run.TextualFileSize);
  if (!run.TextualIsStream) ChooseCompressedSource(run, ring.Source);
  ring.DumpFile = dump;
  ring.StartClock = run.StartClock;
  ring.PrintProgress = true;
}

}  // namespace wispmark
