// One crafted file per fault that a hostile trial of the decoders found (a valid file refused, a
// damaged one accepted, a dump line that is no line of the file), each judged by the format's own
// tool as the oracle (`bzip2 -t`, `xz -t`, `gzip -t`, `zstd -t`). Every line is searched ("*"),
// so that any wrong byte shows in the dump. Where the tool accepts a file, Wispmark's dump is its
// text's lines, and the run ends in "Done."; where it refuses one, Wispmark exits 1 with whole
// lines of the text before the break: of the true text, or, for the formats whose check comes at
// the end of a unit of any size (gzip members, zstd frames), of what the tool itself decodes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/decode/compressed_fixtures.h"
#include "tests/decode/crafted_formats.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/support/sanitizers.h"
#include "tests/support/shell_commands.h"

namespace {

// The half line at a break is no line: the dump is exactly whole lines of the text before it.
constexpr bool kHalfLineAtABreakIsDropped = true;

// Lines "line 000042 needle ..." of a few words, none empty, each ended by LF.
std::string NumberedLines(size_t lines, uint32_t seed) {
  static const char* const kWords[] = {"needle", "hay", "stack", "of", "the", "alphabet", "soup"};
  std::string text;
  uint32_t state = seed;
  for (size_t n = 0; n < lines; ++n) {
    char number[32];  // room for any size_t
    std::snprintf(number, sizeof number, "line %06zu", n);
    text += number;
    for (int w = static_cast<int>(state % 5); w >= 0; --w) {
      state = state * 1103515245 + 12345;
      text += ' ';
      text += kWords[(state >> 16) % std::size(kWords)];
    }
    text += '\n';
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The texts the rows are made of, and their files as the compressors write them.
struct Texts {
  std::string Text = NumberedLines(30'000, 7);  // about 750 kB: eight bzip2 blocks at level 1
  std::string Part = NumberedLines(2'000, 9);   // about 50 kB: one stored xz block
  std::string Bzip2, Zstd;
  explicit Texts(const ScratchFolder& folder)
      : Bzip2(CompressWith(folder, "bzip2 -c -1", Text)), Zstd(CompressWith(folder, "zstd -q -c -1 --check", Text)) {}
};

// At least this much of the text lies in each bzip2 block at level 1: a block takes 99,981 bytes
// once each run of four or more is marked by a byte, and the runs of zeros in the line numbers
// cost some hundred of them.
constexpr size_t kBzip2BlockText = 99'500;

// What may be searched of a damaged file before the break.
enum class Before {
  Checked,    // only text whose check passed: whole lines of the true text
  AsDecoded,  // text decoded before its check: whole lines of what the tool decodes
};

struct Crafted {
  std::string Bytes;
  std::string Text;      // the true text
  size_t KeptBytes = 0;  // refused files: how much of the text must be searched before the break
};

struct Row {
  const char* Fault;
  const char* Suffix;
  Before Searched;
  std::function<Crafted(const ScratchFolder&, const Texts&)> Make;
};

std::string Little32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

// The line that starts with `line` changed in its first word ("needle" becomes "reedle").
std::string Damaged(std::string bytes, const std::string& line, size_t from = 0) {
  const size_t at = bytes.find(line + " ", from);
  EXPECT_NE(at, std::string::npos) << "the stored text does not hold " << line;
  if (at != std::string::npos) bytes[at + line.size() + 1] = bytes[at + line.size() + 1] == 'r' ? 'n' : 'r';
  return bytes;
}

std::string GzipHeaderCrc(const std::string& member, bool right) {
  std::string header = member.substr(0, 10);
  header[3] = static_cast<char>(header[3] | 2);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10);
  const auto stored = static_cast<uint16_t>(right ? crc : ~crc);
  return header + static_cast<char>(stored & 0xff) + static_cast<char>(stored >> 8) + member.substr(10);
}

std::vector<Row> Rows() {
  const auto accepted = [](std::string bytes, const std::string& text) { return Crafted{std::move(bytes), text, 0}; };
  return {
      {"1 zstd: a skippable frame first", ".zst", Before::AsDecoded,
       [=](const ScratchFolder&, const Texts& t) {
         return accepted(std::string("\x50\x2a\x4d\x18\0\0\0\0", 8) + t.Zstd, t.Text);
       }},
      {"1 zstd: a skippable frame of the last magic between frames", ".zst", Before::AsDecoded,
       [=](const ScratchFolder&, const Texts& t) {
         return accepted(t.Zstd + "\x5f\x2a\x4d\x18" + Little32(5) + "12345" + t.Zstd, t.Text + t.Text);
       }},
      {"1 zstd: as pzstd writes it", ".zst", Before::AsDecoded,
       [=](const ScratchFolder& folder, const Texts& t) {
         return accepted(CompressWith(folder, "pzstd -q -c -p 2", t.Text), t.Text);
       }},
      {"3 bzip2: a zero byte after the stream", ".bz2", Before::Checked,
       [=](const ScratchFolder&, const Texts& t) { return accepted(t.Bzip2 + std::string(1, '\0'), t.Text); }},
      {"3 bzip2: text after the stream", ".bz2", Before::Checked,
       [=](const ScratchFolder&, const Texts& t) { return accepted(t.Bzip2 + "trailing words\n", t.Text); }},
      {"3 bzip2: cut inside the stream's CRC", ".bz2", Before::Checked,
       [](const ScratchFolder&, const Texts& t) {
         return Crafted{t.Bzip2.substr(0, t.Bzip2.size() - 2), t.Text, t.Text.size()};
       }},
      {"3 bzip2: cut inside the last block", ".bz2", Before::Checked,
       [](const ScratchFolder&, const Texts& t) {
         return Crafted{t.Bzip2.substr(0, t.Bzip2.size() - 2'000), t.Text, 7 * kBzip2BlockText};
       }},
      {"4 xz: an empty block as it should be (the writer's control)", ".xz", Before::Checked,
       [=](const ScratchFolder&, const Texts& t) {
         return accepted(XzOfStoredBlocks({{t.Part}, {""}, {t.Part}}).Bytes, t.Part + t.Part);
       }},
      {"4 xz: the index lists an empty block that holds text", ".xz", Before::Checked,
       [](const ScratchFolder&, const Texts& t) {
         return Crafted{XzOfStoredBlocks({{t.Part}, {"junk\n", true}}).Bytes, t.Part, t.Part.size()};
       }},
      {"4 xz: an empty block with a wrong check", ".xz", Before::Checked,
       [](const ScratchFolder&, const Texts& t) {
         XzCrafted xz = XzOfStoredBlocks({{t.Part}, {""}});
         xz.Bytes[xz.CheckAt[1]] = '\x5a';
         return Crafted{xz.Bytes, t.Part, t.Part.size()};
       }},
      {"4 xz: an empty block with a wrong header CRC", ".xz", Before::Checked,
       [](const ScratchFolder&, const Texts& t) {
         XzCrafted xz = XzOfStoredBlocks({{t.Part}, {""}});
         xz.Bytes[xz.HeaderCrcAt[1]] = static_cast<char>(xz.Bytes[xz.HeaderCrcAt[1]] ^ 1);
         return Crafted{xz.Bytes, t.Part, t.Part.size()};
       }},
      {"5 bzip2: a block magic and a sound header inside a block", ".bz2", Before::Checked,
       [=](const ScratchFolder& folder, const Texts& t) {
         return accepted(Bzip2WithMagicInsideABlock(CompressWith(folder, "bzip2 -c -9", t.Text)), t.Text);
       }},
      {"5 bzip2: two block magics with sound headers inside a block", ".bz2", Before::Checked,
       [=](const ScratchFolder& folder, const Texts& t) {
         const std::string file = CompressWith(folder, "bzip2 -c -9", t.Text);
         return accepted(Bzip2WithMagicInsideABlock(Bzip2WithMagicInsideABlock(file)), t.Text);
       }},
      {"6 bzip2: code lengths that take 700,000 steps up and down", ".bz2", Before::Checked,
       [=](const ScratchFolder& folder, const Texts& t) {
         return accepted(Bzip2WithLongCodeLengths(CompressWith(folder, "bzip2 -c -1", t.Part), 700'000), t.Part);
       }},
      {"7 bzip2: a file of false block magics", ".bz2", Before::Checked,
       [](const ScratchFolder&, const Texts&) {
         return Crafted{Bzip2OfFalseBlocks(100'000), "", 0};
       }},
      {"8 gzip: a stored byte changed (checked at the member's end)", ".gz", Before::AsDecoded,
       [](const ScratchFolder&, const Texts& t) {
         return Crafted{Damaged(GzipOfStoredBlocks(t.Text), "line 020042"), t.Text, 0};
       }},
      {"8 bzip2: the second block's origin pointer moved (checked at the block's end)", ".bz2", Before::Checked,
       [](const ScratchFolder&, const Texts& t) {
         return Crafted{Bzip2WithOriginMoved(t.Bzip2, 1), t.Text, kBzip2BlockText};
       }},
      {"8 xz: a stored byte changed in the second of three blocks", ".xz", Before::Checked,
       [](const ScratchFolder&, const Texts& t) {
         const std::string second = NumberedLines(2'000, 11);
         const XzCrafted xz = XzOfStoredBlocks({{t.Part}, {second}, {t.Part}});
         return Crafted{Damaged(xz.Bytes, "line 000042", xz.DataAt[1]), t.Part + second + t.Part, t.Part.size()};
       }},
      {"8 zstd: a compressed byte changed (checked at the frame's end)", ".zst", Before::AsDecoded,
       [](const ScratchFolder&, const Texts& t) {
         std::string bytes = t.Zstd;
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
         return Crafted{bytes, t.Text, 0};
       }},
      {"9 gzip: a right header CRC (the control)", ".gz", Before::AsDecoded,
       [=](const ScratchFolder& folder, const Texts& t) {
         return accepted(GzipHeaderCrc(CompressWith(folder, "gzip -c -n -1", t.Text), true), t.Text);
       }},
      {"9 gzip: a wrong header CRC", ".gz", Before::AsDecoded,
       [](const ScratchFolder& folder, const Texts& t) {
         return Crafted{GzipHeaderCrc(CompressWith(folder, "gzip -c -n -1", t.Text), false), t.Text, 0};
       }},
  };
}

// The dump holds whole lines of `reference` from its start, at least those within its first
// `kept` bytes; the last dump line may still be a cut one, until the ring drops it.
void ExpectWholeLinesBefore(const std::vector<std::string>& dump, const std::string& reference, size_t kept) {
  const std::vector<std::string> lines = Lines(reference);
  ASSERT_LE(dump.size(), lines.size()) << "more lines than the text has";
  for (size_t n = 0; n < dump.size(); ++n) {
    const bool last = n + 1 == dump.size();
    if (dump[n] == lines[n]) continue;
    if (last && !kHalfLineAtABreakIsDropped && lines[n].starts_with(dump[n])) continue;
    FAIL() << "dump line " << n << " is '" << dump[n] << "', the text's is '" << lines[n] << "'";
  }
  size_t keptLines = 0;
  for (size_t at = 0; keptLines < lines.size() && at + lines[keptLines].size() < kept;)
    at += lines[keptLines++].size() + 1;
  EXPECT_GE(dump.size(), keptLines) << "lines of checked text were lost before the break";
}

TEST(CraftedFiles, AsTheFormatsOwnToolJudgesThem) {
  ScratchFolder folder;
  const Texts texts(folder);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.Fault);
    const CompressionTool& tool = CompressionToolFor(row.Suffix);
    const Crafted crafted = row.Make(folder, texts);
    folder.Write("in", crafted.Bytes);
    const bool accepts = CommandStatusIn(folder.Path(), std::string(tool.Test) + " 2>/dev/null") == 0;
    CommandStatusIn(folder.Path(), std::string(tool.Decode) + " 2>/dev/null");
    const std::string decoded = ReadWholeFile(folder.File("out"));
    if (accepts) {
      ASSERT_TRUE(decoded == crafted.Text) << "the tool decodes the crafted file otherwise than the row says";
    }
    const std::string name = std::string("crafted") + row.Suffix;
    folder.Write(name, crafted.Bytes);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      const WispmarkRun run = RunWispmark(folder, {"*", name, "7"}, threads);
      const std::vector<std::string> dump = DumpLines(run.Dump);
      if (accepts) {
        EXPECT_EQ(run.ExitCode, 0) << run.Console.substr(run.Console.rfind("Wispmark:"));
        EXPECT_TRUE(dump == Lines(crafted.Text))
            << dump.size() << " dump lines, the text has " << Lines(crafted.Text).size();
        continue;
      }
      EXPECT_EQ(run.ExitCode, 1) << run.Console.substr(run.Console.rfind("Wispmark:"));
      EXPECT_NE(run.Console.find("\nWispmark: Reading " + name + " file failed (" + tool.Name + ": "),
                std::string::npos)
          << run.Console.substr(run.Console.rfind("Wispmark:"));
      ExpectWholeLinesBefore(dump, row.Searched == Before::Checked ? crafted.Text : decoded, crafted.KeptBytes);
    }
  }
}

// Where a run's stop lies: its format and decoded byte ("bzip2 at 1,234"), or "the end".
std::string WhereItStopped(const WispmarkRun& run) {
  if (run.ExitCode == 0) return "the end";
  const std::string failed = " file failed (", at = " at decoded byte ";
  const size_t format = run.Console.rfind(failed);
  const size_t byte = format == std::string::npos ? format : run.Console.find(at, format);
  if (byte == std::string::npos)
    return run.Console.substr(std::min(run.Console.size(), run.Console.rfind("Wispmark:")));
  const size_t name = format + failed.size();
  return run.Console.substr(name, run.Console.find(':', name) - name) + " at " +
         run.Console.substr(byte + at.size(), run.Console.find(')', byte) - byte - at.size());
}

// The decoded byte of a stop "bzip2 at 1,234".
uint64_t StopByte(const std::string& where) {
  uint64_t byte = 0;
  for (const char c : where.substr(where.find(" at ") + 4))
    if (c >= '0' && c <= '9') byte = byte * 10 + static_cast<uint64_t>(c - '0');
  return byte;
}

// The same crafted bytes through a pipe, decoded as a stream by its own splitters and feeders, in
// large writes and one byte at a time: the same exit code, stop and dump as the file's. Text
// searched before its check (a gzip member's, a zstd frame's) may reach further in a stream, whose
// decoder hands on what it has whenever the writer pauses: there the stream stops at the same
// format no earlier, its dump running on from the file's.
// Not: the bzip2 rows of block magics hidden inside a block (a stream, cut into blocks as it
// comes, takes such a magic for a block's start and fails there), and the xz index that lists a
// block as empty (a stream meets its index only after the block, checked and searched).
TEST(CraftedFiles, AsStreamsTheyStopAsTheFilesDo) {
  ScratchFolder folder;
  const Texts texts(folder);
  for (const Row& row : Rows()) {
    const std::string fault = row.Fault;
    if (fault.starts_with("5 bzip2") || fault.starts_with("7 bzip2") || fault.starts_with("4 xz: the index lists"))
      continue;
    SCOPED_TRACE(fault);
    const Crafted crafted = row.Make(folder, texts);
    const std::string name = std::string("crafted") + row.Suffix;
    folder.Write(name, crafted.Bytes);
    for (const char* threads : {"1", "4"}) {
      const WispmarkRun file = RunWispmark(folder, {"*", name, "7"}, threads);
      for (const size_t writes : {size_t{65536}, size_t{1}}) {
        SCOPED_TRACE(std::string("threads ") + threads + ", writes of " + std::to_string(writes));
        const WispmarkRun stream = RunWispmarkOnPipe(folder, {"*", "/dev/stdin", "7"}, threads, crafted.Bytes, writes);
        EXPECT_EQ(stream.ExitCode, file.ExitCode) << stream.Console.substr(stream.Console.rfind("Wispmark:"));
        const std::string fileStop = WhereItStopped(file), streamStop = WhereItStopped(stream);
        if (row.Searched == Before::AsDecoded && file.ExitCode == 1) {
          EXPECT_EQ(streamStop.substr(0, streamStop.find(' ')), fileStop.substr(0, fileStop.find(' ')));
          EXPECT_GE(StopByte(streamStop), StopByte(fileStop)) << streamStop << " against " << fileStop;
          EXPECT_TRUE(stream.Dump.starts_with(file.Dump)) << "the stream's dump lacks lines of the file's";
          continue;
        }
        EXPECT_EQ(streamStop, fileStop);
        EXPECT_TRUE(stream.Dump == file.Dump) << "the stream's dump differs from the file's";
      }
    }
  }
}

// A file made of false block magics, each with a sound header, is refused with memory bounded by the
// README's figure: the mapped file, which the scan reads whole, and a layout of at most a million
// candidates, not some bytes of records for each of its five million magics.
TEST(CraftedFiles, FalseBlockMagicsTakeBoundedMemory) {
  ScratchFolder folder;
  const std::string file = Bzip2OfFalseBlocks(5'000'000);
  folder.Write("false.bz2", file);
  const pid_t child = StartWispmark(folder, {"*", "false.bz2", "7"}, "2");
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  const WispmarkRun run = CollectWispmark(folder, status);
  EXPECT_EQ(run.ExitCode, 1) << run.Console.substr(run.Console.rfind("Wispmark:"));
  EXPECT_EQ(run.Dump, "");
  const uint64_t peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  // A sanitizer's runtime takes memory of its own (shadow, quarantine) that no bound of ours covers.
  if (kSanitized) return;
  EXPECT_LE(peakBytes, file.size() + (160u << 20))
      << "peak " << peakBytes / 1'000'000 << " MB for a file of " << file.size() / 1'000'000 << " MB";
}

}  // namespace
