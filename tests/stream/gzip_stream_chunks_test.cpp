// One large gzip member through a pipe, decoded in batches of chunks on the stream's workers:
// gzip -1, gzip -9, pigz- and igzip-made members (igzip -0's blocks are longer than a batch), 1, 4 and 17 threads, in
// large writes and one byte at a time, each against the same bytes searched as a named file and against the model of
// the plain text. Batches are made small (the stream's batch variable), so that a member of a few MB spans many of them
// and the next batch starts before the one in front has ended. Cut streams and a byte damaged in a later chunk stop
// where the named file stops, at the same decoded byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/modelled_run.h"
#include "tests/driver/wispmark_runner.h"

namespace {

struct MemberForm {
  const char* Name;
  const char* Command;  // compresses standard input to one member on standard output
  // Blocks of MB: longer than a small batch with its read-ahead, so that the feeder decodes the
  // member on through zlib, which at a cut hands on the few bytes whose codes came whole.
  bool LongBlocks;
};

const MemberForm kMemberForms[] = {
    {"gzip -1", "gzip -c -1", false},
    {"gzip -9", "gzip -c -9", false},
    {"pigz", "pigz -c -p 3", false},
    {"igzip -0", "igzip -c -0", true},
};

// The stream's batch, in compressed bytes, for the runs of this test (unset: the product's own).
class BatchBytes {
 public:
  explicit BatchBytes(const char* bytes) {
    if (bytes == nullptr) {
      unsetenv(kVariable);
    } else {
      setenv(kVariable, bytes, 1);
    }
  }
  ~BatchBytes() { unsetenv(kVariable); }
  BatchBytes(const BatchBytes&) = delete;
  BatchBytes& operator=(const BatchBytes&) = delete;

 private:
  static constexpr const char* kVariable = "WISPMARK_STREAM_GZIP_BATCH";
};

// Lines of words and random letters: they compress some 2.5 x, so that the member is some MB.
std::string MemberText(uint64_t bytes, uint32_t seed) { return RandomWordLines(bytes, seed, 9); }

// The format and the decoded byte of the message that ends the console, or its last line.
std::string WhereItBroke(const std::string& console) {
  static const std::regex message(" file failed \\(([a-z0-9]+): [^\n]* at decoded byte ([0-9,]+)\\)\\.\n$");
  std::smatch match;
  if (!std::regex_search(console, match, message)) {
    const size_t end = console.find_last_not_of('\n');
    return end == std::string::npos ? "" : console.substr(console.find_last_of("\n\r", end) + 1);
  }
  return match[1].str() + " at " + match[2].str();
}

// The decoded byte of a gzip failure that ends the console, or -1.
int64_t BrokeAt(const std::string& console) {
  static const std::regex message(" file failed \\(gzip: [^\n]* at decoded byte ([0-9,]+)\\)\\.\n$");
  std::smatch match;
  if (!std::regex_search(console, match, message)) return -1;
  std::string digits = match[1].str();
  std::erase(digits, ',');
  return std::stoll(digits);
}

// The stream searched as the named file is and as the model of the text; bare dump lines (odd
// kilobytes), so that the two dumps name nothing.
void ExpectAsTheFileAndTheText(const ScratchFolder& folder, const std::string& compressed, const std::string& text,
                               const std::string& threads, size_t chunk) {
  const std::vector<std::string> arguments = {"pump water", "/dev/stdin", "3"};
  const WispmarkRun run = RunWispmarkOnPipe(folder, arguments, threads, compressed, chunk);
  const WispmarkRun file = RunWispmark(folder, {"pump water", "member.gz", "3"}, threads);
  EXPECT_EQ(run.ExitCode, 0) << run.Console;
  EXPECT_TRUE(run.Dump == file.Dump) << "the dump differs from the named file's";
  ExpectAsModelled(run, text, arguments, threads);
}

TEST(GzipStreamChunks, OneLargeMemberInLargeWritesAsTheFileAndTheText) {
  const std::string text = MemberText(9'000'000, 41);
  ScratchFolder folder;
  for (const MemberForm& form : kMemberForms) {
    const std::string compressed = CompressWith(folder, std::string(form.Command), text);
    folder.Write("member.gz", compressed);
    for (const char* batch : {"262144", static_cast<const char*>(nullptr)}) {
      const BatchBytes batchBytes(batch);
      for (const char* threads : {"1", "4", "17"}) {
        SCOPED_TRACE(std::string(form.Name) + ", " + std::to_string(compressed.size()) + " bytes, batch " +
                     (batch ? batch : "as the product's") + ", threads " + threads);
        ExpectAsTheFileAndTheText(folder, compressed, text, threads, 1 << 20);
      }
    }
  }
}

// Large members in batches between small ones that ISA-L takes, zeros behind the last: the
// batches end behind each large member's trailer, and the stream goes on from there.
TEST(GzipStreamChunks, LargeMembersAmongSmallOnesAndPadding) {
  const std::string text = MemberText(6'000'000, 44);
  const size_t cuts[] = {0, 1000, 3'000'000, 3'001'000, text.size()};
  ScratchFolder folder;
  std::string compressed;
  for (int part = 0; part < 4; ++part)
    compressed += CompressWith(folder, std::string(kMemberForms[part % 3].Command),
                               text.substr(cuts[part], cuts[part + 1] - cuts[part]));
  compressed += std::string(300, '\0');
  folder.Write("member.gz", compressed);
  const BatchBytes batchBytes("262144");
  for (const char* threads : {"4", "17"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    ExpectAsTheFileAndTheText(folder, compressed, text, threads, 1 << 20);
  }
}

TEST(GzipStreamChunks, ASmallMemberWrittenOneByteAtATime) {
  const std::string text = MemberText(240'000, 42);
  ScratchFolder folder;
  const BatchBytes batchBytes("16384");
  for (const MemberForm& form : kMemberForms) {
    const std::string compressed = CompressWith(folder, std::string(form.Command), text);
    folder.Write("member.gz", compressed);
    SCOPED_TRACE(std::string(form.Name) + ", " + std::to_string(compressed.size()) + " bytes");
    ExpectAsTheFileAndTheText(folder, compressed, text, "4", 1);
  }
}

// Cut at several points, and a byte changed in a later chunk: the stream stops as the named
// file does (exit code, format, decoded byte, dump), and never passes.
TEST(GzipStreamChunks, CutAndDamagedMembersStopAsTheNamedFile) {
  const std::string text = MemberText(5'000'000, 43);
  ScratchFolder folder;
  const BatchBytes batchBytes("131072");
  for (const MemberForm& form : kMemberForms) {
    const std::string whole = CompressWith(folder, std::string(form.Command), text);
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const double share : {0.1, 0.37, 0.5, 0.81})
      damaged.push_back(
          {"cut at " + std::to_string(share), whole.substr(0, static_cast<size_t>(whole.size() * share))});
    damaged.push_back({"cut by its last byte", whole.substr(0, whole.size() - 1)});
    damaged.push_back({"cut inside its trailer", whole.substr(0, whole.size() - 5)});
    for (const double share : {0.62, 0.9}) {
      std::string changed = whole;
      const size_t at = static_cast<size_t>(whole.size() * share);
      changed[at] = static_cast<char>(changed[at] ^ 0x10);
      damaged.push_back({"a byte changed at " + std::to_string(share), changed});
    }
    for (const auto& [name, bytes] : damaged) {
      folder.Write("damaged.gz", bytes);
      for (const char* threads : {"1", "4", "17"}) {
        SCOPED_TRACE(std::string(form.Name) + ", " + name + ", threads " + threads);
        const WispmarkRun run = RunWispmarkOnPipe(folder, {"pump water", "/dev/stdin", "3"}, threads, bytes, 1 << 20);
        const WispmarkRun file = RunWispmark(folder, {"pump water", "damaged.gz", "3"}, threads);
        EXPECT_EQ(run.ExitCode, 1) << run.Console;
        EXPECT_EQ(run.ExitCode, file.ExitCode);
        if (form.LongBlocks) {
          EXPECT_NEAR(static_cast<double>(BrokeAt(run.Console)), static_cast<double>(BrokeAt(file.Console)), 16)
              << run.Console << file.Console;
        } else {
          EXPECT_EQ(WhereItBroke(run.Console), WhereItBroke(file.Console)) << run.Console << file.Console;
        }
        EXPECT_TRUE(run.Dump == file.Dump) << "the dump differs from the named file's";
      }
    }
  }
}

}  // namespace
