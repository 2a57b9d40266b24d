#include "searcher/driver/refusal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wispmark {

void Refuse(int exitCode, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::exit(exitCode);
}

void PrintCantOpen(const char* fileName, int error) {
  std::printf("Wispmark: Can't open %s file.\nWispmark: %s.\n", fileName, std::strerror(error));
}

void RefuseToOpen(const char* fileName, int error) {
  PrintCantOpen(fileName, error);
  std::exit(1);
}

}  // namespace wispmark
