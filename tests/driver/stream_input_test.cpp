// A textual file that is a stream (a pipe or a socket on standard input, a FIFO) is searched as the same
// bytes in a regular file are: the same dump, counts and progress lines over every regime, both
// dump forms, tiny and larger fills and 1 to 17 threads; a pipe fed one byte at a time and a
// writer that closes early; a line too long for its fill keeps the matches before it; standard
// input keeps the flags its owner gave it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/modelled_run.h"
#include "tests/driver/wispmark_runner.h"

namespace {

std::string Words(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    const int length = static_cast<int>(random() % 14);
    for (int k = 0; k < length; ++k) text += "abcAB \n"[random() % (k + 1 == length ? 6 : 7)];
    text += random() % 7 == 0 ? "\r\n" : "\n";
  }
  return text;
}

TEST(StreamInput, PipesAndFifosAsThePlainFile) {
  std::signal(SIGPIPE, SIG_IGN);
  ScratchFolder folder;
  const std::string text = Words(150000, 3) + "ab unterminated";
  folder.Write("t.txt", text);
  const std::vector<std::vector<std::string>> searches = {{"ab", "", "1"},        {"ab", "", "2"},
                                                          {"*a?B*", "", "3"},     {"*b", "", "64"},
                                                          {"1", "abca", "", "1"}, {"b\r\nab", "", "3"}};
  for (const std::vector<std::string>& search : searches) {
    for (const char* threads : {"1", "3", "17"}) {
      SCOPED_TRACE(search[search.size() - 3] + ", size " + search.back() + ", threads " + threads);
      std::vector<std::string> plain = search, stdin = search, fifo = search;
      plain[plain.size() - 2] = "t.txt";
      stdin[stdin.size() - 2] = "/dev/stdin";
      fifo[fifo.size() - 2] = "fifo";
      ExpectAsModelled(RunWispmark(folder, plain, threads), text, plain, threads);
      ExpectAsModelled(RunWispmarkOnPipe(folder, stdin, threads, text, 65536), text, stdin, threads);
      ExpectAsModelled(RunWispmarkOnFifo(folder, fifo, threads, text), text, fifo, threads);
      ExpectAsModelled(RunWispmarkOnPipe(folder, stdin, threads, text, 65536, true), text, stdin, threads);
    }
  }
}

TEST(StreamInput, APipeFedOneByteAtATimeAndAWriterThatClosesEarly) {
  std::signal(SIGPIPE, SIG_IGN);
  ScratchFolder folder;
  const std::string text = Words(6000, 5);
  for (const char* threads : {"1", "4"}) {
    ExpectAsModelled(RunWispmarkOnPipe(folder, {"*ab*", "/dev/stdin", "1"}, threads, text, 1), text,
                     {"*ab*", "/dev/stdin", "1"}, threads);
    // The writer stops after a part, in the middle of a line: the stream ends there.
    const std::string part = text.substr(0, 3333);
    ExpectAsModelled(RunWispmarkOnPipe(folder, {"ab", "/dev/stdin", "2"}, threads, part, 1000), part,
                     {"ab", "/dev/stdin", "2"}, threads);
  }
}

// A stream's fills of several slices (a stream reads slices of 1 MiB): the read turn passes from
// slice to slice inside each fill, and the strings with a line feed look past the slices' ends.
TEST(StreamInput, FillsOfSeveralSlicesAsThePlainFile) {
  std::signal(SIGPIPE, SIG_IGN);
  ScratchFolder folder;
  const std::string text = Words(14'000'000, 5) + "ab unterminated";
  for (const std::vector<std::string>& search :
       {std::vector<std::string>{"ab", "/dev/stdin", "3073"}, {"b\r\nab", "/dev/stdin", "2049"}}) {
    for (const char* threads : {"1", "3", "17"}) {
      SCOPED_TRACE(search[0] + ", size " + search.back() + ", threads " + threads);
      ExpectAsModelled(RunWispmarkOnPipe(folder, search, threads, text, 65536), text, search, threads);
    }
  }
}

TEST(StreamInput, ALineTooLongForItsFillKeepsTheMatchesBeforeIt) {
  std::signal(SIGPIPE, SIG_IGN);
  ScratchFolder folder;
  const std::string text = "ramjet one\n" + Words(20000, 9) + std::string(200001, 'x') + "\nramjet two\n";
  folder.Write("t.txt", text);
  for (const char* size : {"1", "64", "128"}) {
    SCOPED_TRACE(size);
    const WispmarkRun run = RunWispmark(folder, {"ramjet", "t.txt", size}, "3");
    ExpectAsModelled(run, text, {"ramjet", "t.txt", size}, "3");
    EXPECT_TRUE(run.Dump.starts_with("[ramjet] ramjet one /t.txt/\r\n") || run.Dump.starts_with("ramjet one\r\n"));
    ExpectAsModelled(RunWispmarkOnPipe(folder, {"ramjet", "/dev/stdin", size}, "3", text, 65536), text,
                     {"ramjet", "/dev/stdin", size}, "3");
  }
}

// A socket or a pipe on standard input, blocking or not, fed slowly so that the run often finds
// no bytes: it reads the stream whole, and its owner, who keeps the descriptor, finds the flags
// as it set them. A socket is not opened anew by its name but shared with its owner, flags and all.
TEST(StreamInput, StandardInputKeepsTheFlagsItsOwnerGaveIt) {
  std::signal(SIGPIPE, SIG_IGN);
  ScratchFolder folder;
  const std::string text = Words(40000, 8);
  const std::vector<std::string> search = {"*ab*", "/dev/stdin", "1"};
  struct Row {
    const char* Name;
    bool Socket;
    bool NonBlocking;
  };
  for (const Row& row : {Row{"non-blocking socket", true, true}, Row{"blocking socket", true, false},
                         Row{"non-blocking pipe", false, true}, Row{"blocking pipe", false, false}}) {
    SCOPED_TRACE(row.Name);
    int ends[2];
    ASSERT_EQ(row.Socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
    const int reader = ends[0];
    if (row.NonBlocking) fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    const int flagsBefore = fcntl(reader, F_GETFL);
    const pid_t child = StartWispmarkWith(folder, search, "3", [&] { dup2(reader, 0); });
    for (size_t at = 0; at < text.size(); at += 2000) {
      const size_t length = std::min<size_t>(2000, text.size() - at);
      ASSERT_EQ(write(ends[1], text.data() + at, length), static_cast<ssize_t>(length));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    close(ends[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ExpectAsModelled(CollectWispmark(folder, status), text, search, "3");
    EXPECT_EQ(fcntl(reader, F_GETFL), flagsBefore) << "O_NONBLOCK is " << O_NONBLOCK;
    close(reader);
  }
}

TEST(StreamInput, ACharacterDeviceIsAStream) {
  ScratchFolder folder;
  const WispmarkRun run = RunWispmark(folder, {"*a*", "/dev/null", "1"}, "2");
  EXPECT_EQ(run.ExitCode, 0) << run.Console;
  EXPECT_NE(run.Console.find("Wispmark: Total/Checked/Dumped xgrams: 0/0/0\n"), std::string::npos) << run.Console;
  EXPECT_EQ(run.Dump, "");
}

TEST(StreamInput, WhatIsNotAFileOrAStreamIsRefused) {
  ScratchFolder folder;
  mkdir(folder.File("folder").c_str(), 0700);
  const WispmarkRun run = RunWispmark(folder, {"ab", "folder", "1"}, "2");
  EXPECT_EQ(run.ExitCode, 1);
  // A folder reads as a file that cannot be opened, with the system's reason.
  EXPECT_NE(run.Console.find("Wispmark: Can't open folder file.\nWispmark: Is a directory.\n"), std::string::npos)
      << run.Console;
  // A FIFO named Wispmark.txt is the dump itself: refused at once, without waiting for a writer.
  ASSERT_EQ(mkfifo(folder.File("Wispmark.txt").c_str(), 0600), 0);
  const WispmarkRun same = RunWispmark(folder, {"ab", "Wispmark.txt", "1"}, "2");
  EXPECT_EQ(same.ExitCode, 1);
  EXPECT_NE(same.Console.find("which would be overwritten by the dump"), std::string::npos) << same.Console;
}

}  // namespace
