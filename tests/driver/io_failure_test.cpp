// Injected read, write and close failures, end to end: the fault-injection library fails the n-th
// call of one kind inside Wispmark. Every failure must end in its refusal with the system's reason,
// exit code 1 and no "Done.", and leave a dump that is a whole-line prefix of the clean run's dump.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/driver/wispmark_runner.h"

namespace {

// The LD_PRELOAD value: the library, behind libasan in the AddressSanitizer build.
#ifdef FAULT_INJECTION_PRELOAD
constexpr const char* kPreload = FAULT_INJECTION_PRELOAD;
#else
constexpr const char* kPreload = nullptr;  // ThreadSanitizer build: its runtime hides the library
#endif

constexpr const char* kTextName = "text.txt";
// 64 KB fills on about 4 MB: some 60 fills, so the dump is written in many pieces.
constexpr const char* kBufferSize = "64";

enum class Position { First, Middle, Last };
enum class Expect { ReadFailed, Shrunk, WriteFailed, Clean };

struct Case {
  const char* Kind;     // text-read, dump-write, dump-close
  Position At;          // which call of that kind, from a clean run's count
  bool AndLater;        // every later call fails too, as on a disk that stays full
  const char* Outcome;  // an errno name, or eof / short / partial
  Expect Expected;
  int Error;  // the errno whose text the refusal must end in
};

const Case kCases[] = {
    {"text-read", Position::First, false, "EIO", Expect::ReadFailed, EIO},
    {"text-read", Position::Middle, false, "EIO", Expect::ReadFailed, EIO},
    {"text-read", Position::Last, false, "EIO", Expect::ReadFailed, EIO},
    {"text-read", Position::Middle, false, "ENOMEM", Expect::ReadFailed, ENOMEM},
    {"text-read", Position::First, false, "eof", Expect::Shrunk, 0},
    {"text-read", Position::Middle, false, "eof", Expect::Shrunk, 0},
    {"text-read", Position::Last, false, "eof", Expect::Shrunk, 0},
    // An interrupted or short read is no failure: the reader asks again.
    {"text-read", Position::Middle, false, "EINTR", Expect::Clean, 0},
    {"text-read", Position::Middle, false, "short", Expect::Clean, 0},
    {"dump-write", Position::First, false, "ENOSPC", Expect::WriteFailed, ENOSPC},
    {"dump-write", Position::Middle, false, "ENOSPC", Expect::WriteFailed, ENOSPC},
    {"dump-write", Position::Last, false, "ENOSPC", Expect::WriteFailed, ENOSPC},
    {"dump-write", Position::Middle, true, "EIO", Expect::WriteFailed, EIO},
    // Half the bytes reach the file, then the disk is full: the dump must not end inside a line.
    {"dump-write", Position::Middle, false, "partial", Expect::WriteFailed, ENOSPC},
    {"dump-close", Position::First, false, "EIO", Expect::WriteFailed, EIO},
    {"dump-close", Position::First, false, "EDQUOT", Expect::WriteFailed, EDQUOT},
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.Kind << ":" << test.Outcome; }

const char* const kThreadCounts[] = {"1", "3", "16"};

std::string PositionName(Position at) {
  return at == Position::First ? "first" : at == Position::Middle ? "middle" : "last";
}

// About 4 MB of numbered lines; two in three hold the string, some carry NUL and high bytes.
std::string TextFile() {
  std::string text;
  for (int line = 0; text.size() < 4'000'000; ++line) {
    text += "record " + std::to_string(line);
    text += line % 3 == 0 ? " beta" : " alpha";
    if (line % 97 == 0) text += std::string("\0\x80\xff", 3);
    text += std::string(static_cast<size_t>(line % 41), 'x');
    text += line % 5 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// "kind N" lines the library writes at exit: how many calls of each kind the run made.
std::map<std::string, long> CallCounts(const std::string& log) {
  std::map<std::string, long> counts;
  static const std::regex kLine(R"(^(text-read|dump-write|dump-close) (\d+)$)");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::smatch match;
    const std::string line = log.substr(start, end - start);
    if (std::regex_match(line, match, kLine)) counts[match[1]] = std::stol(match[2]);
    start = end + 1;
  }
  return counts;
}

void ExpectWholeLinePrefix(const std::string& dump, const std::string& clean) {
  ASSERT_LE(dump.size(), clean.size()) << "the dump is longer than the clean run's";
  size_t same = 0;
  while (same < dump.size() && dump[same] == clean[same]) ++same;
  ASSERT_EQ(same, dump.size()) << "the dump departs from the clean run's at byte " << same << " of " << dump.size();
  if (!dump.empty()) {
    EXPECT_TRUE(dump.ends_with("\r\n")) << "the dump ends inside a line, at byte " << dump.size();
  }
}

// The reason at the end of a refusal, or "" when the console holds no such refusal.
std::string ReasonIn(const std::string& console, const std::regex& refusal) {
  std::smatch match;
  return std::regex_search(console, match, refusal) ? match[1].str() : "";
}

// The last part of a console, enough to see the refusal behind the progress lines.
std::string Tail(const std::string& console) {
  return console.size() <= 400 ? console : "..." + console.substr(console.size() - 400);
}

struct ObservedRun {
  WispmarkRun Run;
  std::string FaultLog;
};

// One text file for every case; per thread count, the clean run and its calls per kind.
class IoFailure : public ::testing::TestWithParam<std::tuple<Case, const char*>> {
 protected:
  static void SetUpTestSuite() {
    Folder = new ScratchFolder;
    Folder->Write(kTextName, TextFile());
  }
  static void TearDownTestSuite() {
    delete Folder;
    Folder = nullptr;
    CleanRuns.clear();
  }

  void SetUp() override {
    if (kPreload == nullptr) GTEST_SKIP() << "no fault-injection library in this build";
  }

  static ObservedRun Run(const std::string& threads, const std::string& fault) {
    const std::string log = Folder->Path() + ".faults";
    std::remove(log.c_str());
    ObservedRun outcome;
    outcome.Run = RunWispmark(*Folder, {"alpha", kTextName, kBufferSize}, threads, 0,
                              {std::string("LD_PRELOAD=") + kPreload, "WISPMARK_FAULT=" + fault,
                               std::string("WISPMARK_FAULT_TEXT=") + kTextName, "WISPMARK_FAULT_LOG=" + log});
    outcome.FaultLog = ReadWholeFile(log);
    std::remove(log.c_str());
    return outcome;
  }

  static const ObservedRun& CleanRun(const std::string& threads) {
    auto known = CleanRuns.find(threads);
    if (known == CleanRuns.end()) known = CleanRuns.emplace(threads, Run(threads, "")).first;
    return known->second;
  }

  static ScratchFolder* Folder;
  static std::map<std::string, ObservedRun> CleanRuns;
};

ScratchFolder* IoFailure::Folder = nullptr;
std::map<std::string, ObservedRun> IoFailure::CleanRuns;

TEST_P(IoFailure, EndsInItsRefusalAfterWholeLines) {
  const auto& [test, threads] = GetParam();
  const ObservedRun& clean = CleanRun(threads);
  ASSERT_EQ(clean.Run.ExitCode, 0) << Tail(clean.Run.Console);
  ASSERT_NE(clean.Run.Console.find("Wispmark: Done."), std::string::npos);
  ASSERT_EQ(clean.Run.Dump, CleanRun("1").Run.Dump) << "the clean dump differs from the one-thread run's";
  const std::map<std::string, long> counts = CallCounts(clean.FaultLog);
  ASSERT_GT(counts.count(test.Kind), 0u) << "the library wrote no counts: " << clean.FaultLog;
  const long total = counts.at(test.Kind);
  // Enough calls that first, middle and last are three different ones.
  ASSERT_GE(total, std::string(test.Kind) == "dump-close" ? 1 : 3);

  const long call = test.At == Position::First ? 1 : test.At == Position::Middle ? (total + 1) / 2 : total;
  const std::string fault =
      std::string(test.Kind) + ":" + std::to_string(call) + (test.AndLater ? "+" : "") + ":" + test.Outcome;
  SCOPED_TRACE("WISPMARK_FAULT=" + fault + " (the " + PositionName(test.At) + " of " + std::to_string(total) +
               " calls), OMP_NUM_THREADS=" + threads);
  const ObservedRun faulty = Run(threads, fault);
  const WispmarkRun& run = faulty.Run;
  ASSERT_NE(faulty.FaultLog.find("fired " + std::string(test.Kind)), std::string::npos)
      << "the fault was never met: " << faulty.FaultLog;

  if (test.Expected == Expect::Clean) {
    EXPECT_EQ(run.ExitCode, 0) << Tail(run.Console);
    EXPECT_NE(run.Console.find("Wispmark: Done."), std::string::npos) << Tail(run.Console);
    EXPECT_TRUE(run.Dump == clean.Run.Dump) << "the dump differs from the clean run's";
    return;
  }
  EXPECT_EQ(run.ExitCode, 1) << Tail(run.Console);
  EXPECT_EQ(run.Console.find("Wispmark: Done."), std::string::npos) << Tail(run.Console);
  switch (test.Expected) {
    case Expect::ReadFailed: {
      static const std::regex kRefusal(R"(\nWispmark: Reading text\.txt file failed \(([^)\n]*)\)\.\n)");
      EXPECT_EQ(ReasonIn(run.Console, kRefusal), std::strerror(test.Error)) << Tail(run.Console);
      break;
    }
    case Expect::Shrunk:
      EXPECT_NE(run.Console.find("\nWispmark: Reading text.txt file delivered fewer bytes than its size "
                                 "promised (changed or unreadable).\n"),
                std::string::npos)
          << Tail(run.Console);
      break;
    case Expect::WriteFailed: {
      static const std::regex kRefusal(R"(\nWispmark: Can't write Wispmark\.txt file \(([^)\n]*)\)\.\n)");
      EXPECT_EQ(ReasonIn(run.Console, kRefusal), std::strerror(test.Error)) << Tail(run.Console);
      break;
    }
    case Expect::Clean:
      break;
  }
  ExpectWholeLinePrefix(run.Dump, clean.Run.Dump);
}

std::string CaseName(const ::testing::TestParamInfo<IoFailure::ParamType>& info) {
  const auto& [test, threads] = info.param;
  std::string name = std::string(test.Kind) + "_" + PositionName(test.At) + (test.AndLater ? "_and_later" : "") + "_" +
                     test.Outcome + "_threads" + threads;
  for (char& letter : name)
    if (letter == '-') letter = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, IoFailure,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kThreadCounts)), CaseName);

}  // namespace
