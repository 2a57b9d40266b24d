// Where wispgrep's bytes come from, for each FILE operand: the engine's one front door, with "-"
// for standard input. Never exits: a file that cannot be searched comes back as its reason, and
// the program goes on with the next. Main thread only.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "searcher/driver/open_text_source.h"
#include "searcher/ring/text_source.h"

namespace wispmark {

struct GrepSource {
  OpenedText Opened;  // pinned: the source reads through it
  TextSource Text;    // Opened.Source
  dev_t Device;       // of the file searched, for the check against the output
  ino_t Inode;
  bool Regular;
  int Error;           // 0, or the errno of the failure
  const char* Reason;  // the failure in words when it is not strerror(Error)
};

// Opens `name` ("-": standard input) into `source`. False with Error (and maybe Reason) set when it
// cannot be searched; nothing stays open then. `threads` decoders for a compressed file; `stop` is
// the word a stream's waiting read watches.
[[nodiscard]] bool OpenGrepSource(const char* name, int threads, const std::atomic<int>* stop, GrepSource& source);

// Stops the decoders, closes the file.
void CloseGrepSource(GrepSource& source);

}  // namespace wispmark
