// A refusal or failure of the driver: the message goes to standard output and the process
// ends at once with the given exit code; what is open is left to the process's end. Another
// program built on the driver's set-up may send the refusals to its own console instead.
#pragma once

#include <cstdio>

namespace wispmark {

[[noreturn]] void Refuse(int exitCode, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A file that cannot be opened: "Can't open NAME file." and a line with the system's reason.
[[noreturn]] void RefuseToOpen(const char* fileName, int error);
// The same message, and the caller goes on.
void PrintCantOpen(const char* fileName, int error);

// From now on a refusal goes to `console`, each of its lines that says "Wispmark: " naming
// `program` instead, its blank lines left out, and the process ends with `exitCode`. Called once,
// by the main thread, before anything can be refused.
void SetRefusalConsole(std::FILE* console, const char* program, int exitCode);

}  // namespace wispmark
