/*
 * Builds inputs for the tests of compressed files: seeded word text, that text run through
 * command-line tools, and a hand-made zstd frame that expands enormously. Compression passes
 * through two fixed file names in the caller's scratch folder, so calls sharing a folder must not
 * overlap. Failed checks are non-fatal: the helpers carry on and still return.
 */
#include "tests/decode/compressed_fixtures.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "tests/support/shell_commands.h"

std::string RandomWordLines(uint64_t bytes, uint32_t seed, int mostWords) {
  static const char* const kWords[] = {"ram", "hydraulic", "pump", "water", "valve", "the", "of", "a", "lever"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    // Zero words is a valid draw, so empty lines occur too.
    const int words = static_cast<int>(random() % static_cast<uint32_t>(mostWords + 1));
    for (int w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kWords[random() % std::size(kWords)];
    }
    text += random() % 5 == 0 ? "\r\n" : "\n";
  }
  // The loop overshoots, so this cut may split a word or a CR LF pair and leave the last line
  // without its line feed.
  text.resize(bytes);
  return text;
}

// Order matters: tests take row 0 as gzip. gzip gets `in` on standard input because it refuses
// file names without a known suffix.
const CompressionTool kCompressionTools[4] = {
    {"gzip", ".gz", "gzip -c -1", "gzip -t < in", "gzip -dc < in > out"},
    {"xz", ".xz", "xz -c -1 -T1 --block-size=24KiB", "xz -t in", "xz -dc in > out"},
    {"zstd", ".zst", "zstd -q -c -1", "zstd -q -t in", "zstd -q -dc in > out"},
    {"bzip2", ".bz2", "bzip2 -c -1", "bzip2 -t in", "bzip2 -dc in > out"},
};

const CompressionTool& CompressionToolFor(std::string_view suffix) {
  for (const CompressionTool& tool : kCompressionTools)
    if (suffix == tool.Suffix) return tool;
  ADD_FAILURE() << "no tool for " << suffix;
  // ADD_FAILURE does not return, so the reference still needs a real row.
  return kCompressionTools[0];
}

std::string CompressWith(const ScratchFolder& folder, const CompressionTool& tool, const std::string& bytes) {
  return CompressWith(folder, std::string(tool.Command), bytes);
}

std::string CompressWith(const ScratchFolder& folder, const std::string& command, const std::string& bytes) {
  folder.Write("to-compress", bytes);
  const std::string line = command + " < " + folder.File("to-compress") + " > " + folder.File("compressed");
  EXPECT_EQ(CommandStatus(line), 0) << line;
  return ReadWholeFile(folder.File("compressed"));
}

void ExpectBombStopsAsALongLine(const ScratchFolder& folder, const std::string& file,
                                std::initializer_list<const char*> threadCounts) {
  for (const char* threads : threadCounts) {
    const WispmarkRun run = RunWispmark(folder, {"pump", file, "64"}, threads);
    EXPECT_EQ(run.ExitCode, 1) << run.Console;
    EXPECT_TRUE(run.Console.ends_with("\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n"))
        << run.Console;
    EXPECT_EQ(run.Dump, "");
  }
}

std::string ZeroBomb(uint64_t blocks) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  frame += '\x00';  // no content size, no checksum, a window descriptor follows
  frame += '\x58';  // window 2^(10 + 11) = 2 MiB
  for (uint64_t b = 0; b < blocks; ++b) {
    // 131072 << 3 | 2 is 0x100002, stored low byte first as 02 00 10; the last block sets bit 0,
    // giving 03 00 10.
    const uint32_t header = (128u << 10) << 3 | 1u << 1 | (b + 1 == blocks ? 1u : 0u);  // RLE, 128 KiB
    frame += static_cast<char>(header & 0xff);
    frame += static_cast<char>(header >> 8 & 0xff);
    frame += static_cast<char>(header >> 16 & 0xff);
    // The one byte that the block repeats, so 24,000 blocks take 6 + 4 * 24,000 = 96,006 bytes.
    frame += '\0';
  }
  return frame;
}
