/*
 * Formats messages onto standard error and pushes output bytes through write(2) until none are
 * left.
 */
#include "searcher/wispgrep/grep_console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wispmark {

void Say(const char* format, ...) {
  std::fputs("wispgrep: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
}

void WriteOutput(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      Say("write error: %s", std::strerror(written < 0 ? errno : EIO));
      std::exit(kTroubleExit);
    }
    // After a short write of 4 bytes out of 10, the next turn sends the last 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace wispmark
