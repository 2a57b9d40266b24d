// Texts and compressed files for the tests of compressed textual files.
#pragma once

#include <cstdint>
#include <string>

#include "tests/driver/wispmark_runner.h"

// Exactly `bytes` of lines of up to `mostWords` words from a small vocabulary, some ending in
// CR LF: they compress as text does, and short lines suit the fuzzy regime and a 1 KB split.
std::string RandomWordLines(uint64_t bytes, uint32_t seed, int mostWords);

// A format's tool, as the search tests run it.
struct CompressionTool {
  const char* Name;
  const char* Suffix;
  const char* Command;  // compresses standard input to standard output
};

// One row per format; xz in many blocks, the others in one member, frame or stream.
extern const CompressionTool kCompressionTools[4];

// `bytes` compressed by the tool, through files in the folder; the test fails when the tool does.
std::string CompressWith(const ScratchFolder& folder, const CompressionTool& tool, const std::string& bytes);
