/*
 * Forks a child with its standard streams on pipes and serves them from one poll loop, so a full
 * pipe on one does not stall the others. The loop ends when both outputs do. Only then is the
 * child reaped and its status decoded.
 */
#include "tests/wispgrep/program_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

ProgramRun RunProgram(const std::vector<std::string>& arguments, const std::string& input,
                      const std::vector<std::string>& environment) {
  std::signal(SIGPIPE, SIG_IGN);  // a program that stops reading its input must not end the test
  int in[2], out[2], err[2];
  // Without close-on-exec the child would keep its own copy of in[1] and never see its input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
    // Ignored signals stay ignored across exec.
    std::signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ProgramRun run;
  size_t fed = 0;
  int feed = in[1];
  if (input.empty()) {
    close(feed);
    feed = -1;
  } else {
    // A blocking write larger than the room in the pipe would keep the loop from draining the
    // outputs.
    fcntl(feed, F_SETFL, O_NONBLOCK);
  }
  for (bool outOpen = true, errOpen = true; outOpen || errOpen;) {
    pollfd wanted[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {feed, POLLOUT, 0}};
    // poll skips a negative descriptor and leaves its revents 0.
    if (!outOpen) wanted[0].fd = -1;
    if (!errOpen) wanted[1].fd = -1;
    if (poll(wanted, 3, -1) < 0) continue;
    char buffer[65536];
    for (int k = 0; k < 2; ++k) {
      if (wanted[k].revents == 0) continue;
      const ssize_t got = read(wanted[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        (k == 0 ? run.Out : run.Err).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(wanted[k].fd);
        (k == 0 ? outOpen : errOpen) = false;
      }
    }
    if (feed >= 0 && wanted[2].revents != 0) {
      const ssize_t put = write(feed, input.data() + fed, std::min<size_t>(input.size() - fed, 65536));
      if (put > 0) fed += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
        close(feed);
        feed = -1;
      }
    }
  }
  // Both outputs can end with input left over; a program still reading would otherwise keep
  // waitpid waiting.
  if (feed >= 0) close(feed);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal 9 gives 137.
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}
