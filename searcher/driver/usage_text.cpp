/*
 * Writes the fixed help text to standard output, then times two whole calendar seconds by spinning
 * and prints how far two counters moved in them. The two halves share no state. SetUpSearch
 * flushes standard output between them, so the help is visible before the wait, and exits with
 * code 0 afterwards.
 */
#include "searcher/driver/usage_text.h"

#include <cstdio>
#include <ctime>

#include "common/grouped_decimal.h"
#include "searcher/ring/cpu_clock.h"
#include "searcher/scan/line_limits.h"

namespace wispmark {

void PrintUsageText() {
  // Passed as a %c argument wherever an example shows a quoted string; each such line needs it
  // twice, for the opening and the closing quote.
  const char quote = '"';
  std::printf("Usage: Wispmark [AtMostLevenshteinDistance] string textualfile MasterBufferSize\n");
  std::printf(
      "Note0: MasterBufferSize is in KB, consider 1024, 3072, 7168 or bigger. One additional flag was mapped on this "
      "value: all dump\n");
  std::printf(
      "       lines (except fuzzy's) will have/lack pattern-source info when the number is even/odd respectively, see "
      "Examples #5 and #6.\n");
  std::printf(
      "Note1: There are three regimes: exact, wildcards and fuzzy searches. First two kick in when 3 parameters are "
      "given, fuzzy when 4.\n");
  std::printf(
      "Note2: What decides whether exact or wildcards? Of course presence of at least one wildcard. To see exact "
      "search see Example #4.\n");
  std::printf("Note3: Exact search hits with 'Harpoon_Quadruplet_7Longstep'.\n");
  std::printf(
      "Note4: Incoming string is automatically lowercased for wildcards searches i.e. they are case insensitive.\n");
  // Argument order matters: the first limit is shown for exact and wildcards, the second for
  // Levenshtein.
  std::printf("Note5: Incoming string could be up to %d/%d chars for exact&wildcards/Levenshtein respectively.\n",
              kAnnouncedLineLimit, kStringLimit);
  std::printf("Note6: Incoming textualfile could be bigger than 4GB.\n");
  std::printf("Note7: Each line should end with [CR]LF, that is Windows or/and UNIX style.\n");
  std::printf("Note8: The dump goes to Wispmark.txt file.\n");
  std::printf("Note9: Seven+two wildcards are available:\n");
  std::printf("       wildcard '*' any character(s) or empty,\n");
  std::printf("       wildcard '.' any ALPHA character(s) or empty,\n");
  std::printf("       wildcard '`' any NON-ALPHA character(s) or empty,\n");
  std::printf("       wildcard '@'/'#' any character {or empty}/{and not empty},\n");
  std::printf("       wildcard '^'/'$' any ALPHA character {or empty}/{and not empty},\n");
  std::printf("       wildcard '|'/'~' any NON-ALPHA character {or empty}/{and not empty}.\n");
  std::printf("Example1: E:\\>Wispmark 0 ramjet Lexivault.wrd 1536\n");
  std::printf("Example2: E:\\>Wispmark 3 psychedlicize Lexivault.wrd 1536\n");
  std::printf("Example3: E:\\>Wispmark %cpsyched^^^^^^ize^%c Lexivault.wrd 1536\n", quote, quote);
  std::printf("Example4: E:\\>Wispmark %cmetal fatigue%c enwiki-20121201-pages-articles.xml 7168\n", quote, quote);
  // Each '^' may match nothing, so outsize needs just one of them, for its 's', and the final '*'
  // takes the 'd' of outsized.
  std::printf("Example5: E:\\>Wispmark %cout^^^^^^^^^^^^^ize*%c Lexivault.wrd 1536\n", quote, quote);
  std::printf("          E:\\>type Wispmark.txt\n");
  std::printf("          [out^^^^^^^^^^^^^ize*] outhyperbolize /Lexivault.wrd/\n");
  std::printf("          [out^^^^^^^^^^^^^ize*] outsize /Lexivault.wrd/\n");
  std::printf("          [out^^^^^^^^^^^^^ize*] outsized /Lexivault.wrd/\n");
  std::printf("          [out^^^^^^^^^^^^^ize*] outstrategize /Lexivault.wrd/\n");
  std::printf("          [out^^^^^^^^^^^^^ize*] outtyrannize /Lexivault.wrd/\n");
  // 1537 is odd, so the dump lines below are bare; the even 1536 above gave them the "[string] "
  // prefix and " /file/" suffix.
  std::printf("Example6: E:\\>Wispmark %cout^^^^^^^^^^^^^ize*%c Lexivault.wrd 1537\n", quote, quote);
  std::printf("          E:\\>type Wispmark.txt\n");
  std::printf("          outhyperbolize\n");
  std::printf("          outsize\n");
  std::printf("          outsized\n");
  std::printf("          outstrategize\n");
  std::printf("          outtyrannize\n");
}

void CpuSpeedProbe() {
  // Start on a second boundary so that the two seconds measured are whole ones.
  int64_t boundary = static_cast<int64_t>(std::time(nullptr));
  // Ends when the second changes, leaving the new one in boundary: entered at 100.4 it leaves at
  // 101, and the measurement then runs until 103.
  for (int64_t first = boundary; boundary == first;) boundary = static_cast<int64_t>(std::time(nullptr));
  // The process clock is read first here and last at the end, so the time-stamp interval lies
  // inside the clock's.
  const int32_t clock0 = ReadProcessClock();
  const uint64_t tsc0 = ReadSerialisedTimeStamp();
  // >= rather than ==: a calendar jump past the target must not hang the probe.
  while (static_cast<int64_t>(std::time(nullptr)) < boundary + 2) {
  }
  const uint64_t tsc1 = ReadSerialisedTimeStamp();
  const int32_t clock1 = ReadProcessClock();
  // One buffer serves both lines, as each printf has finished with its text before the next number
  // is formatted.
  common::GroupedDecimalBuffer buffer;
  std::printf("Info1: One second seems to have %s clocks.\n",
              common::GroupedDecimal(static_cast<uint64_t>(static_cast<int64_t>((clock1 - clock0) / 2)), buffer));
  // Halved to one second, then cut to whole millions: 7,199,999,000 ticks print as 3599, with the
  // number grouped.
  std::printf("Info2: This CPU seems to be working at %s MHz.\n",
              common::GroupedDecimal(((tsc1 - tsc0) / 2) / 1000000, buffer));
}

}  // namespace wispmark
