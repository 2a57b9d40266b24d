// The progress line: with standard error on a terminal (a pseudo-terminal here) and the output
// elsewhere, a slow stream's search shows its bytes, rate and time, rewritten in place, and
// wipes the line at the end; the output itself is untouched by it. Without a terminal, nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/wispgrep/program_runs.h"

namespace {

const std::string kWispgrep = WISPGREP_BINARY;

struct TerminalRun {
  std::string Terminal;  // what reached standard error
  std::string Out;
  int ExitCode = -1;
};

// wispgrep -c with standard error on a pseudo-terminal, fed `lines` in `pieces` writes with a
// pause after each, so that the search lasts longer than the line takes to appear.
TerminalRun RunOnTerminal(const std::string& line, int lines, int pieces, std::chrono::milliseconds pause) {
  std::signal(SIGPIPE, SIG_IGN);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const std::string slaveName = ptsname(master);
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(slave, 2);
    execl(kWispgrep.c_str(), kWispgrep.c_str(), "-c", "10.0.0.1", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  TerminalRun run;
  std::thread feeder([&] {
    std::string piece;
    for (int k = 0; k < lines / pieces; ++k) piece += line;
    for (int k = 0; k < pieces; ++k) {
      if (write(in[1], piece.data(), piece.size()) < 0) break;
      std::this_thread::sleep_for(pause);
    }
    close(in[1]);
  });
  // Until the child has ended; a terminal whose last writer has gone reads as an error (EIO).
  for (;;) {
    pollfd wanted[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
    poll(wanted, 2, 100);
    char buffer[4096];
    if (wanted[0].revents & POLLIN) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) run.Terminal.append(buffer, static_cast<size_t>(got));
    }
    if (wanted[1].revents & POLLIN) {
      const ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got > 0) run.Out.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
  }
  feeder.join();
  // What is left in either after the end.
  fcntl(master, F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
    run.Terminal.append(buffer, static_cast<size_t>(got));
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) run.Out.append(buffer, static_cast<size_t>(got));
  close(master);
  close(out[0]);
  return run;
}

TEST(ProgressLine, ASlowStreamShowsItsProgressOnTheTerminalAndWipesIt) {
  // 6 MiB in 12 writes a tenth of a second apart: the search lasts over a second.
  const std::string line = "entry 10.0.0.1 with some more bytes to make a line of sixty-four.\n";
  const int lines = 96000;
  const TerminalRun run = RunOnTerminal(line, lines, 12, std::chrono::milliseconds(100));
  EXPECT_EQ(run.ExitCode, 0) << run.Terminal;
  EXPECT_EQ(run.Out, std::to_string(lines) + "\n");
  const std::string head = "\rwispgrep: (standard input): ";
  ASSERT_NE(run.Terminal.find(head), std::string::npos) << run.Terminal;
  const std::string first = run.Terminal.substr(run.Terminal.find(head) + head.size());
  EXPECT_NE(first.find(" MB, "), std::string::npos) << first;
  EXPECT_NE(first.find(" MB/s, "), std::string::npos) << first;
  EXPECT_NE(first.find(" s\033[K"), std::string::npos) << first;
  EXPECT_EQ(run.Terminal.substr(run.Terminal.size() - 4), "\r\033[K") << "the line is not wiped at the end";
  EXPECT_EQ(run.Terminal.find('\n'), std::string::npos) << "the progress line is not rewritten in place";
}

TEST(ProgressLine, NothingWithoutATerminal) {
  std::string text;
  for (int k = 0; k < 200000; ++k) text += "entry 10.0.0.1\n";
  // As slow as above, with standard error a pipe.
  const ProgramRun search = RunProgram({"sh", "-c", "(sleep 1; cat) | " + kWispgrep + " -c 10.0.0.1"}, text);
  EXPECT_EQ(search.ExitCode, 0);
  EXPECT_EQ(search.Out, "200000\n");
  EXPECT_EQ(search.Err, "");
}

}  // namespace
