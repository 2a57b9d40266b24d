// Ctrl-C, kill, a closed terminal (SIGHUP), a quit and a processor-time limit (SIGXCPU) in the
// middle of a long search: Wispmark must end its dump after a whole line, keep the lines written
// so far, and then die by that signal (the shell's 130, 143, 129, 131 and 152).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/driver/clean_run_suite.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/support/sanitizers.h"

namespace {

constexpr const char* kTextName = "big.txt";
// Small odd fills: thousands of them, and bare dump lines as long as their source lines.
constexpr const char* kBufferSize = "63";
constexpr size_t kLongestLine = 160;

off_t SizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

struct SignalledRun {
  int ExitCode = -1;  // 128 + signal when it died by one
  bool ExitedBeforeSignal = false;
  off_t DumpSizeAtSignal = 0;
  std::string Console;
  std::string Dump;
};

// Starts Wispmark, waits until its dump holds at least `dumpBytes` bytes, sends `signal`.
SignalledRun RunAndSignal(const ScratchFolder& folder, const std::string& threads, off_t dumpBytes, int signal) {
  const std::string dumpPath = folder.File("Wispmark.txt");
  std::remove(dumpPath.c_str());
  const pid_t child = StartWispmark(folder, {"needle", kTextName, kBufferSize}, threads);
  SignalledRun run;
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) {
      run.ExitedBeforeSignal = true;
      break;
    }
    const off_t size = SizeOf(dumpPath);
    if (size >= dumpBytes && size > 0) {
      run.DumpSizeAtSignal = size;
      kill(child, signal);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const WispmarkRun ended = CollectWispmark(folder, status);
  run.ExitCode = ended.ExitCode;
  run.Console = ended.Console;
  run.Dump = ended.Dump;
  return run;
}

// A 200 MB file of needle lines and its clean run, made once for every case.
struct BigText {
  static constexpr const char* kName = kTextName;
  static constexpr long kBytes = 200'000'000;
  static constexpr uint64_t kSeed = 12345;
  static std::vector<std::string> Arguments() { return {"needle", kTextName, kBufferSize}; }
};

class SignalStop : public CleanRunSuite<::testing::TestWithParam<std::tuple<int, double, const char*>>, BigText> {
 protected:
  static void SetUpTestSuite() {
    // SIGQUIT and SIGXCPU end a process with a core file by default: none in the folders.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    CleanRunSuite::SetUpTestSuite();
  }
};

TEST_P(SignalStop, DumpEndsAfterAWholeLineAndTheProgramDiesByTheSignal) {
  const auto& [signal, share, threads] = GetParam();
  ASSERT_EQ(CleanExitCode, 0);
  const std::string& clean = *CleanDump;
  ASSERT_GT(clean.size(), 10'000'000u) << "the clean run dumped too little to stop in the middle";

  // A negative share: a point drawn at random, from 2 % to 98 % of the clean dump.
  double point = share;
  if (share < 0) {
    const unsigned seed = std::random_device{}();
    std::mt19937 generator(seed);
    point = std::uniform_real_distribution<double>(0.02, 0.98)(generator);
    std::printf("random point %.4f (seed %u)\n", point, seed);
  }
  const off_t waitFor = static_cast<off_t>(static_cast<double>(clean.size()) * point);
  // A loaded machine can leave the watcher unscheduled until a run near its end has finished: such
  // a run tells nothing of the signal, so it is run again, a few times at most.
  SignalledRun run = RunAndSignal(*Folder, threads, waitFor, signal);
  for (int again = 0; again < 3 && run.ExitedBeforeSignal && run.ExitCode == 0; ++again)
    run = RunAndSignal(*Folder, threads, waitFor, signal);
  ASSERT_FALSE(run.ExitedBeforeSignal) << "the run ended before the signal; exit code " << run.ExitCode;
  EXPECT_EQ(run.ExitCode, 128 + signal);
  EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos);

  ExpectWholeLinesOf(run.Dump, clean);
  if (HasFatalFailure()) return;
  // The lines already in the file stay there: at most a cut line may go.
  EXPECT_GE(static_cast<off_t>(run.Dump.size() + kLongestLine), run.DumpSizeAtSignal)
      << "the dump lost lines it held when the signal came";
}

std::string CaseName(const ::testing::TestParamInfo<SignalStop::ParamType>& info) {
  const auto& [signal, share, threads] = info.param;
  const char* name = signal == SIGINT    ? "SIGINT"
                     : signal == SIGTERM ? "SIGTERM"
                     : signal == SIGHUP  ? "SIGHUP"
                     : signal == SIGQUIT ? "SIGQUIT"
                                         : "SIGXCPU";
  return std::string(name) +
         (share == 0  ? "_at_first_dump_bytes"
          : share < 0 ? "_at_a_random_point"
                      : "_midway") +
         "_threads" + threads;
}

// share: how much of the clean dump must be in the file before the signal is sent (0: any byte;
// negative: a random share).
INSTANTIATE_TEST_SUITE_P(Table, SignalStop,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU),
                                            ::testing::Values(0.0, 0.5, -1.0), ::testing::Values("1", "16")),
                         CaseName);

// A signal while no dump line is due: a FIFO fed for ever with lines that never match, or held
// open and never fed (the read waits for bytes when the signal comes), so that the run can end
// only by the signal, which it must see though nothing is written.
TEST(SignalWithNoMatchDue, TheRunDiesByTheSignalWithAnEmptyDump) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const bool silent : {false, true}) {
    // ThreadSanitizer holds back a signal that reaches a thread until that thread next enters a
    // function it intercepts, and a team thread asleep on a futex enters none: under it a silent
    // feed never lets the handler run (a flaw of the tool, not of the program, which a real kernel
    // runs at once on whichever thread it picks).
    if (silent && kUnderThreadSanitizer) continue;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      for (const char* threads : {"1", "16"}) {
        SCOPED_TRACE(std::string(silent ? "silent" : "endless") + " feed, signal " + std::to_string(signal) +
                     ", threads " + threads);
        ScratchFolder folder;
        const std::string fifo = folder.File("feed.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const pid_t child = StartWispmark(folder, {"zqxjw", "feed.fifo", kBufferSize}, threads);
        // Opening for writing waits for the child's open for reading.
        const int feed = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        std::string lines;
        for (int i = 0; i < 20'000; ++i) lines += "plain hay line " + std::to_string(i) + "\n";
        std::atomic<long> fed{0};
        std::thread feeder([&] {
          while (!silent) {
            const ssize_t wrote = write(feed, lines.data(), lines.size());
            if (wrote <= 0) return;  // the reader is gone
            fed.fetch_add(wrote, std::memory_order_relaxed);
          }
        });
        // Well past the first fills, so that the signal comes while the fills stream on; or,
        // silent, long enough for the run to wait in its first read.
        if (silent) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (!silent && fed.load(std::memory_order_relaxed) < 20'000'000)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(child, signal);
        int status = 0;
        bool ended = false;
        for (int waited = 0; waited < 30'000 && !ended; waited += 5) {
          ended = waitpid(child, &status, WNOHANG) == child;
          if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
          kill(child, SIGKILL);
          waitpid(child, &status, 0);
        }
        close(feed);
        feeder.join();
        ASSERT_TRUE(ended) << "the run went on for 30 s after the signal";
        const WispmarkRun run = CollectWispmark(folder, status);
        EXPECT_EQ(run.ExitCode, 128 + signal);
        EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos);
        EXPECT_EQ(run.Dump, "");
      }
    }
  }
}

}  // namespace
