// Slotmeter started as a user starts it, for the end-to-end tests: its banner as expected, and
// a run with an address-space limit, a thread count and a console, read until it ends or has
// said enough.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

inline const std::string kSlotmeterBanner =
    "Purpose: to compare FNV1A_Merganser and CRC32 by giving the highest number of collisions i.e. the deepest "
    "nest/layer, the-lesser-the-better.\n"
    "Keys are all BINARY strings from 0..18446744073709551615, i.e. all 64bit values at some step, look the sample "
    "below.\n"
    "1111111111111111111111111111111111111111111111111111111111111111\n"
    "=\n"
    "18446744073709551615\n"
    "                  18,446,744,073,709,551,616 = 2^64\n"
    "                                       thousand\n"
    "                                   million\n"
    "                               billion\n"
    "                           trillion\n"
    "                        quadrillion\n"
    "                    quintillion\n"
    "Note1: On T7500 2200MHz the full cycle took 240h with step 111,111,111:\n"
    "       for (QUADR = 0; QUADR <= ((unsigned long long)1<<32)*((unsigned long long)1<<32)-1; "
    "QUADR=QUADR+3111111111) {...}\n"
    "Note2: The keys look like (at step 3,111,111,111) these:\n"
    "0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000\n"
    "0000,0000,0000,0000,0000,0000,0000,0000,1011,1001,0110,1111,1100,1001,1100,0111 i.e. 3111111111\n"
    "0000,0000,0000,0000,0000,0000,0000,0001,0111,0010,1101,1111,1001,0011,1000,1110 i.e. 6222222222\n"
    "0000,0000,0000,0000,0000,0000,0000,0010,0010,1100,0100,1111,0101,1101,0101,0101\n"
    "0000,0000,0000,0000,0000,0000,0000,0010,1110,0101,1011,1111,0010,0111,0001,1100\n"
    "0000,0000,0000,0000,0000,0000,0000,0011,1001,1111,0010,1110,1111,0000,1110,0011\n"
    "0000,0000,0000,0000,0000,0000,0000,0100,0101,1000,1001,1110,1011,1010,1010,1010\n"
    "...\n"
    "Polynomials used:\n"
    "CRC32C2_8slice: 0x8F6E37A0 \n"
    "HashSizeInBits = 26\n"
    "ReportAtEvery = 67,108,863\n";

inline const std::string kSlotmeterAllocation = "Allocating HASH memory 256MB ... ";
inline const std::string kSlotmeterHashingLine =
    "Hashing all the BINARY 2^64 UNIQUE derivatives at step 111,111,111 ...\n";

struct SlotmeterRun {
  std::string Output;
  std::string Errors;  // standard error
  bool Exited = false;
  int Status = -1;
};

// Where the program's standard output goes: a pipe that the test reads, /dev/full, or nowhere
// (descriptor 1 closed).
enum class SlotmeterConsole { Pipe, Full, Closed };

struct SlotmeterStart {
  rlim_t AddressSpaceLimit = 0;  // 0: none
  int Threads = 0;               // OMP_NUM_THREADS; 0: as inherited
  SlotmeterConsole Console = SlotmeterConsole::Pipe;
  // Asked after every read of the output; true stops the reading and kills the program.
  std::function<bool(const std::string&)> Enough = [](const std::string&) { return false; };
};

// Runs `program` and collects its output and its errors until it ends or `Enough` says so.
// Gives up, and kills it, after two minutes of silence.
inline SlotmeterRun RunSlotmeter(const char* program, const SlotmeterStart& start) {
  int outputEnds[2], errorEnds[2];
  EXPECT_EQ(pipe(outputEnds), 0);
  EXPECT_EQ(pipe(errorEnds), 0);
  const std::string threads = std::to_string(start.Threads);
  const pid_t child = fork();
  if (child == 0) {
    if (start.Console == SlotmeterConsole::Pipe) dup2(outputEnds[1], STDOUT_FILENO);
    if (start.Console == SlotmeterConsole::Full) {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, STDOUT_FILENO);
      close(full);
    }
    if (start.Console == SlotmeterConsole::Closed) close(STDOUT_FILENO);
    dup2(errorEnds[1], STDERR_FILENO);
    for (const int end : {outputEnds[0], outputEnds[1], errorEnds[0], errorEnds[1]}) close(end);
    if (start.AddressSpaceLimit != 0) {
      const rlimit limit{start.AddressSpaceLimit, start.AddressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (start.Threads != 0) setenv("OMP_NUM_THREADS", threads.c_str(), 1);
    execl(program, program, "ignored", "arguments", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(outputEnds[1]);
  close(errorEnds[1]);
  SlotmeterRun run;
  char buffer[4096];
  pollfd ends[2] = {{outputEnds[0], POLLIN, 0}, {errorEnds[0], POLLIN, 0}};
  std::string* into[2] = {&run.Output, &run.Errors};
  bool enough = false;
  while (!enough && (ends[0].fd >= 0 || ends[1].fd >= 0)) {
    if (poll(ends, 2, 120000) <= 0) break;
    for (int e = 0; e < 2; ++e) {
      if (ends[e].fd < 0 || ends[e].revents == 0) continue;
      const ssize_t got = read(ends[e].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(ends[e].fd);
        ends[e].fd = -1;  // poll skips it from now on
        continue;
      }
      into[e]->append(buffer, static_cast<size_t>(got));
      if (e == 0 && start.Enough(run.Output)) enough = true;
    }
  }
  for (const pollfd& end : ends)
    if (end.fd >= 0) close(end.fd);
  kill(child, SIGKILL);  // no effect if it has already ended
  int status = 0;
  waitpid(child, &status, 0);
  run.Exited = WIFEXITED(status);
  run.Status = run.Exited ? WEXITSTATUS(status) : -1;
  return run;
}

// The output up to the end of its `reports`-th whole report (each ends with the CRC's line), or
// empty if it holds fewer.
inline std::string FirstReports(const std::string& output, int reports) {
  size_t at = 0;
  for (int report = 0; report < reports; ++report) {
    at = output.find("\nCRC32C2_8slice        : ", at);
    if (at == std::string::npos) return "";
    at = output.find('\n', at + 1);
    if (at == std::string::npos) return "";
  }
  return output.substr(0, at + 1);
}
