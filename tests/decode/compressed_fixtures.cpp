#include "tests/decode/compressed_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <random>

std::string RandomWordLines(uint64_t bytes, uint32_t seed, int mostWords) {
  static const char* const kWords[] = {"ram", "hydraulic", "pump", "water", "valve", "the", "of", "a", "lever"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    const int words = static_cast<int>(random() % static_cast<uint32_t>(mostWords + 1));
    for (int w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kWords[random() % std::size(kWords)];
    }
    text += random() % 5 == 0 ? "\r\n" : "\n";
  }
  text.resize(bytes);
  return text;
}

const CompressionTool kCompressionTools[4] = {
    {"gzip", ".gz", "gzip -c -1"},
    {"xz", ".xz", "xz -c -1 -T1 --block-size=24KiB"},
    {"zstd", ".zst", "zstd -q -c -1"},
    {"bzip2", ".bz2", "bzip2 -c -1"},
};

std::string CompressWith(const ScratchFolder& folder, const CompressionTool& tool, const std::string& bytes) {
  folder.Write("to-compress", bytes);
  const std::string command =
      std::string(tool.Command) + " < " + folder.File("to-compress") + " > " + folder.File("compressed");
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadWholeFile(folder.File("compressed"));
}
