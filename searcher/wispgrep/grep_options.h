// wispgrep's command line, read the way grep reads one: options before or after the pattern,
// grouped short options (-cH), values joined or apart (-Z2, -Z 2, --fuzzy=2), "--" ending them.
// Pure: no output, no exit; a refusal is returned as its message, and the program prints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "searcher/scan/scan_records.h"

namespace wispmark {

enum class GrepOutput : uint8_t {
  Lines,             // the selected lines
  Count,             // -c: how many per file
  FilesWithMatches,  // -l: the names of the files with one or more
  Quiet,             // -q: nothing; the exit code says
};

enum class FileNames : uint8_t { ByCount, Always, Never };  // the "file:" prefix; ByCount: with several files

// The buffer's default, as Wispmark's usage text recommends: lines up to about a sixteenth of it
// are always searched.
inline constexpr int64_t kDefaultBufferKilobytes = 7168;

struct GrepOptions {
  Regime SearchRegime = Regime::Exact;
  std::string Pattern;
  int32_t Bound = 0;  // -Z K
  GrepOutput Output = GrepOutput::Lines;
  FileNames Names = FileNames::ByCount;
  const char* OutputFile = nullptr;  // -o FILE; null: standard output
  int32_t Threads = 0;               // -j N; 0: the OpenMP default (every core)
  int64_t BufferKilobytes = kDefaultBufferKilobytes;
  std::vector<const char*> Files;  // "-" is standard input; none given: standard input
  bool ShowHelp = false;
  bool ShowVersion = false;
  std::string Refusal;  // not empty: the command line is refused with this message (exit code 2)
};

[[nodiscard]] GrepOptions ParseGrepOptions(int argumentCount, char** argumentVector);

// The text of --help.
[[nodiscard]] const char* GrepHelpText();

}  // namespace wispmark
