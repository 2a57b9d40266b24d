// wispgrep's two outputs: messages on standard error, each prefixed "wispgrep: ", and the
// output proper (lines, counts, names) on a descriptor, written whole with write(2) so that it
// keeps its place among the ring's own writes. Main thread only.
#pragma once

#include <string_view>

namespace wispmark {

inline constexpr int kTroubleExit = 2;  // grep's code for an error

// "wispgrep: " and the message and a line feed, on standard error.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes all the bytes, or says why not and ends the process with exit code 2.
void WriteOutput(int descriptor, std::string_view bytes);

}  // namespace wispmark
