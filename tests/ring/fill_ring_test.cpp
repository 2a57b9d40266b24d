// The fill ring driven in-process through the product's own set-up: slices of a few bytes, 1 to
// 17 threads, and the dump written to a scratch file. The text comes from the real sources (a
// regular file, a pipe, a compressed file decoded in parallel, a byte range of a larger file)
// and from a source in memory of either order; each is read through a tap that checks the
// seam's order, paces the reads, and can fail a read or raise the interrupt at a chosen byte.
// One table of cases runs over every source, thread count and slice size, each run checked
// against the shared serial model: the dump in file order, and after a stop exactly the whole
// lines before it.
#include "searcher/ring/fill_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "searcher/decode/compressed_source.h"
#include "searcher/driver/search_run.h"
#include "searcher/scan/line_limits.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/reference/fill_reference.h"
#include "tests/reference/search_reference.h"
#include "tests/reference/text_reference.h"
#include "tests/support/shell_commands.h"
#ifdef WISPMARK_RANGE_SOURCE
#include "searcher/mpi/mpi_range.h"
#endif

using namespace wispmark;

namespace {

enum class Schedule { Even, SlowFirstSlice, RandomPauses };

// Where the text comes from.
enum class Kind {
  MemoryRandomAccess,  // the test's own sources, in memory
  MemoryInOrder,
  RegularFile,  // the product's sources
  Pipe,
  Compressed,  // gzip members, decoded by the compressed source's own threads
  Range,       // the text as one process's range of a larger file
};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::MemoryRandomAccess:
      return "memory, random access";
    case Kind::MemoryInOrder:
      return "memory, in order";
    case Kind::RegularFile:
      return "regular file";
    case Kind::Pipe:
      return "pipe";
    case Kind::Compressed:
      return "compressed";
    case Kind::Range:
      return "byte range";
  }
  return "?";
}

// A text held in memory, read as the seam says: random access within its promised size, or in
// order until it ends.
struct MemoryText {
  const std::string* File;
};

SourceRead ReadMemoryAt(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  const auto& text = *static_cast<const MemoryText*>(context);
  const uint64_t size = text.File->size();
  const uint64_t good = offset >= size ? 0 : std::min(length, size - offset);
  std::memcpy(destination, text.File->data() + offset, good);
  return {good, good < length ? TextEnd::Shrank : TextEnd::More, 0, nullptr};
}

SourceRead ReadMemoryInOrder(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  SourceRead read = ReadMemoryAt(context, destination, length, offset);
  if (read.End == TextEnd::Shrank) read.End = TextEnd::Ended;
  return read;
}

// Every read of the ring passes here on its way to the source.
struct Tap {
  TextSource Inner;
  Schedule Pace;
  uint64_t FailAt;       // a read that covers this byte delivers the bytes before it and fails with EIO
  uint64_t InterruptAt;  // a read that covers this byte raises the interrupt
  std::atomic<int>* Interrupt;
  std::atomic<uint32_t> Seed{1};
  // In order: the count delivered so far, and whether a read is under way (never two at once).
  std::atomic<uint64_t> Delivered{0};
  std::atomic<bool> Reading{false};
  std::atomic<bool> OutOfOrder{false};
  std::atomic<bool> PastItsWord{false};  // a read after a break, or a random access past the size
  std::atomic<bool> Broken{false};
};

SourceRead ReadThroughTap(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  auto& tap = *static_cast<Tap*>(context);
  const bool inOrder = tap.Inner.Order == SourceOrder::InOrder;
  if (inOrder && (tap.Reading.exchange(true) || offset != tap.Delivered.load())) tap.OutOfOrder = true;
  if (inOrder ? tap.Broken.load() : offset + length > tap.Inner.KnownSize) tap.PastItsWord = true;
  if (tap.Pace == Schedule::SlowFirstSlice && offset == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (tap.Pace == Schedule::RandomPauses) {
    const uint32_t draw = tap.Seed.fetch_add(2654435761u) * 2654435761u;
    if (draw % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(draw % 200));
  }
  auto covers = [&](uint64_t at) { return at >= offset && at < offset + length; };
  if (covers(tap.InterruptAt)) tap.Interrupt->store(SIGINT);
  const bool fails = covers(tap.FailAt);
  const uint64_t asked = fails ? tap.FailAt - offset : length;
  SourceRead read{0, TextEnd::More, 0, nullptr};
  if (asked > 0) read = tap.Inner.Read(tap.Inner.Context, destination, asked, offset);
  if (fails && read.End == TextEnd::More) read = {read.Bytes, TextEnd::Failed, EIO, nullptr};
  if (read.End == TextEnd::Failed || read.End == TextEnd::Shrank) tap.Broken = true;
  if (inOrder) {
    tap.Delivered += read.Bytes;
    tap.Reading = false;
  }
  return read;
}

struct RingCase {
  std::string File;
  std::vector<std::string> Parameters;  // as on the command line, the file name "f"
  int32_t Threads = 1;
  int32_t SliceBytes = 0;
  Kind Source = Kind::MemoryRandomAccess;
  Schedule Pace = Schedule::RandomPauses;
  int32_t SlotCount = 0;       // 0: as planned
  int64_t SliceDumpBytes = 0;  // 0: as planned; no more than planned, which the allocation is carved for
  int64_t GiveBackBytes = -1;  // -1: as planned
  int64_t WaitingBudget = -1;  // -1: as planned; 0: the handout holds back every item the writer does not need next
  uint64_t FailAt = UINT64_MAX;
  uint64_t InterruptAt = UINT64_MAX;
  uint64_t PromisedExtra = 0;  // random access: a size promised beyond the text's (it shrank)
  bool CutCompressed = false;  // the compressed file loses its last third
  bool FullDisk = false;       // the dump goes to /dev/full
};

struct RingRun {
  RingOutcome Outcome;  // its Reason points into the source, gone after the run: see Reason
  std::string Reason;
  std::string Dump;
  uint64_t Dumped = 0;
  bool OutOfOrder = false;
  bool PastItsWord = false;
};

// gzip members of the text cut in three at arbitrary bytes, made by the tool; its output for a
// text is kept, as the table runs each text many times.
const std::string& GzipMembers(const std::string& text) {
  static std::vector<std::pair<std::string, std::string>> made;
  for (const auto& [plain, packed] : made)
    if (plain == text) return packed;
  ScratchFolder folder;
  std::string packed;
  const size_t cuts[] = {0, text.size() / 3, std::min(text.size(), text.size() / 3 * 2 + 1), text.size()};
  for (int p = 0; p < 3; ++p) {
    folder.Write("part", text.substr(cuts[p], cuts[p + 1] - cuts[p]));
    EXPECT_EQ(CommandStatus("gzip -n -1 -c " + folder.File("part") + " > " + folder.File("part.gz")), 0);
    packed += ReadWholeFile(folder.File("part.gz"));
  }
  made.emplace_back(text, packed);
  return made.back().second;
}

const CompressedFormat& Gzip() {
  for (const CompressedFormat& format : CompressedFormats())
    if (format.Name == "gzip") return format;
  ADD_FAILURE() << "no gzip format";
  return CompressedFormats()[0];
}

// What a source needs while the ring reads it, and undoes afterwards.
struct Backing {
  ScratchFolder Folder;
  int File = -1;
  MemoryText Memory{};
  StreamInput Stream{};
  int PipeEnds[2] = {-1, -1};
  std::thread Feeder;
  std::unique_ptr<CompressedSource> Decoded;
  std::string Compressed;
#ifdef WISPMARK_RANGE_SOURCE
  RangeBytes Range{-1, 0, {0}};
#endif

  ~Backing() {
    if (PipeEnds[0] >= 0) close(PipeEnds[0]);  // a feeder the ring left behind gets EPIPE and leaves
    if (Feeder.joinable()) Feeder.join();
    if (Decoded) CloseCompressedSource(*Decoded);
    if (File >= 0) close(File);
  }
};

// The source of the case's kind over its text.
TextSource OpenSource(const RingCase& c, Backing& backing, const std::atomic<int>& interrupt) {
  const std::string& text = c.File;
  backing.Memory = MemoryText{&text};
  switch (c.Source) {
    case Kind::MemoryRandomAccess:
      return TextSource{SourceOrder::RandomAccess, text.size() + c.PromisedExtra, &backing.Memory, ReadMemoryAt};
    case Kind::MemoryInOrder:
      return TextSource{SourceOrder::InOrder, kUnknownSize, &backing.Memory, ReadMemoryInOrder};
    case Kind::RegularFile:
      backing.Folder.Write("text", text);
      backing.File = open(backing.Folder.File("text").c_str(), O_RDONLY | O_CLOEXEC);
      return RegularFileSource(&backing.File, text.size() + c.PromisedExtra);
    case Kind::Pipe: {
      EXPECT_EQ(pipe2(backing.PipeEnds, O_CLOEXEC), 0);
      const int in = backing.PipeEnds[1];
      // Writes of uneven sizes, so that reads meet partial pipes.
      backing.Feeder = std::thread([in, &text] {
        std::mt19937 random(11);
        for (size_t at = 0; at < text.size();) {
          const size_t want = std::min<size_t>(text.size() - at, 1 + random() % 3000);
          const ssize_t put = write(in, text.data() + at, want);
          if (put <= 0) break;
          at += static_cast<size_t>(put);
        }
        close(in);
      });
      backing.Stream = StreamInput{&backing.PipeEnds[0], &interrupt};
      return StreamSource(&backing.Stream);
    }
    case Kind::Compressed: {
      backing.Compressed = GzipMembers(text);
      if (c.CutCompressed) backing.Compressed.resize(backing.Compressed.size() * 2 / 3);
      backing.Decoded = std::make_unique<CompressedSource>();
      const auto* bytes = reinterpret_cast<const uint8_t*>(backing.Compressed.data());
      EXPECT_TRUE(StartCompressedSource(*backing.Decoded, Gzip(), std::span(bytes, backing.Compressed.size()), 3, 1));
      return CompressedTextSource(*backing.Decoded);
    }
    case Kind::Range: {
#ifdef WISPMARK_RANGE_SOURCE
      // Lines before and behind the range that every case's string matches: a read outside the
      // range would dump them. A shrunk range is one that the file ends inside.
      const std::string before = "zzzz ab\n*a\nzz\nab\rab\n" + std::string(1000, 'x') + "ab";
      const std::string behind = c.PromisedExtra > 0 ? "" : "ab\nabcab\nab\r\n" + std::string(5000, 'a');
      backing.Folder.Write("shared", before + text + behind);
      backing.File = open(backing.Folder.File("shared").c_str(), O_RDONLY | O_CLOEXEC);
      backing.Range.File = backing.File;
      backing.Range.Start = before.size();
      return RangeSource(backing.Range, text.size() + c.PromisedExtra);
#else
      break;
#endif
    }
  }
  ADD_FAILURE() << "no source of kind " << KindName(c.Source);
  return TextSource{SourceOrder::InOrder, kUnknownSize, &backing.Memory, ReadMemoryInOrder};
}

// The ring with everything that set-up gives it, from the parameters as typed.
RingRun RunRing(const RingCase& c) {
  std::vector<std::string> arguments = {"Wispmark"};
  arguments.insert(arguments.end(), c.Parameters.begin(), c.Parameters.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  const SearchRequest request = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(request.StringRefusal.Message, nullptr);
  auto run = std::make_unique<SearchRun>();
  run->TextualFileName = request.TextualFileName;
  PrepareInputs(request, run->Inputs);
  std::atomic<int> interrupt{0};
  Backing backing;
  const TextSource inner = OpenSource(c, backing, interrupt);
  run->Geometry = PlanBufferGeometry(static_cast<int32_t>(request.MasterBufferSize * 1024),
                                     LongestDumpLine(request, run->TextualFileName), c.SliceBytes, inner.Order);
  if (c.SlotCount > 0) run->Geometry.SlotCount = c.SlotCount;
  if (c.SliceDumpBytes > 0) {
    EXPECT_LE(c.SliceDumpBytes, run->Geometry.SliceDumpBytes) << "the allocation is carved for the planned buffers";
    run->Geometry.SliceDumpBytes = std::min(c.SliceDumpBytes, run->Geometry.SliceDumpBytes);
  }
  if (c.GiveBackBytes >= 0) run->Geometry.GiveBackBytes = c.GiveBackBytes;
  run->Ring.Threads = c.Threads;
  AllocateRun(*run, request);

  Tap tap{inner, c.Pace, c.FailAt, c.InterruptAt, &interrupt};
  RingSetup& setup = run->Ring;
  if (c.WaitingBudget >= 0) setup.WaitingBudget = c.WaitingBudget;
  setup.Geometry = &run->Geometry;
  setup.Inputs = &run->Inputs;
  setup.Source = TextSource{inner.Order, inner.KnownSize, &tap, ReadThroughTap};
  setup.Interrupt = &interrupt;
  FILE* sink = c.FullDisk ? std::fopen("/dev/full", "wb") : std::tmpfile();
  setup.DumpFile = fileno(sink);

  auto ring = std::make_unique<FillRing>();
  RingRun result;
  result.Outcome = RunStream(*ring, setup);
  if (result.Outcome.Stop.Reason != nullptr) result.Reason = result.Outcome.Stop.Reason;
  result.Outcome.Stop.Reason = nullptr;
  result.OutOfOrder = tap.OutOfOrder;
  result.PastItsWord = tap.PastItsWord;
  for (int k = 0; k <= c.Threads; ++k) result.Dumped += setup.ScanStates[k].DumpedXgrams;
  if (!c.FullDisk) {
    const off_t size = lseek(setup.DumpFile, 0, SEEK_END);
    result.Dump.resize(static_cast<size_t>(size));
    if (size > 0 && pread(setup.DumpFile, result.Dump.data(), result.Dump.size(), 0) != size)
      ADD_FAILURE() << "dump unreadable";
  }
  std::fclose(sink);
  ReleaseRun(*run);
  return result;
}

std::string RandomLines(size_t bytes, uint32_t seed, int longest) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    const int length = static_cast<int>(random() % static_cast<uint32_t>(longest + 1));
    for (int k = 0; k < length; ++k) text += "abc"[random() % 3];
    text += random() % 6 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// One past the last line feed before byte `brokeAt` of the text: where a break stops the run.
size_t CutBefore(const std::string& text, size_t brokeAt) {
  const size_t lineFeed = brokeAt == 0 ? std::string::npos : text.rfind('\n', brokeAt - 1);
  return lineFeed == std::string::npos ? 0 : lineFeed + 1;
}

// The model's dump when the text breaks at `brokeAt`: the text before the break is searched,
// but the bytes behind its last line feed are no line, so their dump line, if any, goes. (An
// occurrence of a string with a line feed that starts in an earlier line may run on into them.)
std::string DumpBeforeBreak(const std::string& text, const std::vector<std::string>& parameters, size_t brokeAt) {
  std::string dump = ReferenceSearch(text.substr(0, brokeAt), parameters).Dump;
  const size_t cut = CutBefore(text, brokeAt);
  const std::string unfinished = ReferenceSearch(text.substr(cut, brokeAt - cut), parameters).Dump;
  EXPECT_TRUE(dump.ends_with(unfinished));
  if (dump.ends_with(unfinished)) dump.resize(dump.size() - unfinished.size());
  return dump;
}

// The decoded byte that a decoder's failure names: "gzip: ... at decoded byte 1,234".
std::optional<size_t> DecodedByteIn(const std::string& text) {
  const std::string marker = " at decoded byte ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t value = 0;
  for (const char digit : text.substr(at + marker.size()))
    if (digit >= '0' && digit <= '9') value = value * 10 + static_cast<size_t>(digit - '0');
  return value;
}

bool RandomAccess(Kind kind) {
  return kind == Kind::MemoryRandomAccess || kind == Kind::RegularFile || kind == Kind::Range;
}

// How a case must end.
enum class Expect {
  AsModelled,   // the shared model's outcome: whole, or a long line's or fuzzy line's stop
  ReadFailed,   // the whole lines before the failing byte, then the failure
  Signal,       // a prefix of the whole dump, of whole lines
  FileShrank,   // random access: the whole lines of the text, then the shrink; in order: whole
  WriteFailed,  // the disk is full
  DecodeBreak,  // a cut compressed file: the whole lines before the decoded byte it names
};

struct TableCase {
  const char* Name;
  RingCase Base;  // Threads, SliceBytes, Source from the loops
  Expect Outcome;
};

void ExpectBreak(const RingCase& c, const RingRun& run, StopReason why, size_t brokeAt) {
  EXPECT_EQ(run.Outcome.Stop.Why, why);
  EXPECT_EQ(run.Outcome.Stop.At, CutBefore(c.File, brokeAt))
      << "the stop is not at the last line feed before byte " << brokeAt;
  EXPECT_TRUE(run.Dump == DumpBeforeBreak(c.File, c.Parameters, brokeAt))
      << "not the whole lines before byte " << brokeAt << "; dump of " << run.Dump.size() << " bytes";
}

void ExpectRun(const TableCase& t, const RingCase& c, const RingRun& run) {
  EXPECT_FALSE(run.OutOfOrder) << "an in-order source was read out of order or twice at once";
  EXPECT_FALSE(run.PastItsWord) << "a source was read after its end, or past its size";
  const ReferenceOutcome model = ReferenceSearch(c.File, c.Parameters);
  const bool prefix = run.Dump.size() <= model.Dump.size() && model.Dump.compare(0, run.Dump.size(), run.Dump) == 0;
  switch (t.Outcome) {
    case Expect::AsModelled: {
      const StopReason why = model.ExitCode == 0   ? StopReason::None
                             : model.ExitCode == 2 ? StopReason::OverlongFuzzyLine
                                                   : StopReason::LongLine;
      EXPECT_EQ(run.Outcome.Stop.Why, why);
      EXPECT_TRUE(run.Dump == model.Dump) << "the dump differs from the model";
      if (why == StopReason::None) {
        EXPECT_EQ(run.Outcome.BytesRead, c.File.size());
        if (c.Parameters.size() == 3 && c.Parameters[0].find_first_of("*?") == std::string::npos) {
          EXPECT_EQ(model.CountLine, "Wispmark: Dumped xgrams: " + ReferenceGrouped(run.Dumped));
        }
      }
      break;
    }
    case Expect::ReadFailed:
      EXPECT_EQ(run.Outcome.Stop.Error, EIO);
      ExpectBreak(c, run, StopReason::ReadFailed, c.FailAt);
      break;
    case Expect::Signal:
      EXPECT_EQ(run.Outcome.Stop.Why, StopReason::Signal);
      EXPECT_EQ(run.Outcome.Stop.Error, SIGINT);
      EXPECT_TRUE(prefix) << "not a prefix";
      EXPECT_TRUE(run.Dump.empty() || run.Dump.ends_with("\r\n"));
      break;
    case Expect::FileShrank:
      if (RandomAccess(c.Source)) {
        ExpectBreak(c, run, StopReason::FileShrank, c.File.size());
      } else {
        EXPECT_EQ(run.Outcome.Stop.Why, StopReason::None);
        EXPECT_TRUE(run.Dump == model.Dump) << "the dump differs from the model";
      }
      break;
    case Expect::WriteFailed:
      EXPECT_EQ(run.Outcome.Stop.Why, model.Dump.empty() ? StopReason::None : StopReason::WriteFailed);
      if (!model.Dump.empty()) {
        EXPECT_EQ(run.Outcome.Stop.Error, ENOSPC);
      }
      break;
    case Expect::DecodeBreak: {
      const std::optional<size_t> brokeAt = DecodedByteIn(run.Reason);
      ASSERT_TRUE(brokeAt.has_value()) << "no decoded byte in the reason '" << run.Reason << "'";
      EXPECT_EQ(run.Reason.rfind("gzip: ", 0), 0u) << run.Reason;
      EXPECT_EQ(run.Outcome.Stop.Error, 0);
      ASSERT_LT(*brokeAt, c.File.size());
      ExpectBreak(c, run, StopReason::ReadFailed, *brokeAt);
      break;
    }
  }
}

// The thread counts and slice sizes a source is run over: every one for the sources in memory,
// fewer for the real ones, whose runs cost files, threads and processes.
struct Grid {
  std::vector<int32_t> Threads;
  std::vector<int32_t> Slices;
};

Grid GridOf(Kind kind) {
  if (kind == Kind::MemoryRandomAccess || kind == Kind::MemoryInOrder) return {{1, 2, 3, 17}, {1, 7, 64, 1024}};
  return {{1, 3, 17}, {7, 1024}};
}

TEST(FillRing, EveryCaseOverSourcesThreadsAndSlices) {
  std::signal(SIGPIPE, SIG_IGN);  // a pipe's feeder whose reader stopped early
  const std::string lines = RandomLines(20000, 5, 12);
  const std::string fuzzyStop =
      RandomLines(6000, 17, 5) + std::string(kFuzzyLineLimit + 1, 'a') + "\n" + RandomLines(3000, 18, 5);
  const std::string longLine =
      RandomLines(6000, 19, 5) + "ab\n" + std::string(300, 'b') + "\n" + RandomLines(3000, 20, 5);
  // Lines of 70 bytes, each shifting the next by 7 against the boundaries (a stride is 64 bytes,
  // the search 56): one of them covers a boundary's whole search inside a fill, behind lines of
  // the same fill that are dumped, so the split fails at a line among the fill's own lines.
  std::string longInside = RandomLines(6000, 19, 5);
  for (int k = 0; k < 20; ++k) longInside += std::string(70, 'b') + "\n";
  longInside += RandomLines(3000, 20, 5);
  const std::string lineFeeds = RandomLines(12000, 29, 4);
  const std::string small = RandomLines(900, 31, 9);
  const std::string finalFill = RandomLines(2600, 37, 9) + "ab\nca\nb";
  std::vector<TableCase> table = {
      {"exact", {lines, {"ab", "f", "1"}}, Expect::AsModelled},
      {"exact, source form", {lines, {"ab", "f", "2"}}, Expect::AsModelled},
      {"wildcards", {lines, {"*a?c*", "f", "3"}}, Expect::AsModelled},
      {"fuzzy", {lines, {"2", "abcab", "f", "1"}}, Expect::AsModelled},
      {"string with a line feed", {lineFeeds, {"c\r\nab", "f", "1"}}, Expect::AsModelled},
      {"string with line feeds", {lineFeeds, {"\nc\n", "f", "1"}}, Expect::AsModelled},
      {"one fill or less, no last line feed", {small + "xab", {"ab", "f", "1"}}, Expect::AsModelled},
      {"final fill, unterminated, wildcards", {finalFill, {"*b", "f", "1"}}, Expect::AsModelled},
      {"final fill, unterminated, fuzzy", {finalFill, {"1", "b", "f", "1"}}, Expect::AsModelled},
      {"final fill, string with a line feed", {finalFill, {"a\nb", "f", "1"}}, Expect::AsModelled},
      {"empty file", {"", {"ab", "f", "1"}}, Expect::AsModelled},
      {"exactly one full fill", {std::string(1023, 'a') + "\n", {"aa", "f", "1"}}, Expect::AsModelled},
      {"slice buffers of one byte",
       [&] {
         RingCase c{lines, {"ab", "f", "1"}};
         c.SliceDumpBytes = 1;
         return c;
       }(),
       Expect::AsModelled},
      {"two slots, slow first slice",
       [&] {
         RingCase c{lines, {"*ab*", "f", "1"}};
         c.SlotCount = 2;
         c.Pace = Schedule::SlowFirstSlice;
         return c;
       }(),
       Expect::AsModelled},
      {"a 127-byte fuzzy line", {fuzzyStop, {"1", "abc", "f", "3"}}, Expect::AsModelled},
      {"a line too long for the split keeps the lines before it", {longLine, {"ab", "f", "1"}}, Expect::AsModelled},
      {"a line too long, fuzzy", {longLine, {"1", "ab", "f", "1"}}, Expect::AsModelled},
      // Every line dumped: the slices' dump bytes up to the long line's start, by their marks.
      {"a line too long, every line before it dumped", {longInside, {"*", "f", "1"}}, Expect::AsModelled},
      {"a line too long, slice buffers of one byte",
       [&] {
         RingCase c{longInside, {"*", "f", "1"}};
         c.SliceDumpBytes = 1;
         return c;
       }(),
       Expect::AsModelled},
      // The handout held back: only the items that the writer needs next go out, which must
      // neither deadlock a team of one or two nor change a line, whether the writer takes a
      // slice as soon as it is scanned or waits for its fill's complete read (a line too long).
      {"no waiting budget",
       [&] {
         RingCase c{lines, {"ab", "f", "2"}};
         c.WaitingBudget = 0;
         return c;
       }(),
       Expect::AsModelled},
      {"no waiting budget, slice buffers of one byte",
       [&] {
         RingCase c{lines, {"*b*", "f", "1"}};
         c.WaitingBudget = 0;
         c.SliceDumpBytes = 1;
         return c;
       }(),
       Expect::AsModelled},
      {"no waiting budget, two slots, a line too long",
       [&] {
         RingCase c{longInside, {"*", "f", "1"}};
         c.WaitingBudget = 0;
         c.SlotCount = 2;
         return c;
       }(),
       Expect::AsModelled},
      // Pages given back behind the writer at every step, in fills of several pages: a page
      // given back too early reads as zeros.
      {"pages given back behind the writer",
       [&] {
         RingCase c{lines, {"ab", "f", "16"}};
         c.GiveBackBytes = 1;
         c.SlotCount = 2;
         return c;
       }(),
       Expect::AsModelled},
      {"pages given back, every line dumped",
       [&] {
         RingCase c{longInside, {"*", "f", "9"}};
         c.GiveBackBytes = 1;
         return c;
       }(),
       Expect::AsModelled},
      {"a small waiting budget, fuzzy",
       [&] {
         RingCase c{lines, {"2", "abcab", "f", "1"}};
         c.WaitingBudget = 5000;
         return c;
       }(),
       Expect::AsModelled},
      {"a dump that cannot be written",
       [&] {
         RingCase c{lines, {"ab", "f", "1"}};
         c.FullDisk = true;
         return c;
       }(),
       Expect::WriteFailed},
  };
  // Every pattern, "*" above all, would dump the half line behind the break as a line.
  for (const char* pattern : {"ab", "*"})
    for (uint64_t failAt : {uint64_t{0}, uint64_t{1500}, uint64_t{7777}, uint64_t{lines.size() - 1}}) {
      RingCase c{lines, {pattern, "f", "1"}};
      c.FailAt = failAt;
      table.push_back({"a read that fails", c, Expect::ReadFailed});
    }
  {
    // A break in the look-ahead behind a full fill's own bytes: that fill is whole and split,
    // its lines up to the break's last line feed are written, and nothing after.
    const ReferenceFillPlan fills = ReferenceFills(lineFeeds, 1024);
    RingCase c{lineFeeds, {"c\r\nab", "f", "1"}};
    c.FailAt = fills.FullFills.at(3).Start + 1024 + 2;
    table.push_back({"a break in the look-ahead", c, Expect::ReadFailed});
  }
  {
    // A break behind an occurrence of a string with a line feed: the occurrence that runs on into
    // the unfinished line is found, one that would end behind the break is not.
    const std::string text = RandomLines(3000, 41, 4) + "xc\r\nab\nc\r\nabcab\nc\r" + RandomLines(3000, 43, 4);
    const uint64_t broken = text.find("xc\r\nab\nc\r\nabcab") + 14;
    for (const uint64_t failAt : {broken, broken - 4}) {
      RingCase c{text, {"c\r\nab", "f", "1"}};
      c.FailAt = failAt;
      table.push_back({"a break behind an occurrence", c, Expect::ReadFailed});
    }
  }
  {
    RingCase c{lines, {"*", "f", "1"}};
    c.FailAt = 7777;
    c.WaitingBudget = 0;
    table.push_back({"a read that fails, no waiting budget", c, Expect::ReadFailed});
  }
  for (uint64_t at : {uint64_t{0}, uint64_t{9000}, uint64_t{19000}}) {
    RingCase c{lines, {"ab", "f", "1"}};
    c.InterruptAt = at;
    table.push_back({"an interrupt", c, Expect::Signal});
    c.Parameters = {"zzzz", "f", "1"};  // no line is ever due: the stop must come all the same
    table.push_back({"an interrupt while no line is due", c, Expect::Signal});
  }
  {
    RingCase c{lines, {"ab", "f", "1"}};
    c.PromisedExtra = 5000;
    table.push_back({"a file that shrank", c, Expect::FileShrank});
  }
  for (const char* pattern : {"ab", "*"}) {
    RingCase c{lines, {pattern, "f", "1"}};
    c.CutCompressed = true;
    table.push_back({"a cut compressed file", c, Expect::DecodeBreak});
  }
  std::vector<Kind> kinds = {Kind::MemoryRandomAccess, Kind::MemoryInOrder, Kind::RegularFile, Kind::Pipe,
                             Kind::Compressed};
#ifdef WISPMARK_RANGE_SOURCE
  kinds.push_back(Kind::Range);
#endif
  for (const TableCase& t : table) {
    for (const Kind kind : kinds) {
      if (t.Outcome == Expect::DecodeBreak && kind != Kind::Compressed) continue;
      const Grid grid = GridOf(kind);
      for (const int32_t threads : grid.Threads) {
        for (const int32_t slice : grid.Slices) {
          RingCase c = t.Base;
          c.Threads = threads;
          c.SliceBytes = slice;
          c.Source = kind;
          if (slice == 1 && c.Pace == Schedule::RandomPauses)
            c.Pace = Schedule::Even;  // a read per byte is slow enough
          SCOPED_TRACE(std::string(t.Name) + ", " + c.Parameters[0] + ", " + KindName(kind) + ", threads " +
                       std::to_string(threads) + ", slice " + std::to_string(slice));
          ExpectRun(t, c, RunRing(c));
        }
      }
    }
  }
}

}  // namespace
