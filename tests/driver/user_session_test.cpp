// What a shell, a terminal and a second run do to a search. Each case runs Wispmark as a user's
// shell would (a closed console, closed descriptors, limits, a second search in the folder, a
// FIFO for the dump, a team that cannot start) and checks the exit status, the message and the
// dump against the clean run: the whole dump where the run must finish, whole lines of it where
// the run must stop, the old dump where it must be refused before touching anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/clean_run_suite.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/support/sanitizers.h"

namespace {

constexpr const char* kTextName = "text.txt";
// Small odd fills: hundreds of fills and progress lines, bare dump lines.
constexpr const char* kBufferSize = "63";
const std::vector<std::string> kSearch = {"needle", kTextName, kBufferSize};
const std::string kOldDump = "an earlier dump\r\n";

std::string ReadStart(const std::string& path, size_t length) {
  std::string start(length, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(start.data(), static_cast<std::streamsize>(length));
  start.resize(static_cast<size_t>(in.gcount()));
  return start;
}

WispmarkRun Wait(const ScratchFolder& folder, pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return CollectWispmark(folder, status);
}

void SetLimit(int resource, rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  setrlimit(resource, &limit);
}

// The console a pipe whose reader leaves after the first line, as `| head -n 1` does.
WispmarkRun ConsoleClosedAfterFirstLine(const ScratchFolder& folder) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  const pid_t child = StartWispmarkWith(folder, kSearch, "3", [&] {
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
  });
  close(ends[1]);
  for (char byte = 0; byte != '\n' && read(ends[0], &byte, 1) == 1;) {
  }
  close(ends[0]);
  return Wait(folder, child);
}

// With the console on a pipe, which no file-size limit binds, read by the test as it comes.
WispmarkRun RunWithPipedConsole(const ScratchFolder& folder, const char* threads,
                                const std::function<void()>& inChild) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  const pid_t child = StartWispmarkWith(folder, kSearch, threads, [&] {
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    inChild();
  });
  close(ends[1]);
  std::string console;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) console.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  WispmarkRun run = Wait(folder, child);
  run.Console = console;
  return run;
}

// A run whose console is a pipe of one page that the test does not read: it blocks on its
// progress lines well before its end (a few hundred fills, some 30 bytes each), holding the
// dump, until Drain reads its console.
struct HeldRun {
  pid_t Child;
  int Console;  // the pipe's read end
};

HeldRun StartHeldOnItsConsole(const ScratchFolder& folder, const std::function<void()>& inChild) {
  int ends[2];
  if (pipe(ends) != 0) return {-1, -1};
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  const pid_t child = StartWispmarkWith(folder, kSearch, "1", [&] {
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    if (inChild) inChild();
  });
  close(ends[1]);
  // Its own dump, no longer the old one, holds lines: it is past its set-up and holds the lock.
  while (ReadStart(folder.File("Wispmark.txt"), 6) != "entry ")
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return {child, ends[0]};
}

WispmarkRun Drain(const ScratchFolder& folder, const HeldRun& held) {
  std::string console;
  char buffer[4096];
  for (ssize_t got; (got = read(held.Console, buffer, sizeof buffer)) > 0;)
    console.append(buffer, static_cast<size_t>(got));
  close(held.Console);
  WispmarkRun run = Wait(folder, held.Child);
  run.Console = console;
  return run;
}

// A second search started while the first holds Wispmark.txt. Returns the second's console and
// exit code with the dump the first left; the first must finish, and nothing else may be left.
WispmarkRun SecondSearchInTheFolder(const ScratchFolder& folder) {
  const HeldRun first = StartHeldOnItsConsole(folder, nullptr);
  const std::string secondConsole = folder.Path() + ".second";
  const pid_t second = StartWispmarkWith(folder, kSearch, "3", [&] {
    const int console = open(secondConsole.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(console, 1);
    close(console);
  });
  int status = 0;
  waitpid(second, &status, 0);
  const WispmarkRun firstRun = Drain(folder, first);
  EXPECT_EQ(firstRun.ExitCode, 0) << firstRun.Console.substr(0, 600);
  EXPECT_NE(firstRun.Console.find("Wispmark: Done.\n"), std::string::npos);
  WispmarkRun run = firstRun;
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Console = ReadWholeFile(secondConsole);
  std::remove(secondConsole.c_str());
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    EXPECT_TRUE(entry.path().filename() == kTextName || entry.path().filename() == "Wispmark.txt")
        << "left behind: " << entry.path();
  return run;
}

// A hang-up under nohup (SIGHUP ignored by the caller) mid-run: the run goes on to its end.
WispmarkRun HangUpUnderNohup(const ScratchFolder& folder) {
  const HeldRun run = StartHeldOnItsConsole(folder, [] { std::signal(SIGHUP, SIG_IGN); });
  kill(run.Child, SIGHUP);
  return Drain(folder, run);
}

enum class Dump {
  Whole,   // the clean run's dump
  Prefix,  // whole lines of the clean run's dump, at least one
  Old,     // the old dump, untouched
  None,    // no regular Wispmark.txt
};

struct Case {
  const char* Name;
  std::function<void(const ScratchFolder&)> Prepare;
  std::function<WispmarkRun(const ScratchFolder&)> Run;
  int ExitCode;
  std::string Message;  // must be on the console; empty when there is no console to read
  Dump Expected;
  bool Limited = false;  // a limit of address space, processes or file size, which a sanitizer's runtime can't bear
  // Why the case cannot run here (printed, and the case skipped), or null.
  const char* (*Unavailable)() = nullptr;
};

void OldDump(const ScratchFolder& folder) { folder.Write("Wispmark.txt", kOldDump); }
void NoDump(const ScratchFolder& folder) { std::filesystem::remove(folder.File("Wispmark.txt")); }

std::function<WispmarkRun(const ScratchFolder&)> Plain(const char* threads, std::function<void()> inChild) {
  return [threads, inChild](const ScratchFolder& folder) {
    return Wait(folder, StartWispmarkWith(folder, kSearch, threads, inChild));
  };
}

// Whether every user may enter the folder and each one above it.
bool EveryoneMayEnter(std::filesystem::path folder) {
  for (folder = std::filesystem::absolute(folder);; folder = folder.parent_path()) {
    struct stat status;
    if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

// Where the test runs as root, the case of a process limit runs as another user, whom such limits
// bind; that user must reach the binary, and the build tree may lie where others cannot enter
// (root's home, any folder of mode 0700). So it runs a copy, made once in a fresh folder of the
// temporary folder that every user may enter; empty when that folder is closed to them.
struct CopiedBinary {
  std::string Folder, Binary;
  ~CopiedBinary() {
    if (!Folder.empty()) std::filesystem::remove_all(Folder);
  }
};

const std::string& CopyForAnotherUser() {
  static const CopiedBinary copy = [] {
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    if (!EveryoneMayEnter(temporary)) return CopiedBinary{};
    std::string pattern = (temporary / "wispmark-binary-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return CopiedBinary{};
    const std::filesystem::path binary = std::filesystem::path(pattern) / "Wispmark";
    std::error_code failed;
    std::filesystem::copy_file(WISPMARK_BINARY, binary, failed);
    chmod(pattern.c_str(), 0755);
    chmod(binary.c_str(), 0755);
    return CopiedBinary{pattern, failed ? std::string() : binary.string()};
  }();
  return copy.Binary;
}

const char* AnotherUserCannotRunIt() {
  if (geteuid() != 0) return nullptr;
  return CopyForAnotherUser().empty() ? "the temporary folder is closed to other users, who must run the copy"
                                      : nullptr;
}

// As another user, where root runs the test: the copy of the binary, with the case's arguments.
void RunTheCopyAsAnotherUser(const std::function<void()>& limit) {
  if (geteuid() != 0) return limit();
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
  limit();
  std::vector<std::string> arguments = kSearch;
  std::string program = CopyForAnotherUser();
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

const std::string kTeamRefused = "Wispmark: Can't start a team of 16 threads (Resource temporarily unavailable).\n";

std::vector<Case> Catalogue() {
  return {
      {"console closed after its first line", NoDump, ConsoleClosedAfterFirstLine, 0, "", Dump::Whole},
      {"standard input and output closed", OldDump,
       Plain("3",
             [] {
               close(0);
               close(1);
             }),
       0, "", Dump::Whole},
      {"descriptors 0 to 2 closed", OldDump,
       Plain("16",
             [] {
               close(0);
               close(1);
               close(2);
             }),
       0, "", Dump::Whole},
      {"console on a full device", OldDump,
       Plain("3",
             [] {
               const int full = open("/dev/full", O_WRONLY);
               dup2(full, 1);
               close(full);
             }),
       0, "", Dump::Whole},
      {"file-size limit of 1 MiB", OldDump,
       [](const ScratchFolder& folder) {
         return RunWithPipedConsole(folder, "3", [] { SetLimit(RLIMIT_FSIZE, 1 << 20); });
       },
       1, "\nWispmark: Can't write Wispmark.txt file (File too large).\n", Dump::Prefix, true},
      {"second search in the folder", OldDump, SecondSearchInTheFolder, 1,
       "Wispmark: Wispmark.txt is in use by another search.\n", Dump::Whole},
      {"second search in the folder, old dump of 64 MiB",
       [](const ScratchFolder& folder) {
         OldDump(folder);
         std::filesystem::resize_file(folder.File("Wispmark.txt"), 64 << 20);
       },
       SecondSearchInTheFolder, 1, "Wispmark: Wispmark.txt is in use by another search.\n", Dump::Whole},
      {"hang-up under nohup", OldDump, HangUpUnderNohup, 0, "Wispmark: Done.\n", Dump::Whole},
      {"FIFO named Wispmark.txt",
       [](const ScratchFolder& folder) {
         NoDump(folder);
         mkfifo(folder.File("Wispmark.txt").c_str(), 0600);
       },
       Plain("3", [] { alarm(20); }), 1,
       "Wispmark: Can't open Wispmark.txt file.\nWispmark: It is a FIFO, not a regular file.\n", Dump::None},
      {"FIFO named Wispmark.txt, with a reader",
       [](const ScratchFolder& folder) {
         NoDump(folder);
         mkfifo(folder.File("Wispmark.txt").c_str(), 0600);
       },
       [](const ScratchFolder& folder) {
         // Held open by the test until the run ends.
         const int reader = open(folder.File("Wispmark.txt").c_str(), O_RDONLY | O_NONBLOCK);
         WispmarkRun run = Wait(folder, StartWispmarkWith(folder, kSearch, "3", [] { alarm(20); }));
         close(reader);
         return run;
       },
       1, "Wispmark: Can't open Wispmark.txt file.\nWispmark: It is a FIFO, not a regular file.\n", Dump::None},
      {"address space too small for the team's stacks", OldDump, Plain("16", [] { SetLimit(RLIMIT_AS, 70'000'000); }),
       1, kTeamRefused, Dump::Old, true},
      {"too few processes for the team",
       [](const ScratchFolder& folder) {
         OldDump(folder);
         // Another user where the test runs as root, whom process limits do not bind.
         chmod(folder.Path().c_str(), 0777);
         chmod(folder.File(kTextName).c_str(), 0644);
         chmod(folder.File("Wispmark.txt").c_str(), 0666);
       },
       Plain("16", [] { RunTheCopyAsAnotherUser([] { SetLimit(RLIMIT_NPROC, 3); }); }), 1, kTeamRefused, Dump::Old,
       true, AnotherUserCannotRunIt},
      {"a team of 100000 threads", OldDump, Plain("100000", [] { SetLimit(RLIMIT_AS, 4ul << 30); }), 1,
       "Wispmark: Can't start a team of 100,000 threads (", Dump::Old, true},
  };
}

// The text and the clean run's dump, made once for every case.
struct SessionText {
  static constexpr const char* kName = kTextName;
  static constexpr long kBytes = 24'000'000;
  static constexpr uint64_t kSeed = 977;
  static std::vector<std::string> Arguments() { return kSearch; }
};

class UserSession : public CleanRunSuite<::testing::Test, SessionText> {};

TEST_F(UserSession, EachCaseEndsAsItShould) {
  ASSERT_EQ(CleanExitCode, 0);
  const std::string& clean = *CleanDump;
  ASSERT_GT(clean.size(), 4u << 20) << "the clean run dumped too little to stop in the middle";
  for (const Case& test : Catalogue()) {
    SCOPED_TRACE(test.Name);
    if (kSanitized && test.Limited) continue;
    if (const char* why = test.Unavailable ? test.Unavailable() : nullptr) {
      std::printf("skipped \"%s\": %s\n", test.Name, why);
      continue;
    }
    ScratchFolder folder;
    std::filesystem::create_hard_link(Folder->File(kTextName), folder.File(kTextName));
    test.Prepare(folder);
    const WispmarkRun run = test.Run(folder);
    EXPECT_EQ(run.ExitCode, test.ExitCode) << run.Console.substr(0, 2000);
    if (!test.Message.empty()) {
      EXPECT_NE(run.Console.find(test.Message), std::string::npos) << run.Console.substr(0, 4000);
    }
    switch (test.Expected) {
      case Dump::Whole:
        EXPECT_TRUE(run.Dump == clean) << "dump of " << run.Dump.size() << " bytes, clean " << clean.size();
        break;
      case Dump::Prefix:
        EXPECT_FALSE(run.Dump.empty());
        ExpectWholeLinesOf(run.Dump, clean);
        break;
      case Dump::Old:
        EXPECT_EQ(run.Dump, kOldDump);
        break;
      case Dump::None:
        EXPECT_EQ(run.Dump, "");
        break;
    }
  }
}

// A file-size limit anywhere: the dump is whole lines of the clean one, within the limit (the
// lines before the write that crossed it), and the run says why it stopped.
TEST_F(UserSession, FileSizeLimitStopsAfterWholeLines) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime dies of a file-size limit";
  ASSERT_EQ(CleanExitCode, 0);
  const std::string& clean = *CleanDump;
  for (const rlim_t limit : {rlim_t{1}, rlim_t{4095}, rlim_t{65536}, rlim_t{3'000'001}}) {
    SCOPED_TRACE(limit);
    ScratchFolder folder;
    std::filesystem::create_hard_link(Folder->File(kTextName), folder.File(kTextName));
    const WispmarkRun run = RunWithPipedConsole(folder, "16", [limit] { SetLimit(RLIMIT_FSIZE, limit); });
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Console.find("\nWispmark: Can't write Wispmark.txt file (File too large).\n"), std::string::npos)
        << run.Console.substr(run.Console.size() > 400 ? run.Console.size() - 400 : 0);
    ExpectWholeLinesOf(run.Dump, clean);
    EXPECT_LE(run.Dump.size(), limit);
  }
}

// `ulimit -t 2`: the program lowers its soft limit below the hard one, so that SIGXCPU comes while
// it can still stop after a whole line, and it ends by that signal (152) instead of being killed
// at the hard limit (137). A fuzzy search of a long string over lines of 80 to 120 letters costs
// about 4 s of processor time, well past the soft limit of 1 s.
TEST_F(UserSession, ProcessorTimeLimitStopsAfterWholeLines) {
  ScratchFolder folder;
  std::mt19937 random(31);
  std::string text;
  for (int line = 0; line < 250'000; ++line) {
    const int length = 80 + static_cast<int>(random() % 41);
    for (int k = 0; k < length; ++k) text += "abcde"[random() % 5];
    text += '\n';
  }
  folder.Write(kTextName, text);
  std::string pattern;
  for (int k = 0; k < 18; ++k) pattern += "abcdeab";
  const std::vector<std::string> search = {"70", pattern, kTextName, "64"};
  const WispmarkRun clean = RunWispmark(folder, search, "4");
  ASSERT_EQ(clean.ExitCode, 0) << clean.Console;
  ASSERT_FALSE(clean.Dump.empty());
  const WispmarkRun run = Wait(folder, StartWispmarkWith(folder, search, "4", [] {
                                 SetLimit(RLIMIT_CORE, 0);
                                 SetLimit(RLIMIT_CPU, 2);
                               }));
  EXPECT_EQ(run.ExitCode, 128 + SIGXCPU) << run.Console.substr(run.Console.size() > 400 ? run.Console.size() - 400 : 0);
  EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos);
  EXPECT_FALSE(run.Dump.empty());
  ExpectWholeLinesOf(run.Dump, clean.Dump);
}

// Address-space limits around what a team of 16 threads needs: each run either is refused before
// the dump is touched, or finishes with the whole dump; never anything between.
TEST_F(UserSession, AddressSpaceLimitsRefuseOrFinish) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs far more address space";
  ASSERT_EQ(CleanExitCode, 0);
  const std::string& clean = *CleanDump;
  for (unsigned long megabytes = 60; megabytes <= 200; megabytes += 10) {
    SCOPED_TRACE(megabytes);
    ScratchFolder folder;
    std::filesystem::create_hard_link(Folder->File(kTextName), folder.File(kTextName));
    OldDump(folder);
    const WispmarkRun run = RunWispmark(folder, kSearch, "16", megabytes * 1'000'000);
    if (run.ExitCode == 0) {
      EXPECT_TRUE(run.Dump == clean) << "dump of " << run.Dump.size() << " bytes, clean " << clean.size();
      continue;
    }
    EXPECT_EQ(run.ExitCode, 1) << run.Console;
    EXPECT_TRUE(run.Console.find(kTeamRefused) != std::string::npos ||
                run.Console.find("\nWispmark: Needed memory allocation denied!\n\n") != std::string::npos)
        << run.Console;
    EXPECT_EQ(run.Dump, kOldDump);
  }
}

}  // namespace
