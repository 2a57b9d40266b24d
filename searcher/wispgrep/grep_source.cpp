/*
 * Opens one operand through OpenTextSource and puts the outcome into a GrepSource: either the
 * source and the identity of its file, or an errno and sometimes words for the failure.
 */
#include "searcher/wispgrep/grep_source.h"

#include <sys/stat.h>

#include <string_view>

namespace wispmark {

namespace {

// The door's refusal in grep's words: most are the system's error ("No such file or directory").
void SetReason(const SourceRefusal& refusal, GrepSource& source) {
  source.Error = refusal.Error;
  switch (refusal.Problem) {
    case SourceProblem::NotFileOrStream:
      source.Reason = "neither a regular file nor a pipe, FIFO, character device or socket";
      return;
    case SourceProblem::CannotDecode:
      source.Reason = "can't decode it";
      return;
    case SourceProblem::NoMemory:
      source.Reason = "not enough memory";
      return;
    default:
      // With an errno, Reason stays null and the message is left to strerror; the fixed words
      // serve a refusal that carries none.
      source.Reason = refusal.Error != 0 ? nullptr : "can't be searched";
      return;
  }
}

}  // namespace

bool OpenGrepSource(const char* name, int threads, const std::atomic<int>* stop, GrepSource& source) {
  // Reset before opening, so that a refusal leaves no values from an earlier file.
  source.Text = TextSource{};
  source.Device = 0;
  source.Inode = 0;
  source.Regular = false;
  source.Error = 0;
  source.Reason = nullptr;
  const char* path = std::string_view(name) == "-" ? "/dev/stdin" : name;
  const SourceRequest request{path, nullptr, threads, stop, nullptr};
  const SourceRefusal refusal = OpenTextSource(request, source.Opened);
  if (refusal.Problem != SourceProblem::None) {
    SetReason(refusal, source);
    return false;
  }
  struct stat opened;
  // Asks the open descriptor rather than the path, which could name another file by now. If it
  // fails, Regular stays false.
  if (fstat(source.Opened.File, &opened) == 0) {
    source.Device = opened.st_dev;
    source.Inode = opened.st_ino;
    source.Regular = S_ISREG(opened.st_mode);
  }
  source.Text = source.Opened.Source;
  return true;
}

void CloseGrepSource(GrepSource& source) { CloseTextSource(source.Opened); }

}  // namespace wispmark
