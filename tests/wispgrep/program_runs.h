// Runs a program with given arguments and standard input, and collects its exit code, standard
// output and standard error apart; used to run wispgrep and the tools it is compared with
// (grep, gzip) on the same files. Test code only.
#pragma once

#include <string>
#include <vector>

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

// A fresh folder under the system's temporary folder, removed with what it holds at the end.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] std::string File(const std::string& name) const { return Root + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string Root;
};

[[nodiscard]] std::string ReadFileBytes(const std::string& path);
