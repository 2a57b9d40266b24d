// Runs the Wispmark binary in a folder of its own and collects what it left: the console
// output, the exit code and the dump file. Used by the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct WispmarkRun {
  std::string Console;
  int ExitCode = -1;
  std::string Dump;  // Wispmark.txt, empty when absent
};

// A fresh, empty folder under the system's temporary folder; removed by the destructor.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const std::string& Path() const { return Root; }
  [[nodiscard]] std::string File(const std::string& name) const { return Root + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string Root;
};

// threads: the OMP_NUM_THREADS value, or empty to leave it unset; addressSpaceLimit in bytes,
// 0 for none; environment: "NAME=value" settings added for the program only.
WispmarkRun RunWispmark(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                        const std::string& threads = "", unsigned long addressSpaceLimit = 0,
                        const std::vector<std::string>& environment = {});

// The same in two steps, for a test that acts on the running program: the child's process id,
// and, once it has ended with `status` (from waitpid), what it left.
pid_t StartWispmark(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                    const std::string& threads = "", unsigned long addressSpaceLimit = 0,
                    const std::vector<std::string>& environment = {});
WispmarkRun CollectWispmark(const ScratchFolder& folder, int status);

// StartWispmark with a step of the child's own, run after its console and environment are set
// and just before the program starts: limits, closed descriptors, another console, another user.
pid_t StartWispmarkWith(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                        const std::string& threads, const std::function<void()>& inChild);

// Wispmark with its standard input the reading end of a pipe (or, with `socket`, of a stream
// socket, as a service manager or `nc` would give it) that this process feeds with `bytes`, in
// writes of `chunk` bytes, then closes. A reader that ends early is no failure.
WispmarkRun RunWispmarkOnPipe(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                              const std::string& threads, const std::string& bytes, size_t chunk = 65536,
                              bool socket = false);

// Wispmark reading the FIFO `fifoName` in the folder (made here), which a thread of this process
// opens and feeds with `bytes`, in writes of `chunk` bytes, then closes. The arguments name it.
WispmarkRun RunWispmarkOnFifo(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                              const std::string& threads, const std::string& bytes, size_t chunk = 65536,
                              const std::string& fifoName = "fifo");

// About `bytes` of text in lines "entry N needle ..." (one in three) and "entry N hay ...", of
// lengths drawn from `seed`, so that a cut lands anywhere; for the tests that stop a run midway.
void WriteNeedleText(const std::string& path, long bytes, uint64_t seed);

// The dump's lines without their "\r\n"; fails the test when a line lacks it.
std::vector<std::string> DumpLines(const std::string& dump);

std::string ReadWholeFile(const std::string& path);

// A regime's parameters before the file's name, for tests that run one search over many files.
struct SearchRegime {
  const char* Name;
  std::vector<std::string> Before;
};

// regime.Before, then the file's name and the buffer's kilobytes.
std::vector<std::string> Arguments(const SearchRegime& regime, const std::string& file, int kilobytes);

// The report's count line with the line feeds around it, or "(no count line)".
std::string ReportCountLine(const std::string& console);
