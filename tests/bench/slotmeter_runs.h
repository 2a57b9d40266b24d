// Slotmeter started as a user starts it, for the end-to-end tests: its banner as expected, and
// a run with an address-space limit and a thread count, read until it ends or has said enough.
#pragma once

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
  std::string output;
  bool exited = false;
  int status = -1;
};

struct SlotmeterStart {
  rlim_t addressSpaceLimit = 0;  // 0: none
  int threads = 0;               // OMP_NUM_THREADS; 0: as inherited
  // Asked after every read; true stops the reading and kills the program.
  std::function<bool(const std::string&)> enough = [](const std::string&) { return false; };
};

// Runs `program` and collects its output until it ends or `enough` says so. Gives up after two
// minutes of silence.
inline SlotmeterRun RunSlotmeter(const char* program, const SlotmeterStart& start) {
  int pipeEnds[2];
  EXPECT_EQ(pipe(pipeEnds), 0);
  const std::string threads = std::to_string(start.threads);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    if (start.addressSpaceLimit != 0) {
      const rlimit limit{start.addressSpaceLimit, start.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (start.threads != 0) setenv("OMP_NUM_THREADS", threads.c_str(), 1);
    execl(program, program, "ignored", "arguments", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[1]);
  SlotmeterRun run;
  char buffer[4096];
  for (;;) {
    pollfd ready{pipeEnds[0], POLLIN, 0};
    if (poll(&ready, 1, 120000) <= 0) break;
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
    if (start.enough(run.output)) break;
  }
  close(pipeEnds[0]);
  kill(child, SIGKILL);  // no effect if it has already ended
  int status = 0;
  waitpid(child, &status, 0);
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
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
