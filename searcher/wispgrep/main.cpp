// wispgrep: Wispmark's engine with grep's habits. Searches each FILE for PATTERN (a literal
// string, whole-line wildcards or a fuzzy string), writes the selected lines, counts or names
// to standard output, messages to standard error, and exits 0 when a line was selected, 1 when
// none was, 2 when an error occurred.
#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/grouped_decimal.h"
#include "searcher/driver/program_start.h"
#include "searcher/driver/refusal.h"
#include "searcher/driver/team_start.h"
#include "searcher/scan/line_limits.h"
#include "searcher/wispgrep/file_search.h"
#include "searcher/wispgrep/grep_console.h"
#include "searcher/wispgrep/grep_options.h"

namespace wispmark {
namespace {

constexpr int kSelectedExit = 0;
constexpr int kNoneSelectedExit = 1;

// Static: the session holds the prepared pattern and the ring's stop word for the whole run.
GrepSession Session;

int OpenOutput(const GrepOptions& options) {
  if (options.OutputFile == nullptr) return 1;
  const int output = open(options.OutputFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (output < 0) {
    Say("%s: %s", options.OutputFile, std::strerror(errno));
    std::exit(kTroubleExit);
  }
  return output;
}

// What one file adds to the output besides its lines: its count, or its name.
void WriteFileSummary(const GrepOptions& options, const char* shown, const FileResult& result) {
  if (options.Output == GrepOutput::Count && result.Searched) {
    std::string text = Session.Prefix ? std::string(shown) + ":" : std::string();
    WriteOutput(Session.Output, text + std::to_string(result.Lines) + "\n");
  } else if (options.Output == GrepOutput::FilesWithMatches && result.Lines > 0) {
    WriteOutput(Session.Output, std::string(shown) + "\n");
  }
}

}  // namespace

int Main(int argumentCount, char** argumentVector) {
  // A file-size limit (ulimit -f) fails the write with EFBIG, which is said, instead of killing
  // the search; the output then ends with its last whole line.
  StartProgram(argumentVector);
  // The lines are the output: behind `| head` wispgrep ends as grep does, by SIGPIPE.
  std::signal(SIGPIPE, SIG_DFL);
  SetRefusalConsole(stderr, "wispgrep", kTroubleExit);
  const GrepOptions options = ParseGrepOptions(argumentCount, argumentVector);
  if (!options.Refusal.empty()) {
    Say("%s", options.Refusal.c_str());
    std::fputs("Usage: wispgrep [OPTIONS] PATTERN [FILE...]\nTry 'wispgrep --help' for more information.\n", stderr);
    return kTroubleExit;
  }
  if (options.ShowHelp) {
    std::fputs(GrepHelpText(), stdout);
    return kSelectedExit;
  }
  if (options.ShowVersion) {
    std::printf("wispgrep (Wispmark) %s\n", WISPMARK_VERSION);
    return kSelectedExit;
  }

  Session.Threads = options.Threads > 0 ? options.Threads : std::max(1, omp_get_max_threads());
  RefuseTeamBeyondTheStack(Session.Threads);
  const int output = OpenOutput(options);
  StartSession(Session, options, output);
  struct stat outputStat;
  Session.OutputRegular = fstat(output, &outputStat) == 0 && S_ISREG(outputStat.st_mode);
  Session.OutputDevice = Session.OutputRegular ? outputStat.st_dev : 0;
  Session.OutputInode = Session.OutputRegular ? outputStat.st_ino : 0;
  Session.Prefix =
      options.Names == FileNames::Always || (options.Names == FileNames::ByCount && options.Files.size() > 1);
  // The line is rewritten in place: not on the terminal that shows the output itself.
  Session.ShowProgress = isatty(2) && !(output == 1 && isatty(1) && options.Output != GrepOutput::Quiet);

  bool selected = false, trouble = false, passedOverSaid = false;
  for (const char* operand : options.Files) {
    const char* shown = std::string_view(operand) == "-" ? "(standard input)" : operand;
    const FileResult result = SearchFile(Session, operand, shown);
    trouble = trouble || result.Failed;
    selected = selected || result.Lines > 0;
    if (options.Output == GrepOutput::Quiet && selected) return kSelectedExit;
    WriteFileSummary(options, shown, result);
    if (result.PassedOver > 0 && !passedOverSaid) {
      common::GroupedDecimalBuffer limit;
      Say("%s: lines longer than %s bytes that hold the string were passed over", shown,
          common::GroupedDecimal(kExactLineLimit, limit));
      passedOverSaid = true;
    }
  }
  if (output != 1 && close(output) != 0) {
    Say("write error: %s", std::strerror(errno));
    return kTroubleExit;
  }
  if (trouble) return kTroubleExit;
  return selected ? kSelectedExit : kNoneSelectedExit;
}

}  // namespace wispmark

int main(int argumentCount, char** argumentVector) { return wispmark::Main(argumentCount, argumentVector); }
