// A refusal or failure of the driver: the message goes to standard output and the process
// ends at once with the given exit code; what is open is left to the process's end.
#pragma once

namespace wispmark {

[[noreturn]] void Refuse(int exitCode, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A file that cannot be opened: "Can't open NAME file." and a line with the system's reason.
[[noreturn]] void RefuseToOpen(const char* fileName, int error);
// The same message, and the caller goes on.
void PrintCantOpen(const char* fileName, int error);

}  // namespace wispmark
