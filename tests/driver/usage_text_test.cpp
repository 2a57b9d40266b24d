// A wrong number of parameters: the banner, the 36 rows of the usage text, the speed probe's
// two Info lines after its two-second measurement, and exit code 0.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/driver/wispmark_runner.h"

namespace {

// Adjacent literals join into one string, so a row of the usage text ends at its \n and not at the
// end of a source line: the Note0 row, for example, spans two literals. The program's output must
// match this byte for byte, including the leading spaces of continued rows. The final \n belongs
// to it as well, because the test takes whatever follows as the probe's output.
const char* const kUsage =
    "Wispmark, a superfast exact & wildcards & Levenshtein Distance (Wagner-Fischer) searcher, r. "
    "1-++fix+nowait_critical_nix.\n"
    "Usage: Wispmark [AtMostLevenshteinDistance] string textualfile MasterBufferSize\n"
    "Note0: MasterBufferSize is in KB, consider 1024, 3072, 7168 or bigger. One additional flag was mapped on this "
    "value: all dump\n"
    "       lines (except fuzzy's) will have/lack pattern-source info when the number is even/odd respectively, see "
    "Examples #5 and #6.\n"
    "Note1: There are three regimes: exact, wildcards and fuzzy searches. First two kick in when 3 parameters are "
    "given, fuzzy when 4.\n"
    "Note2: What decides whether exact or wildcards? Of course presence of at least one wildcard. To see exact "
    "search see Example #4.\n"
    "Note3: Exact search hits with 'Harpoon_Quadruplet_7Longstep'.\n"
    "Note4: Incoming string is automatically lowercased for wildcards searches i.e. they are case insensitive.\n"
    "Note5: Incoming string could be up to 21168/126 chars for exact&wildcards/Levenshtein respectively.\n"
    "Note6: Incoming textualfile could be bigger than 4GB.\n"
    "Note7: Each line should end with [CR]LF, that is Windows or/and UNIX style.\n"
    "Note8: The dump goes to Wispmark.txt file.\n"
    "Note9: Seven+two wildcards are available:\n"
    "       wildcard '*' any character(s) or empty,\n"
    "       wildcard '.' any ALPHA character(s) or empty,\n"
    "       wildcard '`' any NON-ALPHA character(s) or empty,\n"
    "       wildcard '@'/'#' any character {or empty}/{and not empty},\n"
    "       wildcard '^'/'$' any ALPHA character {or empty}/{and not empty},\n"
    "       wildcard '|'/'~' any NON-ALPHA character {or empty}/{and not empty}.\n"
    "Example1: E:\\>Wispmark 0 ramjet Lexivault.wrd 1536\n"
    "Example2: E:\\>Wispmark 3 psychedlicize Lexivault.wrd 1536\n"
    "Example3: E:\\>Wispmark \"psyched^^^^^^ize^\" Lexivault.wrd 1536\n"
    "Example4: E:\\>Wispmark \"metal fatigue\" enwiki-20121201-pages-articles.xml 7168\n"
    "Example5: E:\\>Wispmark \"out^^^^^^^^^^^^^ize*\" Lexivault.wrd 1536\n"
    "          E:\\>type Wispmark.txt\n"
    "          [out^^^^^^^^^^^^^ize*] outhyperbolize /Lexivault.wrd/\n"
    "          [out^^^^^^^^^^^^^ize*] outsize /Lexivault.wrd/\n"
    "          [out^^^^^^^^^^^^^ize*] outsized /Lexivault.wrd/\n"
    "          [out^^^^^^^^^^^^^ize*] outstrategize /Lexivault.wrd/\n"
    "          [out^^^^^^^^^^^^^ize*] outtyrannize /Lexivault.wrd/\n"
    "Example6: E:\\>Wispmark \"out^^^^^^^^^^^^^ize*\" Lexivault.wrd 1537\n"
    "          E:\\>type Wispmark.txt\n"
    "          outhyperbolize\n"
    "          outsize\n"
    "          outsized\n"
    "          outstrategize\n"
    "          outtyrannize\n";

TEST(UsageText, WrongParameterCountsPrintUsageAndProbe) {
  // A search takes three or four parameters, so none and five lie on either side of the accepted
  // range. Each count starts the program anew and waits for its measurement again.
  const std::vector<std::vector<std::string>> counts = {{}, {"a", "b", "c", "d", "e"}};
  for (const std::vector<std::string>& arguments : counts) {
    SCOPED_TRACE(std::to_string(arguments.size()) + " parameters");
    // A folder for each count keeps a dump left by one run from being read as the other's.
    ScratchFolder folder;
    const WispmarkRun run = RunWispmark(folder, arguments);
    EXPECT_EQ(run.ExitCode, 0);
    // On a console shorter than the usage text, substr(0, n) returns what there is and the
    // comparison fails. It has to be an ASSERT: the next substr starts at n and would throw
    // std::out_of_range if the console were shorter than that.
    ASSERT_EQ(run.Console.substr(0, std::string(kUsage).size()), kUsage);
    const std::string probe = run.Console.substr(std::string(kUsage).size());
    // The figures depend on the machine, so only their form is checked: digits with commas, as in
    // 3,400. The MHz figure must not start with 0, so a measurement of zero fails. regex_match has
    // to consume the whole remainder, so extra output after the second line fails too.
    EXPECT_TRUE(std::regex_match(probe, std::regex("Info1: One second seems to have [0-9,]+ clocks\\.\n"
                                                   "Info2: This CPU seems to be working at [1-9][0-9,]* MHz\\.\n")))
        << probe;
    // No search runs here, so not even a partial line may reach the dump.
    EXPECT_EQ(run.Dump, "");
  }
}

}  // namespace
