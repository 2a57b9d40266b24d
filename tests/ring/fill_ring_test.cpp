// The fill ring driven in-process through the product's own set-up: slices of a few bytes, 1 to
// 17 threads, a random-access and an in-order source that can be slow, fail, shrink or raise the
// interrupt at a chosen byte, and a dump written to a scratch file. One table of cases runs over
// every source, thread count and slice size, each run checked against the shared serial model:
// the dump in file order, and after a stop exactly the lines before it.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "searcher/driver/search_run.h"
#include "searcher/scan/line_limits.h"
#include "tests/reference/fill_reference.h"
#include "tests/reference/search_reference.h"

using namespace wispmark;

namespace {

enum class Schedule { Even, SlowFirstSlice, RandomPauses };

// A textual file held in memory, behind either kind of source.
struct TestSource {
  const std::string* File;
  SourceOrder Order;
  Schedule Pace;
  uint64_t FailAt;       // a read that covers this byte fails with EIO
  uint64_t InterruptAt;  // a read that covers this byte raises the interrupt
  std::atomic<int>* Interrupt;
  std::atomic<uint32_t> Seed{1};
  // In order: the count delivered so far, and whether a read is under way (never two at once).
  std::atomic<uint64_t> Delivered{0};
  std::atomic<bool> Reading{false};
  std::atomic<bool> OutOfOrder{false};
};

SourceRead ReadTestSource(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  auto& source = *static_cast<TestSource*>(context);
  const bool inOrder = source.Order == SourceOrder::InOrder;
  if (inOrder && (source.Reading.exchange(true) || offset != source.Delivered.load())) source.OutOfOrder = true;
  if (source.Pace == Schedule::SlowFirstSlice && offset == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (source.Pace == Schedule::RandomPauses) {
    const uint32_t draw = source.Seed.fetch_add(2654435761u) * 2654435761u;
    if (draw % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(draw % 200));
  }
  auto covers = [&](uint64_t at) { return at >= offset && at < offset + length; };
  if (covers(source.InterruptAt)) source.Interrupt->store(SIGINT);
  const uint64_t size = source.File->size();
  const uint64_t good = offset >= size ? 0 : std::min(length, size - offset);
  SourceRead read{good, 0};
  if (covers(source.FailAt)) read = {source.FailAt - offset, EIO};
  std::memcpy(destination, source.File->data() + offset, read.Bytes);
  if (inOrder) {
    source.Delivered += read.Bytes;
    source.Reading = false;
  }
  return read;
}

struct RingCase {
  std::string File;
  std::vector<std::string> Parameters;  // as on the command line, the file name "f"
  int32_t Threads = 1;
  int32_t SliceBytes = 0;
  SourceOrder Order = SourceOrder::RandomAccess;
  Schedule Pace = Schedule::RandomPauses;
  int32_t SlotCount = 0;       // 0: as planned
  int64_t SliceDumpBytes = 0;  // 0: as planned
  uint64_t FailAt = UINT64_MAX;
  uint64_t InterruptAt = UINT64_MAX;
  uint64_t PromisedExtra = 0;  // random access: a size promised beyond the file's (it shrank)
  bool FullDisk = false;       // the dump goes to /dev/full
};

struct RingRun {
  RingOutcome Outcome;
  std::string Dump;
  uint64_t Dumped = 0;
  bool OutOfOrder = false;
};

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
  run->Geometry = PlanBufferGeometry(static_cast<int32_t>(request.MasterBufferSize * 1024),
                                     LongestDumpLine(request, run->TextualFileName), c.SliceBytes);
  if (c.SlotCount > 0) run->Geometry.SlotCount = c.SlotCount;
  if (c.SliceDumpBytes > 0) run->Geometry.SliceDumpBytes = c.SliceDumpBytes;
  run->Ring.Threads = c.Threads;
  AllocateRun(*run, request);

  std::atomic<int> interrupt{0};
  TestSource source{&c.File, c.Order, c.Pace, c.FailAt, c.InterruptAt, &interrupt};
  RingSetup& setup = run->Ring;
  setup.Geometry = &run->Geometry;
  setup.Inputs = &run->Inputs;
  setup.Source = TextSource{c.Order, c.Order == SourceOrder::InOrder ? kUnknownSize : c.File.size() + c.PromisedExtra,
                            &source, ReadTestSource, nullptr};
  setup.Interrupt = &interrupt;
  FILE* sink = c.FullDisk ? std::fopen("/dev/full", "wb") : std::tmpfile();
  setup.DumpFile = fileno(sink);

  auto ring = std::make_unique<FillRing>();
  RingRun result;
  result.Outcome = RunStream(*ring, setup);
  result.OutOfOrder = source.OutOfOrder;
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

// Where a read failing at `failAt` stops the run: the start of the first fill whose read reaches
// it (a fill reads from behind its carry to its end), or the final fill's.
size_t ReadStop(const std::string& file, uint64_t masterBufferBytes, uint64_t failAt) {
  const ReferenceFillPlan fills = ReferenceFills(file, masterBufferBytes);
  for (const ReferenceFill& fill : fills.FullFills)
    if (failAt < fill.Start + masterBufferBytes) return fill.Start;
  return fills.StopOrFinalStart;
}

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

// How a case must end.
enum class Expect {
  AsModelled,  // the shared model's outcome: whole, or a long line's or fuzzy line's stop
  ReadFailed,  // the lines before the fill whose read fails
  Signal,      // a prefix of the whole dump, of whole lines
  FileShrank,  // a prefix of whole lines
  WriteFailed,
};

struct TableCase {
  const char* Name;
  RingCase Base;  // Threads, SliceBytes, Order from the loops
  Expect Outcome;
};

void ExpectRun(const TableCase& t, const RingCase& c, const RingRun& run) {
  EXPECT_FALSE(run.OutOfOrder) << "an in-order source was read out of order or twice at once";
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
          EXPECT_EQ(model.CountLine, "Wispmark: Dumped xgrams: " + Grouped(run.Dumped));
        }
      }
      break;
    }
    case Expect::ReadFailed: {
      EXPECT_EQ(run.Outcome.Stop.Why, StopReason::ReadFailed);
      EXPECT_EQ(run.Outcome.Stop.Error, EIO);
      const size_t stop = ReadStop(c.File, std::stoull(c.Parameters.back()) * 1024, c.FailAt);
      std::vector<std::string> before = c.Parameters;
      const ReferenceOutcome cut = ReferenceSearch(c.File.substr(0, stop), before);
      EXPECT_TRUE(run.Dump == cut.Dump) << "stop at " << stop;
      break;
    }
    case Expect::Signal:
      EXPECT_EQ(run.Outcome.Stop.Why, StopReason::Signal);
      EXPECT_EQ(run.Outcome.Stop.Error, SIGINT);
      EXPECT_TRUE(prefix) << "not a prefix";
      EXPECT_TRUE(run.Dump.empty() || run.Dump.ends_with("\r\n"));
      break;
    case Expect::FileShrank:
      EXPECT_EQ(run.Outcome.Stop.Why, c.Order == SourceOrder::InOrder ? StopReason::None : StopReason::FileShrank);
      EXPECT_TRUE(prefix) << "not a prefix";
      break;
    case Expect::WriteFailed:
      EXPECT_EQ(run.Outcome.Stop.Why, model.Dump.empty() ? StopReason::None : StopReason::WriteFailed);
      if (!model.Dump.empty()) {
        EXPECT_EQ(run.Outcome.Stop.Error, ENOSPC);
      }
      break;
  }
}

TEST(FillRing, EveryCaseOverSourcesThreadsAndSlices) {
  const std::string lines = RandomLines(20000, 5, 12);
  const std::string fuzzyStop =
      RandomLines(6000, 17, 5) + std::string(kFuzzyLineLimit + 1, 'a') + "\n" + RandomLines(3000, 18, 5);
  const std::string longLine =
      RandomLines(6000, 19, 5) + "ab\n" + std::string(300, 'b') + "\n" + RandomLines(3000, 20, 5);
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
      {"a dump that cannot be written",
       [&] {
         RingCase c{lines, {"ab", "f", "1"}};
         c.FullDisk = true;
         return c;
       }(),
       Expect::WriteFailed},
  };
  for (uint64_t failAt : {uint64_t{0}, uint64_t{1500}, uint64_t{7777}, uint64_t{lines.size() - 1}}) {
    RingCase c{lines, {"ab", "f", "1"}};
    c.FailAt = failAt;
    table.push_back({"a read that fails", c, Expect::ReadFailed});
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
  for (const TableCase& t : table) {
    for (const SourceOrder order : {SourceOrder::RandomAccess, SourceOrder::InOrder}) {
      for (const int32_t threads : {1, 2, 3, 17}) {
        for (const int32_t slice : {1, 7, 64, 1024}) {
          RingCase c = t.Base;
          c.Threads = threads;
          c.SliceBytes = slice;
          c.Order = order;
          if (slice == 1 && c.Pace == Schedule::RandomPauses)
            c.Pace = Schedule::Even;  // a read per byte is slow enough
          SCOPED_TRACE(std::string(t.Name) + (order == SourceOrder::InOrder ? ", in order" : ", random access") +
                       ", threads " + std::to_string(threads) + ", slice " + std::to_string(slice));
          ExpectRun(t, c, RunRing(c));
        }
      }
    }
  }
}

}  // namespace
