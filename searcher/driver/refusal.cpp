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

void RefuseToOpen(const char* fileName, int error) {
  Refuse(1, "Wispmark: Can't open %s file.\nWispmark: %s.\n", fileName, std::strerror(error));
}

}  // namespace wispmark
