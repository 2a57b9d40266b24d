// The whole Wispmark run modelled plainly and serially: from the file's bytes and the command
// line's parameters as typed, what the run ends with. One pass over the file in file order; the
// fills matter only where one of them cannot be split, which stops the run there. No product
// code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ReferenceOutcome {
  int ExitCode = 0;
  // Exit code 0: the report's count line without its line feed, "Wispmark: Dumped xgrams: 1,234"
  // or "Wispmark: Total/Checked/Dumped xgrams: 5/4/3".
  std::string CountLine;
  // Exit codes 1 and 2: the refusal as it ends the console, its line feeds included.
  std::string Message;
  std::string Dump;  // Wispmark.txt's bytes; empty when the run stops before opening it
};

// parameters: the 3 (string textualfile MasterBufferSize) or 4 (AtMostLevenshteinDistance
// string textualfile MasterBufferSize) command-line parameters as typed; the file name is used
// only as text for the dump lines. Set-up refusals: a string of 127 bytes or more, an exact
// string shorter than 2 bytes, a MasterBufferSize outside 1..2097151 (read like atoi). The
// usage text (any other count) is not modelled: ExitCode -1.
[[nodiscard]] ReferenceOutcome ReferenceSearch(std::string_view file, const std::vector<std::string>& parameters);
