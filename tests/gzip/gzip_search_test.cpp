// The whole program on gzip files of every form (gzip at its levels, pigz, igzip, members, odd
// headers, fixed-Huffman and stored blocks), one member decoded in chunks, against its own run on
// the plain text: every regime, both dump forms, tiny and large Master-Buffers, 1 to 17 threads.
// A gzip bomb stops as a too-long line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/gzip/gzip_forms.h"

namespace {

const SearchRegime kRegimes[] = {
    {"exact", {"water"}},
    {"wildcards", {"*hydraulic^*"}},
    {"fuzzy", {"2", "pump the water"}},
};

std::string Renamed(std::string dump, const std::string& plain, const std::string& typed) {
  const std::string from = " /" + plain + "/\r\n", to = " /" + typed + "/\r\n";
  for (size_t at = 0; (at = dump.find(from, at)) != std::string::npos; at += to.size())
    dump.replace(at, from.size(), to);
  return dump;
}

TEST(GzipSearch, EveryFormRegimeBufferAndThreadCountAsThePlainText) {
  const std::string text = SampleText("gcide-excerpt.txt", 350'000) + RandomWordLines(150'000, 51, 5);
  ScratchFolder folder;
  folder.Write("text.txt", text);
  std::vector<std::string> names;
  for (const GzipForm& form : GzipForms()) {
    ScratchFolder scratch;
    names.push_back("text-" + std::to_string(names.size()) + ".txt.gz");
    folder.Write(names.back(), MakeGzipForm(scratch, form, text));
  }
  for (const SearchRegime& regime : kRegimes)
    for (const int kilobytes : {1, 2, 1025})
      for (const char* threads : {"1", "5", "17"}) {
        const WispmarkRun plain = RunWispmark(folder, Arguments(regime, "text.txt", kilobytes), threads);
        for (size_t f = 0; f < names.size(); ++f) {
          SCOPED_TRACE(std::string(GzipForms()[f].Name) + ", " + regime.Name + ", " + std::to_string(kilobytes) +
                       " KB, threads " + threads);
          const WispmarkRun decoded = RunWispmark(folder, Arguments(regime, names[f], kilobytes), threads);
          EXPECT_EQ(decoded.ExitCode, plain.ExitCode) << decoded.Console;
          EXPECT_EQ(ReportCountLine(decoded.Console), ReportCountLine(plain.Console));
          EXPECT_TRUE(decoded.Dump == Renamed(plain.Dump, "text.txt", names[f]))
              << DumpLines(decoded.Dump).size() << " dump lines instead of " << DumpLines(plain.Dump).size();
        }
      }
}

// 300 MB of zeros in 300 KB: the chunks of the one member are far beyond their buffers, and the
// run stops as any line longer than the fill does.
TEST(GzipSearch, AGzipBombStopsAsALongLine) {
  ScratchFolder folder;
  ASSERT_EQ(std::system(("head -c 300000000 /dev/zero | gzip -c -1 > " + folder.File("zeros.gz")).c_str()), 0);
  ExpectBombStopsAsALongLine(folder, "zeros.gz", {"1", "5", "17"});
}

}  // namespace
