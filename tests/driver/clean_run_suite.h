// A suite of end-to-end cases that share one folder, one text of needle lines and the dump of a
// clean search over it, made once before the first case and removed after the last; each case
// checks what a disturbed run left against that dump. The suite's members are written only by
// GoogleTest's suite set-up and tear-down, on the test's one thread.
#pragma once

#include <string>

#include "tests/driver/wispmark_runner.h"

// Base: ::testing::Test or ::testing::TestWithParam<...>. Text: a record of static constants
// kName (the file's name in the folder), kBytes and kSeed (for WriteNeedleText) and a static
// Arguments() (the clean search's command line, run on 3 threads).
template <class Base, class Text>
class CleanRunSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    Folder = new ScratchFolder;
    WriteNeedleText(Folder->File(Text::kName), Text::kBytes, Text::kSeed);
    const WispmarkRun clean = RunWispmark(*Folder, Text::Arguments(), "3");
    CleanExitCode = clean.ExitCode;
    CleanDump = new std::string(clean.Dump);
  }
  static void TearDownTestSuite() {
    delete CleanDump;
    CleanDump = nullptr;
    delete Folder;
    Folder = nullptr;
  }

  static inline ScratchFolder* Folder = nullptr;
  static inline std::string* CleanDump = nullptr;
  static inline int CleanExitCode = -1;
};

// A stopped run's dump is the clean run's cut after a whole line: a prefix of it, ending in
// "\r\n" unless empty. Fails the test where it is not.
void ExpectWholeLinesOf(const std::string& dump, const std::string& clean);
