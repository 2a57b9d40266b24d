#include "searcher/driver/refusal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace wispmark {

void Refuse(int exitCode, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::exit(exitCode);
}

}  // namespace wispmark
