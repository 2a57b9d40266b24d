// Runs a program with given arguments and standard input, and collects its exit code, standard
// output and standard error apart; used to run wispgrep and the tools it is compared with
// (grep, gzip) on the same files. Test code only. The files themselves live in the end-to-end
// tests' ScratchFolder.
#pragma once

#include <string>
#include <vector>

#include "tests/driver/wispmark_runner.h"  // ScratchFolder, ReadWholeFile

struct ProgramRun {
  int ExitCode = -1;  // 128 + N for a death by signal N
  std::string Out;
  std::string Err;
};

// arguments[0] is the program, looked up on the PATH. `input` is fed to standard input, which is
// then closed; a program that stops reading early is no failure. `environment`: "NAME=value"
// settings added for the program only.
ProgramRun RunProgram(const std::vector<std::string>& arguments, const std::string& input = "",
                      const std::vector<std::string>& environment = {});
