// Runs a shell command for a test (a compressor, a decoder, grep as an oracle) and gives back what
// it printed or how it ended. The command runs through /bin/sh in this process's folder unless it
// changes folder itself; standard error is left to the test's own. Not for Wispmark itself: the
// end-to-end runner in tests/driver/wispmark_runner.h starts it with its own console and limits.
#pragma once

#include <string>
#include <vector>

// Everything the command wrote on its standard output; empty when it could not start.
std::string CommandOutput(const std::string& command);

// The same cut into lines at each line feed (which is dropped); a last line without one counts.
std::vector<std::string> CommandOutputLines(const std::string& command);

// The command's exit status, or -1 when it did not exit (a signal) or could not start.
int CommandStatus(const std::string& command);

// The same, run in `folder`.
int CommandStatusIn(const std::string& folder, const std::string& command);
