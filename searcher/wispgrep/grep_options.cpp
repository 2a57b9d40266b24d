/*
 * Turns the argument vector into a GrepOptions in one pass from left to right. ParseGrepOptions
 * hands each dash argument to ReadLong or ReadShort, which split it into a name and a joined value
 * for Apply, where the options are set. OptionReader shares its cursor Next with the loop, so an
 * option that takes the following argument also moves the loop past it. When a reader method
 * returns false, Refusal holds the message and parsing stops. The pattern's length is checked
 * last, because its lower bound depends on the regime finally chosen.
 */
#include "searcher/wispgrep/grep_options.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "searcher/driver/command_line.h"
#include "searcher/scan/line_limits.h"

namespace wispmark {

namespace {

// A whole decimal number from `least` to `most`, or false.
bool ReadNumber(std::string_view text, int64_t least, int64_t most, int64_t& value) {
  // from_chars stops at the first character that is no digit, so "12k" stores 12 and is refused
  // only by the end check below; callers may use value only after true. Empty text, a leading '+'
  // and a number beyond int64_t come back as an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= least && value <= most;
}

struct OptionReader {
  GrepOptions& Options;
  int Count;
  char** Vector;
  int Next;  // the argument after the one being read

  // The value of an option that takes one: joined to it, or the next argument.
  bool TakeValue(std::string_view joined, std::string_view name, std::string_view& value) {
    if (!joined.empty()) {
      value = joined;
      return true;
    }
    if (Next >= Count) {
      Options.Refusal = "option '" + std::string(name) + "' requires an argument";
      return false;
    }
    // The next argument is taken whatever it looks like: "-o -c" names the output file "-c", and
    // "-j -c" is refused because "-c" is no number.
    value = Vector[Next++];
    return true;
  }

  bool TakeNumber(std::string_view joined, std::string_view name, int64_t least, int64_t most, int64_t& number) {
    std::string_view value;
    if (!TakeValue(joined, name, value)) return false;
    if (ReadNumber(value, least, most, number)) return true;
    Options.Refusal = "invalid argument '" + std::string(value) + "' for '" + std::string(name) + "' (from " +
                      std::to_string(least) + " to " + std::to_string(most) + ")";
    return false;
  }

  // One option by its long or short name; `joined` is the value written into the same argument.
  // False once the command line is refused.
  bool Apply(std::string_view name, std::string_view joined, bool& tookJoined) {
    int64_t number = 0;
    // Branches that take a value return with this still true; plain flags fall through to the end,
    // which clears it. ReadShort relies on the difference to know whether the rest of the argument
    // is used up.
    tookJoined = true;
    if (name == "-F" || name == "--fixed-strings") {
      // The regimes overwrite one another, so the last one given wins: "-Z2 -F" ends as Exact,
      // with Bound left at 2.
      Options.SearchRegime = Regime::Exact;
    } else if (name == "-W" || name == "--wildcards") {
      Options.SearchRegime = Regime::Wildcards;
    } else if (name == "-Z" || name == "--fuzzy") {
      if (!TakeNumber(joined, name, 0, INT32_MAX, number)) return false;
      Options.SearchRegime = Regime::Fuzzy;
      Options.Bound = static_cast<int32_t>(number);
      return true;
    } else if (name == "-c" || name == "--count") {
      Options.Output = GrepOutput::Count;
    } else if (name == "-l" || name == "--files-with-matches") {
      Options.Output = GrepOutput::FilesWithMatches;
    } else if (name == "-q" || name == "--quiet" || name == "--silent") {
      Options.Output = GrepOutput::Quiet;
    } else if (name == "-H" || name == "--with-filename") {
      Options.Names = FileNames::Always;
    } else if (name == "-h" || name == "--no-filename") {
      Options.Names = FileNames::Never;
    } else if (name == "-o" || name == "--output") {
      std::string_view value;
      if (!TakeValue(joined, name, value)) return false;
      // The pointer is kept without a copy. It is zero-terminated because a value runs to the end
      // of its argument, whether joined or apart.
      Options.OutputFile = value.data();
      return true;
    } else if (name == "-j" || name == "--threads") {
      if (!TakeNumber(joined, name, 1, 100000, number)) return false;
      Options.Threads = static_cast<int32_t>(number);
      return true;
    } else if (name == "--buffer-size") {
      if (!TakeNumber(joined, name, 1, kMaximumMasterBufferSize, number)) return false;
      Options.BufferKilobytes = number;
      return true;
    } else if (name == "--help") {
      Options.ShowHelp = true;
    } else if (name == "-V" || name == "--version") {
      Options.ShowVersion = true;
    } else {
      Options.Refusal = name.starts_with("--") ? "unrecognized option '" + std::string(name) + "'"
                                               : "invalid option -- '" + std::string(name.substr(1)) + "'";
      return false;
    }
    tookJoined = false;
    // "--count=3" ends here. Short flags can't, since ReadShort passes them an empty joined value
    // and treats the rest as more letters.
    if (!joined.empty() && name.starts_with("--")) {
      Options.Refusal = "option '" + std::string(name) + "' doesn't allow an argument";
      return false;
    }
    return true;
  }

  // "--name" or "--name=value".
  bool ReadLong(std::string_view argument) {
    // Only the first '=' splits, so "--output=a=b" names the file "a=b".
    const size_t equals = argument.find('=');
    bool tookJoined = false;
    if (equals == std::string_view::npos) return Apply(argument, {}, tookJoined);
    const std::string_view value = argument.substr(equals + 1);
    // An empty value after '=' is a value still: say so rather than take the next argument.
    if (value.empty()) {
      Options.Refusal = "option '" + std::string(argument.substr(0, equals)) + "' requires an argument";
      return false;
    }
    return Apply(argument.substr(0, equals), value, tookJoined);
  }

  // "-cH", "-Z2", "-o FILE": letters until one takes the rest as its value.
  bool ReadShort(std::string_view argument) {
    for (size_t at = 1; at < argument.size(); ++at) {
      // Rebuilds the letter as a short name such as "-c", the spelling Apply compares with; the
      // zero ends the string_view made from it.
      const char letter[3] = {'-', argument[at], '\0'};
      bool tookJoined = false;
      // These letters must match the short options that take a value in Apply. Were Z missing,
      // "-Z2" would lose its 2 and take the next argument instead.
      const bool takesValue = std::strchr("Zoj", argument[at]) != nullptr;
      if (!Apply(letter, takesValue ? argument.substr(at + 1) : std::string_view(), tookJoined)) return false;
      // In "-cZ2" the c is a flag and the loop goes on; Z takes "2" and ends the argument.
      if (tookJoined) return true;
    }
    return true;
  }
};

}  // namespace

GrepOptions ParseGrepOptions(int argumentCount, char** argumentVector) {
  GrepOptions options;
  // Next starts at 1, past the program's name.
  OptionReader reader{options, argumentCount, argumentVector, 1};
  std::vector<const char*> operands;
  bool optionsEnded = false;
  while (reader.Next < argumentCount) {
    // The cursor moves on before the option is read, so that TakeValue finds the following
    // argument at Next.
    const std::string_view argument = argumentVector[reader.Next++];
    // A lone "-" is too short to be an option and stays an operand, as does an empty argument.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      operands.push_back(argument.data());
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (!(argument.starts_with("--") ? reader.ReadLong(argument) : reader.ReadShort(argument))) {
      return options;
    }
  }
  // Comes before the pattern check, so that "--help" works alone; an option refused earlier in the
  // loop still wins.
  if (options.ShowHelp || options.ShowVersion) return options;
  if (operands.empty()) {
    options.Refusal = "no pattern given";
    return options;
  }
  // The first operand is the pattern wherever it stands: "-c abc a.txt -H b.txt" searches a.txt
  // and b.txt for "abc".
  options.Pattern = operands.front();
  options.Files.assign(operands.begin() + 1, operands.end());
  if (options.Files.empty()) options.Files.push_back("-");

  const size_t length = options.Pattern.size();
  // The pattern "a" is refused under Exact but accepted under the other two regimes; an empty one
  // is refused under all three.
  const size_t least = options.SearchRegime == Regime::Exact ? 2 : 1;
  if (length < least || length > static_cast<size_t>(kStringLimit))
    options.Refusal = std::string("the ") +
                      (options.SearchRegime == Regime::Exact       ? "string (-F) must hold 2"
                       : options.SearchRegime == Regime::Wildcards ? "pattern (-W) must hold 1"
                                                                   : "string (-Z) must hold 1") +
                      " to " + std::to_string(kStringLimit) + " bytes";
  return options;
}

// The figures are plain text, so the 7168 here does not follow kDefaultBufferKilobytes and has to
// be edited along with it.
const char* GrepHelpText() {
  return "Usage: wispgrep [OPTIONS] PATTERN [FILE...]\n"
         "Search each FILE (standard input for '-' or none) for the lines that hold PATTERN.\n"
         "\n"
         "Matching:\n"
         "  -F, --fixed-strings    PATTERN is a literal string, whatever it holds (the default);\n"
         "                         2 to 126 bytes; lines longer than 21,167 bytes are passed over\n"
         "  -W, --wildcards        the whole line matches PATTERN's wildcards, letters in any case:\n"
         "                         * any bytes, . letters, ` non-letters, @/# one byte or none/one,\n"
         "                         ^/$ one letter or none/one, |/~ one non-letter or none/one\n"
         "  -Z, --fuzzy=K          the whole line is at most K edits (Levenshtein) from PATTERN;\n"
         "                         lines of 127 bytes and more are passed over\n"
         "\n"
         "Output:\n"
         "  -c, --count            print only how many lines each file holds\n"
         "  -l, --files-with-matches  print only the names of files with a selected line\n"
         "  -q, --quiet, --silent  print nothing; exit 0 at the first selected line\n"
         "  -H, --with-filename    print the file name with each line (the default for several files)\n"
         "  -h, --no-filename      never print the file name\n"
         "  -o, --output=FILE      write the output to FILE instead of standard output\n"
         "\n"
         "Resources:\n"
         "  -j, --threads=N        search with N threads (default: every core)\n"
         "      --buffer-size=KB   fill size in KB (default 7168); behind a line longer than about a\n"
         "                         sixteenth of it a regular file is searched on with larger fills,\n"
         "                         a stream or compressed file stops\n"
         "\n"
         "  -V, --version          print the version and exit\n"
         "      --help             print this help and exit\n"
         "\n"
         "Compressed files (.gz, .bz2, .xz, .zst) are searched as their text. Exit status: 0 if a line\n"
         "was selected, 1 if none, 2 if an error occurred (unless -q found a line).\n";
}

}  // namespace wispmark
