/*
 * Output is collected through popen and exit status through system; the line-splitting and folder
 * variants build on these two.
 */
#include "tests/support/shell_commands.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[1 << 16];
  // Appending by count keeps zero bytes in the output; the loop ends only when a read gives
  // nothing.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  pclose(pipe);
  return output;
}

std::vector<std::string> CommandOutputLines(const std::string& command) {
  const std::string output = CommandOutput(command);
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\n\nb" this pushes "a" and an empty line, and leaves "b" to the check below.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(output.substr(start, end - start));
  if (start < output.size()) lines.push_back(output.substr(start));
  return lines;
}

int CommandStatus(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int CommandStatusIn(const std::string& folder, const std::string& command) {
  // After a failed cd, && skips a single command and the status is cd's.
  return CommandStatus("cd '" + folder + "' && " + command);
}
