// The whole program on compressed streams (a pipe, a socket on standard input, a FIFO) against
// the shared reference's model of the decoded text under the stream's name: every format in each
// form its tools write (one unit and many; lbzip2, pbzip2, xz in blocks that carry their sizes,
// pzstd's skippable frames), every regime, both dump forms, 1 to 17 threads, fed in large writes
// and one byte at a time. A plain stream whose first bytes nearly make a magic is searched as its
// bytes. A cut or damaged stream stops with exit code 1 and the reason at the decoded byte, the
// dump holding exactly the lines before it, as a compressed file does; a bomb stops as a long line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/grouped_decimal.h"
#include "tests/decode/compressed_fixtures.h"
#include "tests/driver/console_checks.h"
#include "tests/driver/modelled_run.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/reference/search_reference.h"
#include "tests/support/sanitizers.h"

namespace {

// Each form as its tool writes it from standard input. The `split` rows compress parts of the
// text one by one, one after another: many members, streams, frames.
struct StreamForm {
  const char* Name;
  const char* Suffix;
  const char* Command;  // compresses standard input to standard output
};

const StreamForm kStreamForms[] = {
    {"gzip, one member", ".gz", "gzip -c -1"},
    {"gzip, many members", ".gz", "split -b 30000 --filter='gzip -c -1'"},
    {"bzip2, one stream of blocks", ".bz2", "bzip2 -c -1"},
    {"bzip2, many streams", ".bz2", "split -b 60000 --filter='bzip2 -c -1'"},
    {"bzip2 by lbzip2", ".bz2", "lbzip2 -c -1 -n 3"},
    {"bzip2 by pbzip2, a stream per block", ".bz2", "pbzip2 -c -1 -b1 -p3"},
    {"xz, blocks that carry their sizes", ".xz", "xz -c -1 -T3 --block-size=40KiB"},
    {"xz, one block", ".xz", "xz -c -1 -T1"},
    {"xz, many streams", ".xz", "split -b 50000 --filter='xz -c -1 -T1'"},
    {"zstd, one frame", ".zst", "zstd -q -c -1"},
    {"zstd, many frames", ".zst", "split -b 30000 --filter='zstd -q -c -1'"},
    {"zstd by pzstd, with skippable frames", ".zst", "pzstd -q -c -1 -p 3"},
};

enum class Feeder { Pipe, Socket, Fifo };

struct Search {
  const char* Name;
  std::vector<std::string> Before;  // the parameters before the file's name
  const char* Kilobytes;            // its parity picks the dump form
};

const Search kSearches[] = {
    {"exact, lines with their source", {"pump water"}, "8"},
    {"exact, bare lines, 1 KB fills", {"pump water"}, "1"},
    {"wildcards", {"*valve?the*"}, "3"},
    {"fuzzy", {"2", "ram water pump"}, "2"},
};

std::vector<std::string> Arguments(const Search& search, const std::string& file) {
  std::vector<std::string> arguments = search.Before;
  arguments.push_back(file);
  arguments.push_back(search.Kilobytes);
  return arguments;
}

std::string StreamName(Feeder feeder) { return feeder == Feeder::Fifo ? "fifo" : "/dev/stdin"; }

WispmarkRun RunOnStream(const ScratchFolder& folder, Feeder feeder, const std::vector<std::string>& arguments,
                        const std::string& threads, const std::string& bytes, size_t chunk) {
  if (feeder == Feeder::Fifo) return RunWispmarkOnFifo(folder, arguments, threads, bytes, chunk);
  return RunWispmarkOnPipe(folder, arguments, threads, bytes, chunk, feeder == Feeder::Socket);
}

std::string FeederName(Feeder feeder) {
  return feeder == Feeder::Pipe ? "pipe" : feeder == Feeder::Socket ? "socket" : "FIFO";
}

// The text in every form, fed through each feeder in writes of `chunk` bytes and searched each
// way with each thread count: as the model of the text under the stream's name.
void ExpectEveryFormAsItsText(const std::string& text, const std::vector<Search>& searches,
                              const std::vector<Feeder>& feeders, const std::vector<std::string>& threadCounts,
                              size_t chunk) {
  ScratchFolder folder;
  for (const StreamForm& form : kStreamForms) {
    const std::string compressed = CompressWith(folder, std::string(form.Command), text);
    for (const Feeder feeder : feeders)
      for (const Search& search : searches)
        for (const std::string& threads : threadCounts) {
          SCOPED_TRACE(std::string(form.Name) + ", " + std::to_string(compressed.size()) + " bytes, " +
                       FeederName(feeder) + ", " + search.Name + ", threads " + threads);
          const std::vector<std::string> arguments = Arguments(search, StreamName(feeder));
          ExpectAsModelled(RunOnStream(folder, feeder, arguments, threads, compressed, chunk), text, arguments,
                           threads);
        }
  }
}

TEST(CompressedStream, EveryFormThroughAPipeAsItsText) {
  ExpectEveryFormAsItsText(RandomWordLines(400'000, 31, 6), {std::begin(kSearches), std::end(kSearches)},
                           {Feeder::Pipe}, {"1", "4", "17"}, 65536);
}

TEST(CompressedStream, EveryFormThroughAFifoAndASocket) {
  ExpectEveryFormAsItsText(RandomWordLines(300'000, 32, 6), {kSearches[0]}, {Feeder::Fifo, Feeder::Socket}, {"3"},
                           10000);
}

// Lines of random letters and digits, one in 50 holding "pump water": they compress to about
// two thirds, so that a few megabytes make a stream of many pieces, blocks and buffers.
std::string NoisyLines(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    if (random() % 50 == 0) text += "pump water ";
    const size_t length = random() % 120;
    for (size_t k = 0; k < length; ++k) text += "abcdefghijklmnopqrstuvwxyz0123456789  "[random() % 38];
    text += '\n';
  }
  return text;
}

// Megabytes of compressed stream: the feeder reads it in many pieces, and the bzip2 splitter drops
// what it needs no more while it reads on.
TEST(CompressedStream, LongStreamsOfEveryFormAsTheirText) {
  ExpectEveryFormAsItsText(NoisyLines(5'000'000, 36), {kSearches[0]}, {Feeder::Pipe}, {"1", "6"}, 65536);
}

// Every read of the stream finds a byte or two: the magic is told across reads, and every
// decoder waits for its input in the middle of a header, a block, a trailer.
TEST(CompressedStream, EveryFormFedOneByteAtATime) {
  ExpectEveryFormAsItsText(RandomWordLines(7'000, 33, 6), {kSearches[2]}, {Feeder::Pipe}, {"1", "4"}, 1);
}

// The first bytes of a plain stream that begin a magic, or make one all but a byte: the stream is
// searched as its bytes, those first bytes included, however it is fed.
TEST(CompressedStream, APlainStreamThatNearlyStartsWithAMagicIsItsBytes) {
  const std::string lines = RandomWordLines(20'000, 34, 6);
  const std::string heads[] = {
      "",
      std::string("\x1f", 1),
      std::string("\x1f\x8a pump water\n", 14),
      "BZh",
      "BZh9",
      "BZh0" + std::string("\x31\x41\x59\x26\x53\x59", 6),
      "BZh9" + std::string("\x31\x41\x59\x26\x53\x58", 6),
      "BZh9" + std::string("\x17\x72\x45\x38\x50", 5) + "pump water\n",
      std::string("\xfd"
                  "7zXZ\x01",
                  6),
      std::string("\x28\xb5\x2f\xfc", 4),
      std::string("\x4f\x2a\x4d\x18", 4),
      std::string("\x60\x2a\x4d\x18", 4),
      std::string("\x5f\x2a\x4d\x19", 4),
  };
  ScratchFolder folder;
  for (const std::string& head : heads) {
    for (const bool alone : {true, false}) {
      const std::string bytes = alone ? head : head + "\n" + lines;
      for (const Feeder feeder : {Feeder::Pipe, Feeder::Fifo}) {
        for (const size_t chunk : {size_t{1}, size_t{65536}}) {
          SCOPED_TRACE("head of " + std::to_string(head.size()) + " bytes" + (alone ? " alone, " : " and lines, ") +
                       FeederName(feeder) + ", writes of " + std::to_string(chunk));
          const std::vector<std::string> arguments = Arguments(kSearches[0], StreamName(feeder));
          ExpectAsModelled(RunOnStream(folder, feeder, arguments, "3", bytes, chunk), bytes, arguments, "3");
        }
      }
    }
  }
}

// The run stops with the failure's message, naming the stream, the format and the decoded byte
// where the text broke; the dump is the model's of the text before that byte. Returns that byte.
uint64_t ExpectStopInTheText(const WispmarkRun& run, const char* format, const std::string& text,
                             const std::vector<std::string>& arguments) {
  EXPECT_EQ(run.ExitCode, 1) << run.Console;
  const std::regex message(std::string("\nWispmark: Reading /dev/stdin file failed \\(") + format +
                           ": [^\n]* at decoded byte ([0-9,]+)\\)\\.\n$");
  std::smatch match;
  if (!std::regex_search(run.Console, match, message)) {
    ADD_FAILURE() << run.Console;
    return UINT64_MAX;
  }
  const uint64_t brokeAt = ParseGrouped(match[1].str());
  EXPECT_LE(brokeAt, text.size());
  if (brokeAt > text.size()) return brokeAt;
  EXPECT_TRUE(run.Dump == ReferenceSearch(text.substr(0, brokeAt), arguments).Dump)
      << "the dump is not that of the text before the break";
  return brokeAt;
}

struct Damaged {
  std::string Name;
  std::string Bytes;
  // The decoded bytes before the break are the text's; UINT64_MAX: anywhere, else exactly there.
  bool TextBeforeTheBreak;
  uint64_t BreaksAt;
  std::string Reason;  // the words of the message, where they are known; empty: any
  // The damage is bytes behind the last stream that start none, which bzip2 ignores: no break,
  // the text is the parts before them.
  bool Ignored;
};

// What each format says of bytes behind a unit that start no unit.
std::string NoUnitBehind(const std::string& format) {
  if (format == "gzip") return "gzip: bytes behind a member that are no gzip member";
  if (format == "xz") return "xz: corrupt data";
  return "zstd: corrupt data (Unknown frame descriptor)";
}

// Each format's stream cut short, with a byte of its data changed (its decoder may give out wrong
// bytes before it sees the damage, as it does for a file), and made of three parts compressed
// alone whose third starts with a changed byte: that part's text is where it breaks.
std::vector<Damaged> DamagedStreams(const ScratchFolder& folder, const CompressionTool& tool, const std::string& text) {
  const std::string whole = CompressWith(folder, tool, text);
  std::string changed = whole;
  changed[whole.size() / 2] = static_cast<char>(changed[whole.size() / 2] ^ 0x08);
  std::string parts;
  size_t thirdStart = 0;
  const size_t cuts[] = {0, text.size() / 7, text.size() / 2, text.size()};
  for (int p = 0; p < 3; ++p) {
    if (p == 2) thirdStart = parts.size();
    parts += CompressWith(folder, tool, text.substr(cuts[p], cuts[p + 1] - cuts[p]));
  }
  parts[thirdStart] = static_cast<char>(parts[thirdStart] ^ 0x40);
  const bool bzip2 = std::string(tool.Name) == "bzip2";
  return {
      {"cut in half", whole.substr(0, whole.size() / 2), true, UINT64_MAX, "", false},
      {"cut by its last byte", whole.substr(0, whole.size() - 1), true, UINT64_MAX, "", false},
      {"a byte of its data changed", changed, false, UINT64_MAX, "", false},
      {"its third part's first byte changed", parts, true, cuts[2], bzip2 ? "" : NoUnitBehind(tool.Name), bzip2},
  };
}

// The format and the decoded byte in the message that ends the console, "xz ... 1,234"; the
// words between may differ where the file's finder and the stream's see the damage apart.
std::string WhereItBroke(const std::string& console) {
  static const std::regex message(" file failed \\(([a-z0-9]+): [^\n]* at decoded byte ([0-9,]+)\\)\\.\n$");
  std::smatch match;
  if (!std::regex_search(console, match, message)) {  // another stop: its message, the console's last line
    const size_t end = console.find_last_not_of('\n');
    return end == std::string::npos ? "" : console.substr(console.find_last_of("\n\r", end) + 1);
  }
  return match[1].str() + " at " + match[2].str();
}

// Every format's tool, and xz in blocks whose headers carry their sizes, which the stream's workers
// decode (the tools' xz row writes them without: the feeder decodes those).
std::vector<CompressionTool> DamageableForms() {
  std::vector<CompressionTool> forms(std::begin(kCompressionTools), std::end(kCompressionTools));
  CompressionTool sized = CompressionToolFor(".xz");
  sized.Command = "xz -c -1 -T3 --block-size=24KiB";
  forms.push_back(sized);
  return forms;
}

// Bare dump lines only, so that the stream's dump and the file's name nothing.
TEST(CompressedStream, CutAndDamagedStreamsStopAtTheDecodedByte) {
  const std::string text = RandomWordLines(150'000, 35, 5);
  ScratchFolder folder;
  for (const CompressionTool& tool : DamageableForms()) {
    for (const Damaged& damaged : DamagedStreams(folder, tool, text)) {
      const std::string name = std::string("damaged") + tool.Suffix;
      folder.Write(name, damaged.Bytes);
      for (const Search& search : {kSearches[1], kSearches[3]})
        for (const char* threads : {"1", "4"}) {
          SCOPED_TRACE(std::string(tool.Command) + " " + damaged.Name + ", " + search.Name + ", threads " + threads);
          const std::vector<std::string> arguments = Arguments(search, "/dev/stdin");
          const WispmarkRun run = RunOnStream(folder, Feeder::Pipe, arguments, threads, damaged.Bytes, 65536);
          const WispmarkRun file = RunWispmark(folder, Arguments(search, name), threads);
          EXPECT_EQ(run.ExitCode, file.ExitCode);
          if (damaged.Ignored) {
            ExpectAsModelled(run, text.substr(0, text.size() / 2), arguments, threads);
            EXPECT_TRUE(run.Dump == file.Dump) << "the dump differs from the compressed file's";
            continue;
          }
          EXPECT_EQ(WhereItBroke(run.Console), WhereItBroke(file.Console));
          EXPECT_TRUE(run.Dump == file.Dump) << "the dump differs from the compressed file's";
          if (!damaged.TextBeforeTheBreak) continue;
          const uint64_t brokeAt = ExpectStopInTheText(run, tool.Name, text, arguments);
          if (damaged.BreaksAt != UINT64_MAX) {
            EXPECT_EQ(brokeAt, damaged.BreaksAt);
          }
          if (!damaged.Reason.empty()) {
            EXPECT_NE(run.Console.find("(" + damaged.Reason + " at decoded byte "), std::string::npos) << run.Console;
          }
        }
    }
  }
}

// A gzip member's checks and header, damaged one by one in the second of two members: the stream
// says what the compressed file says, in the same words.
TEST(CompressedStream, AGzipMembersChecksInTheFilesWords) {
  const std::string text = RandomWordLines(60'000, 37, 5);
  ScratchFolder folder;
  const std::string first = CompressWith(folder, kCompressionTools[0], text.substr(0, 20'000));
  const std::string second = CompressWith(folder, kCompressionTools[0], text.substr(20'000));
  struct Change {
    const char* Name;
    size_t At;  // in the second member
    const char* Words;
  };
  const long size = static_cast<long>(second.size());
  const Change changes[] = {
      {"its CRC-32", static_cast<size_t>(size - 7), "gzip: corrupt data (incorrect data check)"},
      {"its length", static_cast<size_t>(size - 2), "gzip: corrupt data (incorrect length check)"},
      {"its method", 2, "gzip: corrupt member header"},
      {"its magic", 1, "gzip: bytes behind a member that are no gzip member"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.Name);
    std::string damaged = second;
    damaged[change.At] = static_cast<char>(damaged[change.At] ^ 0x04);
    folder.Write("damaged.gz", first + damaged);
    const WispmarkRun run = RunOnStream(folder, Feeder::Pipe, {"pump", "/dev/stdin", "1"}, "2", first + damaged, 999);
    const WispmarkRun file = RunWispmark(folder, {"pump", "damaged.gz", "1"}, "2");
    EXPECT_NE(run.Console.find(std::string("(") + change.Words + " at decoded byte "), std::string::npos)
        << run.Console;
    EXPECT_NE(file.Console.find(std::string("(") + change.Words + " at decoded byte "), std::string::npos)
        << file.Console;
    EXPECT_EQ(WhereItBroke(run.Console), WhereItBroke(file.Console));
    EXPECT_TRUE(run.Dump == file.Dump);
  }
}

// A stream whose writer stalls, the pipe open, in the middle of a unit: Ctrl-C still ends the run
// at once by its signal, the dump holding whole lines of the text that came before the stall.
TEST(CompressedStream, AStalledStreamIsStoppedBySigint) {
  // ThreadSanitizer runs a handler only once the thread that took the signal wakes, and a team
  // thread waiting for the stalled stream's fill does not.
  if (kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer holds the signal back from a waiting thread";
  std::signal(SIGPIPE, SIG_IGN);
  const std::string text = RandomWordLines(400'000, 38, 6);
  const std::vector<std::string> arguments = {"pump water", "/dev/stdin", "1"};
  const std::string model = ReferenceSearch(text, arguments).Dump;
  ScratchFolder folder;
  for (const CompressionTool& tool : DamageableForms()) {
    SCOPED_TRACE(tool.Command);
    const std::string compressed = CompressWith(folder, std::string(tool.Command), text);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = StartWispmarkWith(folder, arguments, "4", [&] { dup2(ends[0], 0); });
    close(ends[0]);
    const size_t half = compressed.size() / 2;
    for (size_t at = 0; at < half;) {
      const ssize_t wrote = write(ends[1], compressed.data() + at, half - at);
      if (wrote <= 0) break;
      at += static_cast<size_t>(wrote);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(child, SIGINT);
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 200 && ended == 0; ++wait) {
      ended = waitpid(child, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the run did not end within 10 s of SIGINT";
    }
    close(ends[1]);
    const WispmarkRun run = CollectWispmark(folder, status);
    EXPECT_EQ(run.ExitCode, 128 + SIGINT) << run.Console;
    EXPECT_TRUE(model.starts_with(run.Dump)) << "the dump is not whole lines of the text before the stall";
    EXPECT_FALSE(run.Dump.empty()) << "the text that came before the stall was held back";
  }
}

// Hundreds of megabytes of zeros, no line feed: each format's stream of one small unit of zeros
// over and over, and a zstd frame of RLE blocks. The decoders are held back by their bounded
// room, and the run stops as on any line longer than the fill.
TEST(CompressedStream, ADecompressionBombStopsAsALongLine) {
  ScratchFolder folder;
  std::vector<std::pair<std::string, std::string>> bombs = {{"zstd RLE blocks", ZeroBomb(4'000)}};
  for (const CompressionTool& tool : kCompressionTools) {
    const std::string unit = CompressWith(folder, tool, std::string(2 << 20, '\0'));
    std::string bomb;
    for (int copy = 0; copy < 200; ++copy) bomb += unit;
    bombs.emplace_back(tool.Name, bomb);
  }
  for (const auto& [name, bomb] : bombs)
    for (const char* threads : {"1", "5"}) {
      SCOPED_TRACE(name + ", threads " + threads);
      const WispmarkRun run = RunOnStream(folder, Feeder::Pipe, {"pump", "/dev/stdin", "64"}, threads, bomb, 65536);
      EXPECT_EQ(run.ExitCode, 1) << run.Console;
      EXPECT_TRUE(
          run.Console.ends_with("\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n"))
          << run.Console;
      EXPECT_EQ(run.Dump, "");
    }
}

}  // namespace
