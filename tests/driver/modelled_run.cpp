/*
 * Checks one finished run of the program against the reference model, stopping at once if the exit
 * codes differ, because the exit code decides whether a count line or a refusal is expected.
 */
#include "tests/driver/modelled_run.h"

#include <gtest/gtest.h>

#include "tests/driver/console_checks.h"
#include "tests/reference/search_reference.h"

void ExpectAsModelled(const WispmarkRun& run, const std::string& bytes, const std::vector<std::string>& parameters,
                      const std::string& threads) {
  const ReferenceOutcome model = ReferenceSearch(bytes, parameters);
  ASSERT_EQ(run.ExitCode, model.ExitCode) << run.Console;
  if (model.ExitCode == 0) {
    EXPECT_NE(run.Console.find(model.CountLine + "\n"), std::string::npos) << run.Console;
    // Parsed only after success: a refused run's last parameter need not be a number, and stoi
    // would throw.
    const int kilobytes = std::stoi(parameters.back());
    ExpectConsoleHead(run.Console, threads, kilobytes, CountFullFills(bytes, kilobytes));
  } else {
    EXPECT_TRUE(run.Console.ends_with(model.Message)) << run.Console;
  }
  EXPECT_TRUE(run.Dump == model.Dump) << "the dump differs from the model";
}
