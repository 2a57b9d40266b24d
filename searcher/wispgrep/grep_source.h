// Where wispgrep's bytes come from, chosen in one place for each FILE operand: standard input
// for "-", a regular file read in parallel, a stream (pipe, FIFO, character device, socket) read
// in order, or a compressed regular file decoded by its units. Never exits: a file that cannot be
// searched comes back as its reason, and the program goes on with the next. Main thread only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "searcher/decode/compressed_source.h"
#include "searcher/ring/text_source.h"

namespace wispmark {

struct GrepSource {
  int File;         // -1 until opened
  bool OwnsFile;    // false for standard input
  TextSource Text;  // its Context points into this record, which must stay where it is
  StreamInput Stream;
  CompressedSource* Decoded;  // a compressed file's decoders, or null
  dev_t Device;               // of the file searched, for the check against the output
  ino_t Inode;
  bool Regular;
  int Error;           // 0, or the errno of the failure
  const char* Reason;  // the failure in words when it is not strerror(Error)
};

// Opens `name` ("-": standard input) into `source`. False with Error (and maybe Reason) set when it
// cannot be searched; what was opened is closed again. `threads` decoders for a compressed file;
// `stop` is the word a stream's waiting read watches.
[[nodiscard]] bool OpenGrepSource(const char* name, int threads, const std::atomic<int>* stop, GrepSource& source);

// Stops the decoders, closes the file.
void CloseGrepSource(GrepSource& source);

}  // namespace wispmark
