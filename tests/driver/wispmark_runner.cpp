/*
 * Launches a program in a scratch folder by fork and exec, then turns its wait status, console
 * file and dump into one result for a test. The launchers all go through StartChild, and the
 * blocking runners pass the status from waitpid to CollectWispmark. The pipe and FIFO runners also
 * feed input while the child runs. The console file is named after the folder, so a run must be
 * collected before the next one starts in the same folder.
 */
#include "tests/driver/wispmark_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

ScratchFolder::ScratchFolder() {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string that ends in
  // them.
  std::string pattern = (std::filesystem::temp_directory_path() / "wispmark-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  Root = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Deleting entries needs write permission on the folder, which a test may have taken away. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(Root, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(Root, ignored);
}

void ScratchFolder::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(File(name), std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadWholeFile(const std::string& path) {
  std::error_code error;
  // A missing file and an empty one both give "". Opening a FIFO here could block, so anything but
  // a regular file is turned away first.
  if (!std::filesystem::is_regular_file(path, error)) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Beside the folder, not in it: a test may make the folder read-only.
static std::string ConsolePath(const ScratchFolder& folder) { return folder.Path() + ".console"; }

static pid_t StartChild(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                        const std::string& threads, unsigned long addressSpaceLimit,
                        const std::vector<std::string>& environment, const std::function<void()>& inChild) {
  const std::string consolePath = ConsolePath(folder);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.Path().c_str()) != 0) _exit(127);
    const int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Only standard output goes to the console file; standard error stays the parent's unless
    // inChild redirects it.
    dup2(console, 1);
    close(console);
    if (threads.empty())
      unsetenv("OMP_NUM_THREADS");
    else
      setenv("OMP_NUM_THREADS", threads.c_str(), 1);
    for (const std::string& setting : environment) {
      const size_t equals = setting.find('=');
      // Splits at the first '=', so "A=b=c" sets A to "b=c"; a setting without '=' becomes a name
      // with an empty value.
      setenv(setting.substr(0, equals).c_str(), equals == std::string::npos ? "" : setting.c_str() + equals + 1, 1);
    }
    if (addressSpaceLimit != 0) {
      const rlimit limit{addressSpaceLimit, addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    // Runs after the address space limit is set, so the step itself works under that limit.
    if (inChild) inChild();
    std::vector<char*> argv;
    std::string program = WISPMARK_BINARY;
    argv.push_back(program.data());
    // execv takes non-const pointers. They point into these copies, which must not change or go
    // away before the call.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that fork
    // copied from the test process.
    _exit(127);
  }
  return child;
}

pid_t StartWispmark(const ScratchFolder& folder, const std::vector<std::string>& arguments, const std::string& threads,
                    unsigned long addressSpaceLimit, const std::vector<std::string>& environment) {
  return StartChild(folder, arguments, threads, addressSpaceLimit, environment, nullptr);
}

pid_t StartWispmarkWith(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                        const std::string& threads, const std::function<void()>& inChild) {
  return StartChild(folder, arguments, threads, 0, {}, inChild);
}

WispmarkRun CollectWispmark(const ScratchFolder& folder, int status) {
  WispmarkRun run;
  // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Console = ReadWholeFile(ConsolePath(folder));
  std::filesystem::remove(ConsolePath(folder));
  run.Dump = ReadWholeFile(folder.File("Wispmark.txt"));
  return run;
}

WispmarkRun RunWispmark(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                        const std::string& threads, unsigned long addressSpaceLimit,
                        const std::vector<std::string>& environment) {
  const pid_t child = StartWispmark(folder, arguments, threads, addressSpaceLimit, environment);
  int status = 0;
  waitpid(child, &status, 0);
  return CollectWispmark(folder, status);
}

std::vector<std::string> DumpLines(const std::string& dump) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\r\n\r\n" moves start from 0 to 3 to 5 and yields "a" and ""; an empty dump yields no lines.
  while (start < dump.size()) {
    const size_t end = dump.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "dump ends without \\r\\n: " << dump.substr(start, 80);
      break;
    }
    lines.push_back(dump.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Writes `bytes` into the descriptor in writes of `chunk` bytes, then closes it; a reader that
// ends early ends the writes.
static void Feed(int file, const std::string& bytes, size_t chunk) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t written = write(file, bytes.data() + at, std::min(chunk, bytes.size() - at));
    if (written <= 0) break;
    at += static_cast<size_t>(written);
  }
  close(file);
}

WispmarkRun RunWispmarkOnPipe(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                              const std::string& threads, const std::string& bytes, size_t chunk, bool socket) {
  // The setting covers the whole process and outlasts this call; an ignored signal also stays
  // ignored across exec, so the child inherits it.
  std::signal(SIGPIPE, SIG_IGN);  // a run that stops early closes the pipe
  int ends[2];
  // Close-on-exec: Wispmark must not hold the writing end, or its input would never end.
  const int made = socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC);
  if (made != 0) {
    ADD_FAILURE() << "pipe or socket";
    return {};
  }
  // dup2 leaves close-on-exec off on descriptor 0, so standard input survives exec while both
  // original ends close.
  const pid_t child = StartWispmarkWith(folder, arguments, threads, [&] { dup2(ends[0], 0); });
  // With this copy still open, a child that ended early would not break the pipe, and Feed could
  // block forever once it filled.
  close(ends[0]);
  Feed(ends[1], bytes, chunk);
  int status = 0;
  waitpid(child, &status, 0);
  return CollectWispmark(folder, status);
}

WispmarkRun RunWispmarkOnFifo(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                              const std::string& threads, const std::string& bytes, size_t chunk,
                              const std::string& fifoName) {
  std::signal(SIGPIPE, SIG_IGN);  // a run that stops early closes the FIFO
  const std::string path = folder.File(fifoName);
  // A FIFO left by an earlier run would make mkfifo fail.
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
  // Opening a FIFO for writing blocks until a reader opens it, hence the thread. The program must
  // open the FIFO, or the join below never returns.
  std::thread writer([&] { Feed(open(path.c_str(), O_WRONLY | O_CLOEXEC), bytes, chunk); });
  const WispmarkRun run = RunWispmark(folder, arguments, threads);
  writer.join();
  return run;
}

void WriteNeedleText(const std::string& path, long bytes, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block;
  uint64_t state = seed;
  for (long line = 0, written = 0; written < bytes; ++line) {
    // Unsigned overflow wraps, so the same seed gives the same text on each run.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    block += "entry " + std::to_string(line) + (line % 3 == 0 ? " needle " : " hay ");
    block += std::string(static_cast<size_t>((state >> 33) % 120), static_cast<char>('a' + line % 26));
    block += '\n';
    // Only flushed blocks count towards the target, so the file overshoots it: asking for 1 byte
    // gives just over 1 MiB.
    if (block.size() > (1 << 20)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += static_cast<long>(block.size());
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

std::vector<std::string> Arguments(const SearchRegime& regime, const std::string& file, int kilobytes) {
  std::vector<std::string> arguments = regime.Before;
  arguments.push_back(file);
  arguments.push_back(std::to_string(kilobytes));
  return arguments;
}

std::string ReportCountLine(const std::string& console) {
  // Both line feeds are part of the match, so a count line cut off before its end isn't accepted.
  static const std::regex count("\nWispmark: (Dumped|Total/Checked/Dumped) xgrams: [0-9,/]+\n");
  std::smatch match;
  return std::regex_search(console, match, count) ? match[0].str() : "(no count line)";
}
