// What the searcher prints when the parameter count is wrong: the usage text, then a
// two-second measurement of the process clock and of the time-stamp counter.
#pragma once

namespace wispmark {

void PrintUsageText();

// Prints the Info1 and Info2 lines; about three seconds of wall time.
void CpuSpeedProbe();

}  // namespace wispmark
