#include "searcher/driver/refusal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace wispmark {

namespace {

// Wispmark's unless SetRefusalConsole was called: the main thread's, before anything is refused.
struct RefusalConsole {
  std::FILE* Console;  // null: standard output, the message as it is
  const char* Program;
  int ExitCode;
};
RefusalConsole Chosen{nullptr, nullptr, 0};

// The message in the chosen program's words: blank lines dropped, its own name in place of ours.
void PrintAsChosen(const char* message) {
  constexpr std::string_view kOurs = "Wispmark: ";
  for (std::string_view rest(message); !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line.starts_with(kOurs)) {
      std::fprintf(Chosen.Console, "%s: ", Chosen.Program);
      line.remove_prefix(kOurs.size());
    }
    std::fprintf(Chosen.Console, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
  std::fflush(Chosen.Console);
}

}  // namespace

void Refuse(int exitCode, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (Chosen.Console == nullptr) {
    std::vprintf(format, arguments);
    va_end(arguments);
    std::exit(exitCode);
  }
  char message[4096];
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  PrintAsChosen(message);
  std::exit(Chosen.ExitCode);
}

void PrintCantOpen(const char* fileName, int error) {
  std::printf("Wispmark: Can't open %s file.\nWispmark: %s.\n", fileName, std::strerror(error));
}

void RefuseToOpen(const char* fileName, int error) {
  PrintCantOpen(fileName, error);
  std::exit(1);
}

void SetRefusalConsole(std::FILE* console, const char* program, int exitCode) {
  Chosen = RefusalConsole{console, program, exitCode};
}

}  // namespace wispmark
