// Texts and compressed files for the tests of compressed textual files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/driver/wispmark_runner.h"

// Exactly `bytes` of lines of up to `mostWords` words from a small vocabulary, some ending in
// CR LF: they compress as text does, and short lines suit the fuzzy regime and a 1 KB split.
std::string RandomWordLines(uint64_t bytes, uint32_t seed, int mostWords);

// A format's tool, as the tests run it: to make a file, and as the oracle that judges one.
struct CompressionTool {
  const char* Name;  // the format, as Wispmark's messages name it
  const char* Suffix;
  const char* Command;  // compresses standard input to standard output
  const char* Test;     // judges the file `in` in the current folder: exit 0 when it is sound
  const char* Decode;   // decodes `in` into `out`, as far as it can
};

// One row per format; xz in many blocks, the others in one member, frame or stream.
extern const CompressionTool kCompressionTools[4];

// The row whose suffix is `suffix` (".gz"); the test fails when there is none.
const CompressionTool& CompressionToolFor(std::string_view suffix);

// `bytes` compressed by the tool, through files in the folder; the test fails when the tool does.
std::string CompressWith(const ScratchFolder& folder, const CompressionTool& tool, const std::string& bytes);
// The same with a command of the test's own (another level, another writer such as pzstd).
std::string CompressWith(const ScratchFolder& folder, const std::string& command, const std::string& bytes);

// A zstd frame of `blocks` RLE blocks, each 128 KiB of zeros: gigabytes of one byte, no line
// feed, in a few kilobytes.
std::string ZeroBomb(uint64_t blocks);

// Searches `file` in `folder` on each thread count with a 64 KB fill: it must stop as a line
// longer than the fill, exit code 1, with nothing dumped.
void ExpectBombStopsAsALongLine(const ScratchFolder& folder, const std::string& file,
                                std::initializer_list<const char*> threadCounts);
