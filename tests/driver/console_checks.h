// Checks of the searcher's console output shared by the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>

// Banner, OpenMP lines (threads: the expected team size, or empty), the allocation line, then
// exactly `fills` progress lines with their spinner characters.
void ExpectConsoleHead(const std::string& console, const std::string& threads, int kilobytes, int fills);

// How many full fills a file makes with a Master-Buffer of that many KB.
int CountFullFills(const std::string& file, int kilobytes);

// "1,234,567" to 1234567.
uint64_t ParseGrouped(std::string text);

// The report's last four lines, as a regular expression: read timings and "Wispmark: Done.".
inline constexpr const char* kReportTimingLines =
    "Wispmark: Performance: Total/fread\\(\\) clocks: [0-9,]+/[0-9,]+\n"
    "Wispmark: Performance: I/O time, i.e. fread\\(\\) time, is [0-9,]+ percents\n"
    "Wispmark: Performance: RDTSC I/O time, i.e. fread\\(\\) time, is [0-9,]+ ticks\n"
    "Wispmark: Done.\n$";

// The report's read time is processor time: "Total/fread() clocks: T/F" has F <= T, and the
// percent line is (F x 100) / T in 32-bit arithmetic, at most 100.
void ExpectReadTimesWithinTotal(const std::string& console);
