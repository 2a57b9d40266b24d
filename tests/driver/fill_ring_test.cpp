// The fill ring driven in-process: slices of a few bytes, 1 to 3 threads, a reader that can be
// slow, fail or raise the interrupt at a chosen byte, and a dump written to a scratch file.
// Every run is checked against the shared serial model: the dump in file order, and after a
// stop exactly the lines before it.
#include "searcher/driver/fill_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "searcher/driver/buffer_geometry.h"
#include "searcher/kernels/skip_tables.h"
#include "tests/reference/fill_reference.h"
#include "tests/reference/search_reference.h"

using namespace wispmark;

namespace {

// Even adds no delay. SlowFirstSlice holds back the read at offset 0 by 20 ms, so with several
// threads later slices can be ready before the first one. RandomPauses makes each eighth draw
// sleep, whichever read it falls to.
enum class Schedule { Even, SlowFirstSlice, RandomPauses };

// One Reader serves all the reads of a run, possibly from several threads at once, so the fields
// that change during the run are atomic and the others stay fixed. UINT64_MAX means "at no byte":
// no read range ends beyond it, so neither test can hold.
struct Reader {
  const std::string* File;
  Schedule Pace;
  uint64_t FailAt = UINT64_MAX;       // a read that covers this byte fails with EIO
  uint64_t InterruptAt = UINT64_MAX;  // a read that covers this byte raises the interrupt
  std::atomic<int>* Interrupt;
  std::atomic<uint32_t> Seed{1};
};

// The steps run in a fixed order: pause, raise the interrupt, fail, check the range, copy. A read
// that only raises the interrupt therefore still delivers its bytes, and the ring has to notice
// the flag by itself. A range past the file's end is refused with error 0, unlike the injected
// EIO.
ReadOutcome ReadFromString(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  auto& reader = *static_cast<Reader*>(context);
  // The range is half open: a 5-byte read at offset 1500 covers bytes 1500 to 1504, so exactly one
  // of two adjoining reads covers a given byte.
  const bool covers = [&](uint64_t at) { return at >= offset && at < offset + length; }(reader.FailAt);
  if (reader.Pace == Schedule::SlowFirstSlice && offset == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (reader.Pace == Schedule::RandomPauses) {
    // The atomic add gives each caller its own seed without a lock. The constant is 1 modulo 8, so
    // the low three bits of successive draws run 1, 2, ... 7, 0 and the eighth one pauses, for
    // less than 300 microseconds. Which thread gets that draw depends on timing.
    const uint32_t draw = reader.Seed.fetch_add(2654435761u) * 2654435761u;
    if (draw % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(draw % 300));
  }
  if (reader.InterruptAt >= offset && reader.InterruptAt < offset + length) reader.Interrupt->store(SIGINT);
  if (covers) return {false, EIO};
  // The range is not shortened to what is left: a read even one byte too long copies nothing, so a
  // wrong length from the ring shows up as a stopped run.
  if (offset + length > reader.File->size()) return {false, 0};
  std::memcpy(destination, reader.File->data() + offset, length);
  return {true, 0};
}

// One run of the ring. The tests fill it by position, so the order of the fields matters: a
// seventh value is FailAt and an eighth InterruptAt. The last parameter is the buffer size in KB.
struct RingCase {
  std::string File;
  std::vector<std::string> Parameters;  // as on the command line; the file name is "f"
  int32_t Threads;
  int32_t SliceBytes;
  int32_t SlotCount;  // 0: as planned
  Schedule Pace;
  uint64_t FailAt = UINT64_MAX;
  uint64_t InterruptAt = UINT64_MAX;
  int64_t SliceDumpBytes = 0;  // 0: as planned
};

// Dump holds the bytes read back from the dump file, and Dumped the sum of the line counters of
// all scan states.
struct RingRun {
  StreamOutcome Outcome;
  std::string Dump;
  uint64_t Dumped = 0;
};

// The ring with everything it needs, the way set-up builds it, for the exact or fuzzy regime
// (bare dump lines: odd sizes).
RingRun RunRing(const RingCase& c) {
  // The number of parameters picks the regime: {"ab", "f", "1"} is an exact search, {"1", "abc",
  // "f", "1"} a fuzzy one with the bound first and the string second.
  const bool fuzzy = c.Parameters.size() == 4;
  const std::string& typed = c.Parameters[fuzzy ? 1 : 0];
  ScanInputs inputs{};
  inputs.SearchRegime = fuzzy ? Regime::Fuzzy : Regime::Exact;
  std::memcpy(inputs.Pattern, typed.data(), typed.size());
  inputs.PatternLength = static_cast<int32_t>(typed.size());
  inputs.XgramLimit = fuzzy ? 128 : 21170;
  if (!fuzzy) {
    BuildSkipTables(inputs.Pattern, inputs.PatternLength);
    // A match that begins on a slice's last byte needs PatternLength - 1 bytes after it: 4 for
    // "c\r\nab". A string without a line feed fits within one line, so it keeps the zero set by
    // the initialisation.
    if (typed.find('\n') != std::string::npos) inputs.LookaheadBytes = inputs.PatternLength - 1;
  }
  // This points into the case's own parameter string, so the case must outlive the run; a
  // temporary passed to RunRing does. The bound is 0 for an exact search.
  inputs.Fuzzy = FuzzyString{reinterpret_cast<const uint8_t*>(typed.data()), inputs.PatternLength,
                             fuzzy ? static_cast<uint32_t>(std::atoi(c.Parameters[0].c_str())) : 0};
  inputs.Form = DumpForm{false, "", 0, "", 0};

  const int32_t bytes = std::atoi(c.Parameters.back().c_str()) * 1024;
  BufferGeometry geometry = PlanBufferGeometry(bytes, 21172, c.SliceBytes);
  // The overrides must come before the allocations below, which take the number of areas, slice
  // records and the size of the dump buffers from the geometry.
  if (c.SlotCount > 0) geometry.SlotCount = c.SlotCount;
  if (c.SliceDumpBytes > 0) geometry.SliceDumpBytes = c.SliceDumpBytes;
  // These vectors and arrays own the memory, while the setup holds only raw pointers into it, so
  // they have to live until RunStream has returned.
  std::vector<std::unique_ptr<uint8_t[]>> areas;
  std::atomic<int> interrupt{0};
  Reader reader{&c.File, c.Pace, c.FailAt, c.InterruptAt, &interrupt};
  RingSetup setup{};
  setup.Geometry = &geometry;
  setup.Inputs = &inputs;
  setup.FileSize = c.File.size();
  setup.Read = ReadFromString;
  setup.ReadContext = &reader;
  setup.Interrupt = &interrupt;
  setup.Threads = c.Threads;
  for (int a = 0; a < geometry.SlotCount; ++a) {
    areas.emplace_back(new uint8_t[static_cast<size_t>(geometry.AreaBytes)]);
    // The ring gets a pointer FrontBytes into the allocation, so that many bytes before it can be
    // addressed as well.
    setup.Areas[a] = areas.back().get() + geometry.FrontBytes;
  }
  const int32_t sliceCount = geometry.SlotCount * geometry.SlicesPerFill;
  auto slices = std::make_unique<SliceRecord[]>(static_cast<size_t>(sliceCount));
  // One buffer per slice record and a last one for the writer. The outer vector gets its full size
  // here and does not grow later, which keeps the pointers handed out below valid.
  std::vector<std::vector<char>> dumps(static_cast<size_t>(sliceCount) + 1);
  for (int32_t k = 0; k < sliceCount; ++k) {
    dumps[k].resize(static_cast<size_t>(geometry.SliceDumpBytes));
    slices[k].Dump = DumpBuffer{dumps[k].data(), 0, geometry.SliceDumpBytes};
  }
  dumps.back().resize(static_cast<size_t>(geometry.WriterDumpBytes));
  setup.WriterDump = DumpBuffer{dumps.back().data(), 0, geometry.WriterDumpBytes};
  setup.Slices = slices.get();
  // There is one state more than there are threads, so the loops that prepare the states and add
  // up their counters include index c.Threads.
  auto states = std::make_unique<ScanState[]>(static_cast<size_t>(c.Threads) + 1);
  for (int k = 0; k <= c.Threads; ++k) SetLevenshteinBorders(states[k].Fuzzy);
  setup.ScanStates = states.get();
  // The descriptor belongs to the stdio stream, and closing the stream removes the temporary file,
  // so the dump has to be read back before fclose.
  FILE* sink = std::tmpfile();
  setup.DumpFile = fileno(sink);

  auto ring = std::make_unique<FillRing>();
  RingRun run;
  run.Outcome = RunStream(*ring, setup);
  for (int k = 0; k <= c.Threads; ++k) run.Dumped += states[k].DumpedXgrams;
  std::fflush(sink);
  const off_t size = lseek(setup.DumpFile, 0, SEEK_END);
  run.Dump.resize(static_cast<size_t>(size));
  // pread takes its own offset, so the position that lseek left at the end does not matter.
  // ADD_FAILURE does not return, so the file is closed in either case.
  if (size > 0 && pread(setup.DumpFile, run.Dump.data(), run.Dump.size(), 0) != size)
    ADD_FAILURE() << "dump unreadable";
  std::fclose(sink);
  return run;
}

// The model's dump of the lines that start before `end`, for the exact regime's bare lines.
std::string DumpBefore(const std::string& file, const std::string& pattern, size_t end) {
  std::string dump;
  for (size_t start = 0; start < end;) {
    // Without a further line feed, find gives npos, the largest size_t, and min turns it into the
    // file size. The last line then ends there and the next start, one past the size, ends the
    // loop.
    const size_t lineFeed = std::min(file.find('\n', start), file.size());
    std::string line = file.substr(start, lineFeed - start);
    // Both tests come before the carriage return is dropped, so it counts towards the 21167 bytes.
    if (line.find(pattern) != std::string::npos && line.size() <= 21167) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // "ab\n" and "ab\r\n" both come out as "ab\r\n". A line that starts before `end` is added
      // whole, even if it runs past it.
      dump += line + "\r\n";
    }
    start = lineFeed + 1;
  }
  return dump;
}

// Builds whole lines of 0 to `longest` letters until the size is reached, so the text ends with a
// line feed and can be up to longest + 1 bytes over. Three letters make matches frequent, and a
// given seed gives the same file again.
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

// Thread count, slice size, slot count and timing must not show in the dump, so one expected dump
// serves all the runs. The dumps are compared inside EXPECT_TRUE, which keeps their full text out
// of a failure message.
TEST(FillRing, EverySchedulePutsTheDumpInFileOrder) {
  const std::string file = RandomLines(40000, 5, 12);
  const ReferenceOutcome expected = ReferenceSearch(file, {"ab", "f", "1"});
  ASSERT_EQ(expected.ExitCode, 0);
  for (int32_t threads : {1, 2, 3}) {
    for (int32_t slice : {1, 3, 7, 64, 1024}) {
      for (int32_t slots : {0, 2}) {
        for (Schedule pace : {Schedule::Even, Schedule::SlowFirstSlice, Schedule::RandomPauses}) {
          SCOPED_TRACE("threads " + std::to_string(threads) + ", slice " + std::to_string(slice) + ", slots " +
                       std::to_string(slots) + ", schedule " + std::to_string(static_cast<int>(pace)));
          const RingRun run = RunRing({file, {"ab", "f", "1"}, threads, slice, slots, pace});
          ASSERT_EQ(run.Outcome.Stop, StreamStop::None);
          EXPECT_TRUE(run.Dump == expected.Dump);
        }
      }
    }
  }
}

TEST(FillRing, SliceBuffersTooSmallForTheirLinesLeaveTheRestToTheWriter) {
  // Slice buffers of 1 and 40 bytes: every slice's lines, or most, go through the writer's scan.
  const std::string file = RandomLines(30000, 9, 6);
  const std::string expected = ReferenceSearch(file, {"ab", "f", "1"}).Dump;
  for (int32_t threads : {1, 3}) {
    // The shortest matching line, "ab", takes 4 bytes in the dump, so a 1-byte buffer holds none.
    // The longest takes 8, six letters and CR LF, so 40 bytes have room for at least five.
    for (int64_t bufferBytes : {1, 40}) {
      RingCase c{file, {"ab", "f", "1"}, threads, 200, 0, Schedule::RandomPauses};
      c.SliceDumpBytes = bufferBytes;
      const RingRun run = RunRing(c);
      ASSERT_EQ(run.Outcome.Stop, StreamStop::None);
      EXPECT_TRUE(run.Dump == expected);
    }
  }
}

TEST(FillRing, StringsWithALineFeedAcrossEverySliceEnd) {
  const std::string file = RandomLines(30000, 29, 4);
  // With 1-byte slices the five bytes of "c\r\nab" lie in five slices, so a match can reach well
  // beyond the next slice. "ab\n\nb" also has an empty line inside it.
  for (const char* string : {"a\nb", "c\r\nab", "\nc\n", "ab\n\nb"}) {
    const ReferenceOutcome expected = ReferenceSearch(file, {string, "f", "1"});
    for (int32_t threads : {1, 3}) {
      for (int32_t slice : {1, 2, 3, 7, 100}) {
        SCOPED_TRACE(std::string("string ") + string + ", slice " + std::to_string(slice));
        const Schedule pace = slice < 7 ? Schedule::Even : Schedule::RandomPauses;
        const RingRun run = RunRing({file, {string, "f", "1"}, threads, slice, 0, pace});
        ASSERT_EQ(run.Outcome.Stop, StreamStop::None);
        EXPECT_TRUE(run.Dump == expected.Dump);
      }
    }
  }
}

// The failing read may be reached while other threads are still busy with earlier slices. Their
// lines must all be in the dump, and none from the failing fill on.
TEST(FillRing, AStopInAnyFillKeepsExactlyTheLinesBeforeIt) {
  const std::string file = RandomLines(20000, 13, 10);
  const ReferenceFillPlan fills = ReferenceFills(file, 1024);
  ASSERT_GT(fills.FullFills.size(), 10u);
  for (int32_t threads : {1, 2, 3}) {
    for (uint64_t failAt : {uint64_t{0}, uint64_t{1500}, uint64_t{7777}, uint64_t{15000}, uint64_t{file.size() - 1}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", read fails at " + std::to_string(failAt));
      const RingRun run = RunRing({file, {"ab", "f", "1"}, threads, 5, 0, Schedule::RandomPauses, failAt});
      EXPECT_EQ(run.Outcome.Stop, StreamStop::ReadFailed);
      EXPECT_EQ(run.Outcome.Error, EIO);
      // The fill whose read covers the byte stops the run at its start; the final fill's read
      // covers the rest of the file.
      size_t stop = fills.StopOrFinalStart;
      // Takes the first fill whose 1024 bytes reach past the failing byte: for byte 7777, the
      // first that starts after 6753. If no full fill does, the stop stays at the start of the
      // final fill.
      for (const ReferenceFill& fill : fills.FullFills) {
        if (failAt < fill.Start + 1024) {
          stop = fill.Start;
          break;
        }
      }
      EXPECT_TRUE(run.Dump == DumpBefore(file, "ab", stop)) << "stop at " << stop;
    }
  }
}

TEST(FillRing, FuzzyAndSplitStopsAsTheModelHasThem) {
  // Each file goes on for some 5000 bytes after the line that stops the run, so lines wrongly
  // dumped after the stop would show.
  std::string fuzzy = RandomLines(15000, 17, 5) + std::string(127, 'a') + "\n" + RandomLines(5000, 18, 5);
  std::string tooLong = RandomLines(15000, 19, 5) + std::string(300, 'b') + "\n" + RandomLines(5000, 20, 5);
  for (int32_t threads : {1, 2, 3}) {
    for (int32_t slice : {3, 64}) {
      // 3 KB: the 127-byte line is short enough for the split, so it is what stops the run.
      const ReferenceOutcome fuzzyModel = ReferenceSearch(fuzzy, {"1", "abc", "f", "3"});
      ASSERT_EQ(fuzzyModel.ExitCode, 2);
      const RingRun fuzzyRun = RunRing({fuzzy, {"1", "abc", "f", "3"}, threads, slice, 0, Schedule::RandomPauses});
      EXPECT_EQ(fuzzyRun.Outcome.Stop, StreamStop::OverlongFuzzyLine);
      EXPECT_TRUE(fuzzyRun.Dump == fuzzyModel.Dump);
      const ReferenceOutcome longModel = ReferenceSearch(tooLong, {"ab", "f", "1"});
      ASSERT_EQ(longModel.ExitCode, 1);
      const RingRun longRun = RunRing({tooLong, {"ab", "f", "1"}, threads, slice, 0, Schedule::RandomPauses});
      EXPECT_EQ(longRun.Outcome.Stop, StreamStop::LongLine);
      EXPECT_TRUE(longRun.Dump == longModel.Dump);
    }
  }
}

TEST(FillRing, TheFinalFillIsReadAndScannedBySlicesLikeAFullOne) {
  // Files smaller than the buffer (no full fill) and larger (full fills, then the final one),
  // with and without a last line feed; the final fill's slices small, its buffers too.
  const std::string shortFile = RandomLines(900, 31, 9), longFile = RandomLines(2600, 37, 9);
  // The added endings leave the last line without a line feed. "ca\nb" makes "a\nb" match on the
  // very last byte of the file.
  const std::vector<std::string> files = {shortFile, shortFile + "xab", longFile, longFile + "ab\nca\nb"};
  const std::vector<std::vector<std::string>> searches = {{"ab", "f", "1"}, {"a\nb", "f", "1"}, {"1", "abc", "f", "1"}};
  for (const std::string& file : files) {
    for (const std::vector<std::string>& search : searches) {
      const ReferenceOutcome expected = ReferenceSearch(file, search);
      ASSERT_EQ(expected.ExitCode, 0);
      for (int32_t threads : {1, 3}) {
        for (int32_t slice : {1, 7, 64}) {
          // 0 keeps the planned buffer size; 1 leaves no room for a line, so the final fill's
          // matches too have to come through the writer.
          for (int64_t bufferBytes : {int64_t{0}, int64_t{1}}) {
            SCOPED_TRACE(std::to_string(file.size()) + " bytes, string " + search[search.size() - 3] + ", threads " +
                         std::to_string(threads) + ", slice " + std::to_string(slice));
            RingCase c{file, search, threads, slice, 0, Schedule::RandomPauses};
            c.SliceDumpBytes = bufferBytes;
            const RingRun run = RunRing(c);
            ASSERT_EQ(run.Outcome.Stop, StreamStop::None);
            EXPECT_TRUE(run.Dump == expected.Dump);
          }
        }
      }
    }
  }
  // A 127-byte fuzzy line in the final fill stops it after the lines before, in any slice.
  const std::string stopping = RandomLines(1500, 41, 5) + std::string(127, 'a') + "\n" + RandomLines(800, 43, 5);
  // The file is at most 2440 bytes (1506 + 128 + 806), less than the 3 KB buffer, so the final
  // fill holds all of it.
  const ReferenceOutcome model = ReferenceSearch(stopping, {"1", "abc", "f", "3"});
  ASSERT_EQ(model.ExitCode, 2);
  for (int32_t threads : {1, 2, 3}) {
    for (int32_t slice : {1, 7, 64}) {
      const RingRun run = RunRing({stopping, {"1", "abc", "f", "3"}, threads, slice, 0, Schedule::RandomPauses});
      EXPECT_EQ(run.Outcome.Stop, StreamStop::OverlongFuzzyLine);
      EXPECT_TRUE(run.Dump == model.Dump);
    }
  }
}

// How far the dump gets before the interrupt is noticed depends on timing, so the test does not
// fix its length, only that it is a prefix of the full dump cut after a whole line.
TEST(FillRing, AnInterruptEndsTheDumpAfterAWholeLine) {
  const std::string file = RandomLines(30000, 23, 8);
  const std::string full = ReferenceSearch(file, {"ab", "f", "1"}).Dump;
  for (int32_t threads : {1, 3}) {
    for (uint64_t at : {uint64_t{0}, uint64_t{9000}, uint64_t{29000}}) {
      // UINT64_MAX fills the place of FailAt, so that the last value lands in InterruptAt.
      const RingRun run = RunRing({file, {"ab", "f", "1"}, threads, 7, 0, Schedule::RandomPauses, UINT64_MAX, at});
      EXPECT_EQ(run.Outcome.Stop, StreamStop::Signal);
      EXPECT_EQ(run.Outcome.Error, SIGINT);
      // A dump longer than the full one does not pass either, as compare then sets a shorter text
      // against it.
      EXPECT_EQ(full.compare(0, run.Dump.size(), run.Dump), 0) << "not a prefix";
      EXPECT_TRUE(run.Dump.empty() || run.Dump.ends_with("\r\n"));
    }
  }
}

}  // namespace
