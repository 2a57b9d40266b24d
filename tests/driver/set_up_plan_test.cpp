// The two pure halves of set-up: the command line read into a request, and the buffer geometry
// planned from MasterBufferSize, whose invariants must hold for every size from 1 to 2097151 KB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "searcher/driver/command_line.h"
#include "searcher/ring/buffer_geometry.h"

using namespace wispmark;

namespace {

struct ParseCase {
  std::vector<std::string> Parameters;
  Regime Expected;
  const char* StringRefusal;  // nullptr: none
  bool SizeRefused;
};

TEST(CommandLine, RegimesAndRefusals) {
  const std::string longest(126, 'a');
  const std::vector<ParseCase> cases = {
      {{"metal fatigue", "f", "7168"}, Regime::Exact, nullptr, false},
      {{"psyched^^^^^^ize^", "f", "7168"}, Regime::Wildcards, nullptr, false},
      {{"3", "out^^^^ize*", "f", "1537"}, Regime::Fuzzy, nullptr, false},
      {{"x", "f", "1"}, Regime::Exact, "Wispmark: Incoming xgram should be longer than 1 char.\n", false},
      {{"*", "f", "1"}, Regime::Wildcards, nullptr, false},
      {{"1", "", "f", "1"}, Regime::Fuzzy, nullptr, false},
      {{longest, "f", "1"}, Regime::Exact, nullptr, false},
      {{longest + "a", "f", "1"}, Regime::Exact, "Wispmark: Incoming xgram exceeding the limit.\n", false},
      {{"ab", "f", "0"}, Regime::Exact, nullptr, true},
      {{"ab", "f", "2097152"}, Regime::Exact, nullptr, true},
      {{"ab", "f", "2097151"}, Regime::Exact, nullptr, false},
      {{"ab", "f", "size"}, Regime::Exact, nullptr, true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.Parameters[c.Parameters.size() == 4 ? 1 : 0]);
    std::vector<std::string> copies = c.Parameters;
    std::vector<char*> argv{const_cast<char*>("Wispmark")};
    for (std::string& p : copies) argv.push_back(p.data());
    const SearchRequest request = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_FALSE(request.ShowUsage);
    if (c.StringRefusal != nullptr) {
      ASSERT_NE(request.StringRefusal.Message, nullptr);
      EXPECT_STREQ(request.StringRefusal.Message, c.StringRefusal);
      continue;
    }
    EXPECT_EQ(request.StringRefusal.Message, nullptr);
    EXPECT_EQ(request.SearchRegime, c.Expected);
    EXPECT_EQ(request.SizeRefusal.Message != nullptr, c.SizeRefused);
    EXPECT_STREQ(request.TextualFileName, "f");
  }
  char* none[] = {const_cast<char*>("Wispmark"), nullptr};
  EXPECT_TRUE(ParseCommandLine(1, none).ShowUsage);
}

TEST(CommandLine, PatternLowercasedExceptInTheExactRegime) {
  std::vector<std::string> exact = {"Wispmark", "MiXed", "f", "2"};
  std::vector<std::string> wild = {"Wispmark", "MiX*", "f", "2"};
  std::vector<char*> a, b;
  for (std::string& p : exact) a.push_back(p.data());
  for (std::string& p : wild) b.push_back(p.data());
  EXPECT_STREQ(reinterpret_cast<const char*>(ParseCommandLine(4, a.data()).Pattern), "MiXed");
  EXPECT_STREQ(reinterpret_cast<const char*>(ParseCommandLine(4, b.data()).Pattern), "mix*");
}

void ExpectInvariants(int64_t kilobytes, SourceOrder order) {
  SCOPED_TRACE("MasterBufferSize " + std::to_string(kilobytes) +
               (order == SourceOrder::InOrder ? ", in order" : ", random access"));
  const int64_t fill = kilobytes * 1024;
  const BufferGeometry g = PlanBufferGeometry(static_cast<int32_t>(fill), 21170 + 2 + 129 + 4099, 0, order);
  // A fill that splits carries less than a stride (its last portion starts before its last line feed).
  EXPECT_GE(int64_t{g.FrontBytes}, fill / 16 + 1);
  EXPECT_EQ(g.FrontBytes % kPageBytes, 0);
  EXPECT_GE(g.AreaBytes, int64_t{g.FrontBytes} + fill + 125);
  EXPECT_GE(g.WriterDumpBytes, 21170 + 2 + 129 + 4099);
  EXPECT_GE(g.SliceDumpBytes, 1);
  // The slices cover every read once and in order, for the largest and the smallest read.
  for (const int64_t readBytes : {fill, fill - g.FrontBytes + 1 > 0 ? fill - g.FrontBytes + 1 : fill}) {
    int64_t covered = 0;
    for (int32_t s = 0; s < g.SlicesPerFill; ++s) {
      const SliceSpan span = SliceOfRead(g, static_cast<int32_t>(readBytes), s);
      ASSERT_EQ(span.Begin, covered);
      ASSERT_GE(span.End, span.Begin);
      // A thread's buffer takes any slice behind its page of pre-read bytes, at any offset in a
      // page, with the look-ahead of a 126-byte string behind it.
      ASSERT_GE(g.ThreadBufferBytes, int64_t{span.End - span.Begin} + 2 * kPageBytes - 1 + 125);
      covered = span.End;
    }
    EXPECT_EQ(covered, readBytes);
  }
  // Resident memory: the fill parts of the areas and every dump buffer (a front room is touched
  // only as far as the carries reach; the bound allows for a page of each).
  const int64_t resident =
      g.SlotCount * (fill + 2 * kPageBytes) + g.SlotCount * g.SlicesPerFill * g.SliceDumpBytes + g.WriterDumpBytes;
  EXPECT_LE(resident, 2 * fill + (int64_t{56} << 20));
  EXPECT_GE(g.TotalBytes, g.SlotCount * g.AreaBytes + g.SlotCount * g.SlicesPerFill * g.SliceDumpBytes);
  // The carving: from a page boundary at most a page into the block, each slot's front room, read
  // area and back room, then the slices' dump buffers, then the writer's, one after another and
  // inside the block.
  EXPECT_EQ(g.AreaOffset, g.FrontBytes);
  EXPECT_EQ(g.AreaOffset % kPageBytes, 0);
  EXPECT_EQ(g.AreaBytes % kPageBytes, 0);
  EXPECT_GE(g.SliceDumpOffset, (g.SlotCount - 1) * g.AreaBytes + g.AreaOffset + fill + g.BackBytes);
  EXPECT_EQ(g.WriterDumpOffset, g.SliceDumpOffset + g.SlotCount * g.SlicesPerFill * g.SliceDumpBytes);
  EXPECT_LE(kPageBytes - 1 + g.WriterDumpOffset + g.WriterDumpBytes, g.TotalBytes);
}

TEST(BufferGeometry, InvariantsForEverySizeAndOrder) {
  for (const SourceOrder order : {SourceOrder::RandomAccess, SourceOrder::InOrder}) {
    for (int64_t kilobytes = 1; kilobytes <= 65536; kilobytes += kilobytes < 64 ? 1 : 997)
      ExpectInvariants(kilobytes, order);
    for (int64_t kilobytes : {7168, 7169, 8192, 8193, 65536, 1048576, 2075531, 2075532, 2097150, 2097151})
      ExpectInvariants(kilobytes, order);
  }
}

}  // namespace
