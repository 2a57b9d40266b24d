#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <cstdlib>
#include <cstring>

#include "searcher/driver/cpu_clock.h"
#include "searcher/driver/decimal_argument.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/search_run.h"
#include "searcher/driver/usage_text.h"
#include "searcher/kernels/skip_tables.h"

namespace {

constexpr char kWildcardCharacters[] = {'*', '@', '#', '^', '$', '|', '~', '`', '.'};
constexpr int32_t kPageBytes = 4096;
constexpr int64_t kDumpBufferSlack = 256 * 1024;
// A slice small enough to stay in a core's cache between its read and its scan; more only for
// very large buffers, which keep at most kMostSlices slices per fill.
constexpr int32_t kSliceBytes = 256 * 1024;
constexpr int32_t kMostSlices = 64;

const uint8_t* FindFirstByte(const uint8_t* buffer, int32_t n, uint8_t byte) {
  return n > 0 ? static_cast<const uint8_t*>(std::memchr(buffer, byte, static_cast<size_t>(n))) : nullptr;
}

void PrepareDumpTarget(SearchRun& run, bool patternSourceInfo) {
  DumpTarget& target = run.Inputs.Dump;
  target.File = run.DumpFile;
  target.PatternSourceInfo = patternSourceInfo;
  const size_t patternLength = static_cast<size_t>(run.Inputs.PatternLength);
  const size_t nameLength = std::strlen(run.TextualFileName);
  char* prefix = static_cast<char*>(std::malloc(patternLength + 3));
  char* suffix = static_cast<char*>(std::malloc(nameLength + 3));
  if (prefix == nullptr || suffix == nullptr) Refuse(1, "Wispmark: Needed memory allocation denied!\n\n");
  prefix[0] = '[';
  std::memcpy(prefix + 1, run.Inputs.Pattern, patternLength);
  std::memcpy(prefix + 1 + patternLength, "] ", 2);
  std::memcpy(suffix, " /", 2);
  std::memcpy(suffix + 2, run.TextualFileName, nameLength);
  suffix[2 + nameLength] = '/';
  target.Prefix = prefix;
  target.PrefixLength = static_cast<int32_t>(patternLength + 3);
  target.Suffix = suffix;
  target.SuffixLength = static_cast<int32_t>(nameLength + 3);
}

// Big enough that a slice's bare dump lines (at most 1.5 times its bytes, the first slice's
// carried bytes included) go out in one block in file order; more only with long sources.
void AllocateDumpBuffers(SearchRun& run) {
  const int32_t slices = run.SlicesPerFill;
  auto sliceCapacity = [&](int32_t slice) {
    int64_t bytes = slice + 1 < slices ? run.SliceBytes : run.MasterBufferBytes - int64_t{slices - 1} * run.SliceBytes;
    if (slice == 0) bytes += run.FrontBytes;
    return bytes * 3 / 2 + kDumpBufferSlack;
  };
  auto allocate = [&](DumpBuffer& buffer, int64_t bytes) {
    buffer.Bytes = static_cast<char*>(std::malloc(static_cast<size_t>(bytes)));
    if (buffer.Bytes == nullptr) Refuse(1, "\nWispmark: Needed memory allocation denied!\n\n");
    buffer.Used = 0;
    buffer.Capacity = bytes;
  };
  const int buffers = FillSlotCount * slices;
  run.SliceDumps = static_cast<DumpBuffer*>(std::calloc(static_cast<size_t>(buffers), sizeof(DumpBuffer)));
  if (run.SliceDumps == nullptr) Refuse(1, "\nWispmark: Needed memory allocation denied!\n\n");
  for (int k = 0; k < buffers; ++k) allocate(run.SliceDumps[k], sliceCapacity(k % slices));
  // The threads scan into the slices' buffers; the crossing lines go out one at a time through
  // the last state's own buffer, the final fill's lines after its scan.
  run.ScanStateCount = std::max(1, omp_get_max_threads()) + 1;
  run.ScanStates = new (std::nothrow) ScanState[static_cast<size_t>(run.ScanStateCount)]();
  if (run.ScanStates == nullptr) Refuse(1, "\nWispmark: Needed memory allocation denied!\n\n");
  for (int k = 0; k < run.ScanStateCount; ++k) SetLevenshteinBorders(run.ScanStates[k].Fuzzy);
  allocate(run.ScanStates[run.ScanStateCount - 1].Dump, kDumpBufferSlack);
  // The final fill is scanned alone, so a full buffer going out early keeps the order.
  allocate(run.FinalFill.Dump, run.MasterBufferBytes / 8 + kDumpBufferSlack);
}

// The textual file: a regular file, never the dump file itself (that would be truncated).
void OpenTextualFile(SearchRun& run) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
  run.TextualFile = open(run.TextualFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (run.TextualFile < 0) Refuse(1, "Wispmark: Can't open %s file.\n", run.TextualFileName);
  struct stat textual;
  if (fstat(run.TextualFile, &textual) != 0)
    Refuse(1, "Wispmark: Can't take the size of %s file.\n", run.TextualFileName);
  if (!S_ISREG(textual.st_mode))
    Refuse(1, "Wispmark: %s is not a regular file.\n", run.TextualFileName);
  struct stat dump;
  if (stat("Wispmark.txt", &dump) == 0 && dump.st_dev == textual.st_dev && dump.st_ino == textual.st_ino)
    Refuse(1, "Wispmark: %s file is Wispmark.txt itself, which would be overwritten by the dump.\n",
           run.TextualFileName);
  run.TextualFileSize = static_cast<uint64_t>(textual.st_size);
}

}  // namespace

void SetUpSearch(int argumentCount, char** argumentVector, SearchRun& run) {
  std::printf("Wispmark, a superfast exact & wildcards & Levenshtein Distance (Wagner-Fischer) searcher, r. 1-++fix+nowait_critical_nix");
  std::printf(".\n");
  const int parameters = argumentCount - 1;
  if (parameters != 3 && parameters != 4) {
    PrintUsageText();
    std::fflush(stdout);
    CpuSpeedProbe();
    std::exit(0);
  }
  PassInputs& inputs = run.Inputs;
  inputs.ExactOrWildcards = parameters == 3;
  run.StartClock = ReadProcessClock();

  const int offset = inputs.ExactOrWildcards ? 1 : 0;
  const char* typed = argumentVector[2 - offset];
  int32_t length = 0;
  for (; typed[length] != '\0'; ++length) {
    if (length == 126) Refuse(1, "Wispmark: Incoming xgram exceeding the limit.\n");
    const uint8_t byte = static_cast<uint8_t>(typed[length]);
    inputs.Pattern[length] = byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte + 32) : byte;
  }
  inputs.Pattern[length] = '\0';
  inputs.PatternLength = length;

  int32_t bound = 0;
  if (!inputs.ExactOrWildcards)
    bound = static_cast<int32_t>(std::clamp<int64_t>(ParseDecimalArgument(argumentVector[1]), INT32_MIN, INT32_MAX));

  inputs.ExactRegime = false;
  if (inputs.ExactOrWildcards) {
    const auto* typedBytes = reinterpret_cast<const uint8_t*>(typed);
    const bool wildcards = std::any_of(std::begin(kWildcardCharacters), std::end(kWildcardCharacters),
                                       [&](char w) { return FindFirstByte(typedBytes, length, static_cast<uint8_t>(w)); });
    if (!wildcards) {
      inputs.ExactRegime = true;
      if (length < 2) Refuse(1, "Wispmark: Incoming xgram should be longer than 1 char.\n");
      std::memcpy(inputs.Pattern, typed, static_cast<size_t>(length) + 1);
      BuildSkipTables(inputs.Pattern, length);
    } else {
      CompileWildcardProgram(inputs.Pattern, length, inputs.Wildcards);
    }
  }
  inputs.Fuzzy = FuzzyString{reinterpret_cast<const uint8_t*>(typed), length, static_cast<uint32_t>(bound)};

  std::printf("omp_get_num_procs( ) = %d\n", omp_get_num_procs());
  std::printf("omp_get_max_threads( ) = %d\n", omp_get_max_threads());
  std::printf("Enforcing HEXADECAD i.e. hexadecuple-threads ...\n");

  inputs.XgramLimit = (inputs.ExactOrWildcards ? 1 : 0) * 21042 + 128;

  const int64_t masterBufferSize = ParseDecimalArgument(argumentVector[parameters]);
  if (masterBufferSize < 1 || masterBufferSize > MaximumMasterBufferSize)
    Refuse(1, "Wispmark: MasterBufferSize must be from 1 to %d (KB).\n", MaximumMasterBufferSize);
  run.MasterBufferBytes = static_cast<int32_t>(masterBufferSize * 1024);
  const bool patternSourceInfo = masterBufferSize % 2 == 0;

  std::printf("Allocating Master-Buffer %luKB ... ",
              static_cast<unsigned long>((static_cast<uint32_t>(run.MasterBufferBytes) + 65u) / 1024u));
  std::fflush(stdout);
  // Room in front of each read area for the longest carry of a fill that splits (shorter than
  // one stride), so that every read lands page-aligned.
  run.FrontBytes = run.MasterBufferBytes / PortionCount + kPageBytes;
  const int64_t front = run.FrontBytes;
  const int64_t areaBytes = (front + run.MasterBufferBytes + kPageBytes + kPageBytes - 1) & ~int64_t{kPageBytes - 1};
  void* block = std::malloc(static_cast<size_t>(FillSlotCount * areaBytes + kPageBytes + 65));
  if (block == nullptr) Refuse(1, "\nWispmark: Needed memory allocation denied!\n\n");
  std::printf("OK\n");
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(front) + kPageBytes - 1) &
                          ~static_cast<uintptr_t>(kPageBytes - 1);
  // No huge pages here: measured, they add the clearing of whole 2 MiB pages to a short run and
  // gain nothing on a long one.
  for (int area = 0; area < FillSlotCount; ++area)
    run.ReadArea[area] = reinterpret_cast<uint8_t*>(first + static_cast<uintptr_t>(area * areaBytes));
  const int32_t largeSlice = (run.MasterBufferBytes / kMostSlices + kPageBytes - 1) & ~(kPageBytes - 1);
  run.SliceBytes = std::max(kSliceBytes, largeSlice);
  run.SlicesPerFill = std::max(1, run.MasterBufferBytes / run.SliceBytes);
  SetLevenshteinBorders(run.FinalFill.Fuzzy);

  run.TextualFileName = argumentVector[3 - offset];
  OpenTextualFile(run);
  run.DumpFile = std::fopen("Wispmark.txt", "wb");
  if (run.DumpFile == nullptr) Refuse(1, "Wispmark: Can't open Wispmark.txt file.\n");
  PrepareDumpTarget(run, patternSourceInfo);
  AllocateDumpBuffers(run);
}
