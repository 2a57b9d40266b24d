// The search of one FILE operand through Wispmark's engine: its source opened, the buffers
// planned and taken, the fill ring run with wispgrep's dump style into the output descriptor,
// and the ring's stop turned into wispgrep's words. A file that cannot be searched, or whose
// search stops early (a read that fails, a corrupt compressed unit, a line too long for the
// buffer), is said on standard error and reported as failed; the program goes on with the next.
// Only a failed write of the output, or memory or a team the system refuses, ends the process
// (exit code 2, said on standard error). Main thread only; the ring's team runs inside SearchFile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "searcher/driver/command_line.h"
#include "searcher/wispgrep/grep_options.h"

namespace wispmark {

// What stays the same from file to file; set by StartSession.
struct GrepSession {
  const GrepOptions* Options;
  SearchRequest Request;  // the pattern prepared once; the file name changes per file
  int Output;             // the output's descriptor
  int CountSink;          // -c, -l, -q: /dev/null, which takes the ring's "\n" per line; else -1
  bool OutputRegular;     // a regular file: its inode is never searched, and its length is kept
  dev_t OutputDevice;
  ino_t OutputInode;
  bool Prefix;        // "file:" in front of each line
  bool ShowProgress;  // standard error is a terminal, and the output is not
  int32_t Threads;
  bool TeamStarted;
  // The ring's stop word: a counted first line sets it (-q, -l), to end that file's search.
  std::atomic<int> Stop;
};

struct FileResult {
  uint64_t Lines;       // selected
  uint64_t PassedOver;  // exact regime: lines holding the string but too long to be searched
  bool Searched;        // opened and searched, maybe not to its end
  bool Failed;          // said on standard error
};

// The pattern prepared for the engine: tables, compiled wildcards, the fuzzy string.
void StartSession(GrepSession& session, const GrepOptions& options, int output);

// Searches one operand ("-": standard input); `shown` is its name in output and messages.
[[nodiscard]] FileResult SearchFile(GrepSession& session, const char* operand, const char* shown);

}  // namespace wispmark
