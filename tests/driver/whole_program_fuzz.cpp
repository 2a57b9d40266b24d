// The whole program against the shared reference over random cases, for a time limit: each case
// draws a small file (LF and CR LF, NUL and 0x80+ bytes, lines around every length limit, runs of
// empty lines, an unterminated last line, a small alphabet so that matches are common), a
// MasterBufferSize, a thread count, a file name short or long, and one string per regime cut or
// built from the file, and the form the file is kept in: as it is, or compressed by gzip, xz, zstd
// or bzip2 in one to four units, now and then mutated (a bit flipped, the file cut, bytes
// inserted, a unit duplicated or two swapped). Compared: the exit code, the console's count line
// (or its closing refusal) and the whole dump, byte for byte. A mutated file is judged by the
// format's own tool: one it accepts must be searched as the text the tool decodes; one it refuses
// must stop with exit code 1 and whole lines of the dump of what the tool decodes before the
// break, unless a stop of the search itself comes first.
//
//   whole_program_fuzz [SECONDS] [--seed=N] [--first-seed=N]
//     SECONDS       how long the random cases run (else WISPMARK_FUZZ_SECONDS, else 10)
//     --seed=N      run the one case of seed N and stop (to reproduce a reported failure)
//     --first-seed  where the random cases start (default 1: a run repeats the seeds before it)
// A failing case prints its seed and keeps its files in a folder it names.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "searcher/stream/stream_magic.h"
#include "tests/driver/wispmark_runner.h"
#include "tests/reference/search_reference.h"
#include "tests/reference/wildcard_classes.h"

namespace {

// Failing seeds, fixed as regression cases. A seed names a case only for this file's generator:
// a change to the drawing below makes new cases of the old seeds, so re-derive the table then.
const struct {
  uint64_t Seed;
  const char* Note;
} kRegressionSeeds[] = {
    {88, "exact string '\\na' (a line feed first): an occurrence across a fill's end was lost"},
    {243, "wildcards '*', an 881-byte file name: a slice's long dump lines went out before the lines ahead of them"},
    {892, "exact string 'b\\r\\nBbb', a file of exactly four 5 KB buffers: an occurrence across a fill's end was lost"},
};

double SecondsToRun = 10;
uint64_t FirstSeed = 1;
bool OneSeedOnly = false;
uint64_t TheSeed = 0;

class Draw {
 public:
  explicit Draw(uint64_t seed) : Engine(seed) {}
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(Engine); }
  size_t Between(size_t low, size_t high) { return low + Below(high - low + 1); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }
  char From(const std::string& alphabet) { return alphabet[Below(alphabet.size())]; }

 private:
  std::mt19937_64 Engine;
};

const std::string kWildcards = "*.`@^|#$~";

struct FuzzCase {
  uint64_t Seed = 0;
  std::string Text;       // what the search sees: the text, or what the tool decodes of a mutated file
  std::string Mutation;   // how the compressed file was mutated; empty when it was not
  bool Refused = false;   // the format's tool refuses the mutated file: Text is what it decoded before the break
  std::string Stored;     // the file's bytes: the text, or the text compressed
  std::string DiskName;   // the file as it lies in the scratch folder
  std::string TypedName;  // the file name as typed: DiskName, maybe behind many "./"; /dev/stdin when piped
  size_t PipeChunk = 0;   // piped: the file comes through a pipe on standard input in writes of this size; 0: not
  std::string Threads;
  int Kilobytes = 1;
  std::string SizeArgument;                        // MasterBufferSize as typed
  std::vector<std::vector<std::string>> Searches;  // parameters of the exact, wildcards and fuzzy runs
};

// Words of few letters, so that lines repeat them with small edits and near misses abound.
std::string Edited(Draw& draw, std::string text, size_t edits, const std::string& alphabet) {
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = draw.Below(text.size() + 1);
    switch (draw.Below(4)) {
      case 0:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), draw.From(alphabet));
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 2:
        if (at < text.size()) text[at] = draw.From(alphabet);
        break;
      default:
        if (at < text.size() && IsAlphaByte(static_cast<uint8_t>(text[at]))) text[at] ^= 0x20;
        break;
    }
  }
  return text;
}

std::string Repeated(const std::string& word, size_t length) {
  std::string line;
  while (line.size() < length) line += word.empty() ? std::string("a") : word;
  line.resize(length);
  return line;
}

std::string DrawText(Draw& draw, int kilobytes, bool large) {
  std::string alphabet = std::string("abcAB -") + '\0' + '\x80' + '\xE9' + '\xFF';
  if (draw.OneIn(3)) alphabet += "*#.~";
  std::vector<std::string> words;
  for (int k = 0; k < 4; ++k) {
    std::string word;
    for (size_t n = draw.Between(1, 12); n > 0; --n) word += draw.From("abcAB");
    words.push_back(word);
  }
  const size_t fillBytes = 1024 * static_cast<size_t>(kilobytes);
  const size_t target = large ? draw.Below(fillBytes + fillBytes / 4) : draw.Below(fillBytes * 4 + 2000);
  const int style = static_cast<int>(draw.Below(3));  // LF only, CR LF only, mixed
  // Lines longer than a small fill's reach keep it from being split; a case has them or not.
  const bool nearFuzzyLimits = draw.OneIn(2), longerThanReach = draw.OneIn(4);
  std::string text, previous;
  auto end = [&](std::string line) {
    if (style == 1 || (style == 2 && draw.OneIn(3))) line += '\r';
    text += line + '\n';
    previous = line;
  };
  while (text.size() < target) {
    const size_t kind = draw.Below(100);
    if (kind < 6) {
      for (size_t n = draw.Between(1, 6); n > 0; --n) end("");
    } else if (kind < 45) {
      end(Edited(draw, draw.Pick(words), draw.Below(3), alphabet));
    } else if (kind < 65) {
      std::string line;
      for (size_t n = draw.Below(41); n > 0; --n) line += draw.From(alphabet);
      end(line);
    } else if (kind < 75) {
      if (!nearFuzzyLimits || (kilobytes <= 2 && !draw.OneIn(4))) continue;
      // Around the fuzzy limits: 126 bytes are checked, 127 stop the run, 128 are passed over.
      const size_t length = draw.Between(124, 129);
      std::string line = Edited(draw, Repeated(draw.Pick(words), length), draw.Below(2), alphabet);
      if (draw.OneIn(2)) line.resize(length);
      end(line);
    } else if (kind < 78) {
      // Around the exact (21167) and wildcards (21170) limits; with a small buffer such a line
      // keeps its fill from being split, so it is rare there.
      if (!large && !draw.OneIn(400)) continue;
      const size_t length = draw.Between(21165, 21171);
      std::string line = Repeated(draw.Pick(words), length);
      line.replace(draw.Below(length - 10), 3, draw.Pick(words).substr(0, 3));
      line.resize(length);
      end(line);
    } else if (kind < 81) {
      if (!longerThanReach) continue;
      end(Repeated(draw.Pick(words), draw.Between(40, 300)));  // longer than a small fill's reach
    } else {
      // A prefix of the line before, as in a sorted word list.
      end(previous.substr(0, draw.Below(std::min<size_t>(previous.size(), 30) + 1)) + draw.Pick(words));
    }
  }
  if (draw.OneIn(3)) text += Edited(draw, draw.Pick(words), draw.Below(2), alphabet);  // unterminated
  if (draw.OneIn(10) && text.size() > fillBytes) text.resize(fillBytes * (text.size() / fillBytes));
  return text;
}

// The lines that end with a line feed, without their carriage returns.
std::vector<std::string> TerminatedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, lineFeed;
  while ((lineFeed = text.find('\n', start)) != std::string::npos) {
    std::string line = text.substr(start, lineFeed - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lineFeed + 1;
  }
  return lines;
}

// A command-line argument cannot hold NUL.
std::string WithoutNul(std::string text, char instead) {
  for (char& c : text)
    if (c == '\0') c = instead;
  return text;
}

std::string DrawExactString(Draw& draw, const std::string& text) {
  if (draw.OneIn(25)) return std::string(draw.Below(2), 'a');  // refused: shorter than 2 bytes
  if (text.empty()) return "ab";
  size_t length = draw.Between(2, 6);
  if (draw.OneIn(5)) length = draw.Between(7, 40);
  if (draw.OneIn(20)) length = draw.Between(100, 126);
  if (draw.OneIn(30)) length = draw.Between(127, 130);  // refused: too long
  size_t start = draw.Below(text.size());
  const size_t lineFeed = text.find('\n', start);
  if (draw.OneIn(5) && lineFeed != std::string::npos) start = lineFeed - std::min(lineFeed, draw.Below(4));
  std::string typed = text.substr(start, length);
  while (typed.size() < length) typed += text[(start + typed.size()) % text.size()];  // wraps round
  typed = WithoutNul(typed, 'a');
  if (!draw.OneIn(20))
    for (char& c : typed)
      if (kWildcards.find(c) != std::string::npos) c = 'b';
  return typed;
}

// A line turned into a pattern that mostly matches it: runs, optional and exact ones of each
// class, case flips; now and then a wrong class or a changed byte, so that near misses are common.
std::string DrawPattern(Draw& draw, const std::vector<std::string>& lines) {
  std::string pattern;
  if (lines.empty() || draw.OneIn(10)) {
    for (size_t n = draw.Between(1, 10); n > 0; --n) pattern += draw.From(kWildcards + "abA- ");
  } else {
    const std::string& source = draw.Pick(lines);
    const std::string line = source.substr(0, draw.OneIn(4) ? 126 : 40);
    for (size_t i = 0; i < line.size();) {
      const uint8_t c = static_cast<uint8_t>(line[i]);
      const bool alpha = IsAlphaByte(c);
      const size_t r = draw.Below(100);
      auto skipClass = [&](bool letters) {
        while (i < line.size() && IsAlphaByte(static_cast<uint8_t>(line[i])) == letters && !draw.OneIn(4)) ++i;
      };
      if (r < 6) {
        pattern += '*';
        i += draw.Below(6);
      } else if (r < 10) {
        pattern += '.';
        skipClass(true);
      } else if (r < 14) {
        pattern += '`';
        skipClass(false);
      } else if (r < 18) {
        pattern += '#', ++i;
      } else if (r < 22) {
        pattern += alpha ? '$' : '~', ++i;
      } else if (r < 24) {
        pattern += alpha ? '~' : '$', ++i;
      } else if (r < 30) {
        const char optional = draw.From(alpha ? "@^" : "@|");
        pattern += optional;
        if (draw.OneIn(2)) ++i;  // taking the byte, or standing for nothing
      } else if (r < 32) {
        pattern += draw.From("@^|");
      } else if (r < 36) {
        pattern += static_cast<char>(alpha ? c ^ 0x20 : c), ++i;
      } else if (r < 37) {
        pattern += draw.From("abA-"), ++i;
      } else {
        pattern += c == 0 ? '#' : static_cast<char>(c), ++i;
      }
    }
    // A run for the rest of a line longer than the cut, so that long lines match too.
    if (line.size() < source.size() && draw.OneIn(2)) pattern += '*';
  }
  if (pattern.find_first_of(kWildcards) == std::string::npos) pattern.insert(draw.Below(pattern.size() + 1), "*");
  if (pattern.size() > 126) pattern.resize(126);
  if (pattern.find_first_of(kWildcards) == std::string::npos) pattern.back() = '*';
  if (draw.OneIn(30)) pattern = Repeated(pattern + "*", 127);  // refused: too long
  return WithoutNul(pattern, '#');
}

std::vector<std::string> DrawFuzzySearch(Draw& draw, const std::vector<std::string>& lines, const std::string& name,
                                         const std::string& size) {
  const size_t bound = draw.Below(5);
  std::string boundText = std::to_string(bound);
  if (draw.OneIn(20)) boundText = "-1";  // no bound at all
  if (draw.OneIn(20)) boundText = draw.OneIn(2) ? " " + boundText : boundText + "x";
  std::string typed;
  if (!lines.empty() && !draw.OneIn(20)) {
    typed = draw.Pick(lines).substr(0, 126);
    typed = Edited(draw, typed, draw.Below(bound + 2), "abAB -\xE9");
  }
  if (draw.OneIn(30)) typed = Repeated(typed + "q", 127);  // refused: too long
  if (typed.size() > 127) typed.resize(126);
  return {boundText, WithoutNul(typed, 'a'), name, size};
}

// What the format's library decodes of a file, stream after stream, up to the first fault. The
// output is taken as it comes, so that none that came before a fault is lost (the tools keep back
// what they had not yet written): what Wispmark decodes before a break is at most this.
std::string GunzipAsFarAsItGoes(const std::string& file) {
  std::string text;
  std::vector<char> out(1 << 16);
  for (size_t at = 0;
       at + 1 < file.size() && static_cast<uint8_t>(file[at]) == 0x1f && static_cast<uint8_t>(file[at + 1]) == 0x8b;) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) break;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + at));
    z.avail_in = static_cast<uInt>(file.size() - at);
    int status = Z_OK;
    while (status == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      text.append(out.data(), out.size() - z.avail_out);
      if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0) status = Z_BUF_ERROR;
    }
    at = file.size() - z.avail_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END) break;
  }
  return text;
}

std::string Bunzip2AsFarAsItGoes(const std::string& file) {
  std::string text;
  std::vector<char> out(1 << 16);
  for (size_t at = 0; file.compare(at, 3, "BZh") == 0;) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) break;
    z.next_in = const_cast<char*>(file.data() + at);
    z.avail_in = static_cast<unsigned>(file.size() - at);
    int status = BZ_OK;
    while (status == BZ_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<unsigned>(out.size());
      status = BZ2_bzDecompress(&z);
      text.append(out.data(), out.size() - z.avail_out);
      if (status == BZ_OK && z.avail_in == 0 && z.avail_out != 0) status = BZ_UNEXPECTED_EOF;
    }
    at = file.size() - z.avail_in;
    BZ2_bzDecompressEnd(&z);
    if (status != BZ_STREAM_END) break;
  }
  return text;
}

std::string UnxzAsFarAsItGoes(const std::string& file) {
  std::string text;
  std::vector<uint8_t> out(1 << 16);
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&z, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return text;
  z.next_in = reinterpret_cast<const uint8_t*>(file.data());
  z.avail_in = file.size();
  for (lzma_ret status = LZMA_OK; status == LZMA_OK;) {
    z.next_out = out.data();
    z.avail_out = out.size();
    status = lzma_code(&z, LZMA_FINISH);
    text.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
  }
  lzma_end(&z);
  return text;
}

// One byte in at a time: a call that fails gives nothing, so the frames' output before it is all here.
std::string UnzstdAsFarAsItGoes(const std::string& file) {
  std::string text;
  std::vector<char> out(1 << 18);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  bool failed = false;
  for (size_t at = 0; at < file.size() && !failed; ++at) {
    ZSTD_inBuffer in{file.data() + at, 1, 0};
    // Until the byte is taken and all the output it made is out.
    for (bool full = true; !failed && (in.pos < in.size || full);) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      failed = ZSTD_isError(ZSTD_decompressStream(context, &output, &in));
      if (!failed) text.append(out.data(), output.pos);
      full = output.pos == output.size;
    }
  }
  ZSTD_freeDCtx(context);
  return text;
}

// The compressors of the stored forms, and the tools that judge a mutated file.
struct StoredForm {
  const char* Suffix;
  size_t MagicBytes;    // a file whose first bytes are no longer these is searched as its bytes
  const char* Command;  // compresses standard input to standard output
  const char* Test;     // judges the file `in`: exit status 0 where it accepts it
  std::string (*Decode)(const std::string& file);
};

const StoredForm kForms[] = {
    {".gz", 2, "gzip -c -1", "gzip -t < in", GunzipAsFarAsItGoes},
    {".xz", 6, "xz -c -1 -T1 --block-size=16KiB", "xz -t in", UnxzAsFarAsItGoes},
    {".zst", 4, "zstd -q -c -1", "zstd -q -t in", UnzstdAsFarAsItGoes},
    {".bz2", 3, "bzip2 -c -1", "bzip2 -t in", Bunzip2AsFarAsItGoes},
};

// A compressed file changed as damage or a careless join would: one bit flipped, the file cut,
// bytes inserted, a unit duplicated or two units swapped. `units` are the units' starts.
std::string Mutate(Draw& draw, std::string file, const std::vector<size_t>& units, std::string& how) {
  std::vector<size_t> bounds = units;
  bounds.push_back(file.size());
  const size_t unit = draw.Below(units.size());
  switch (draw.Below(5)) {
    case 0: {
      const size_t bit = draw.Below(file.size() * 8);
      file[bit / 8] = static_cast<char>(file[bit / 8] ^ (0x80 >> (bit % 8)));
      how = "bit " + std::to_string(bit) + " flipped";
      break;
    }
    case 1: {
      const size_t keep = draw.Below(file.size());
      file.resize(keep);
      how = "cut to " + std::to_string(keep) + " bytes";
      break;
    }
    case 2: {
      const size_t at = draw.Below(file.size() + 1);
      std::string bytes;
      for (size_t n = draw.Between(1, 16); n > 0; --n) bytes += static_cast<char>(draw.OneIn(3) ? 0 : draw.Below(256));
      file.insert(at, bytes);
      how = std::to_string(bytes.size()) + " bytes inserted at " + std::to_string(at);
      break;
    }
    case 3: {
      const std::string copy = file.substr(bounds[unit], bounds[unit + 1] - bounds[unit]);
      file.insert(bounds[unit + 1], copy);
      how = "unit " + std::to_string(unit) + " duplicated";
      break;
    }
    default: {
      if (units.size() < 2) {
        file += file;
        how = "the file doubled";
        break;
      }
      const size_t first = draw.Below(units.size() - 1);
      const size_t second = first + 1 + draw.Below(units.size() - 1 - first);
      const std::string a = file.substr(bounds[first], bounds[first + 1] - bounds[first]);
      const std::string b = file.substr(bounds[second], bounds[second + 1] - bounds[second]);
      file = file.substr(0, bounds[first]) + b + file.substr(bounds[first + 1], bounds[second] - bounds[first + 1]) +
             a + file.substr(bounds[second + 1]);
      how = "units " + std::to_string(first) + " and " + std::to_string(second) + " swapped";
      break;
    }
  }
  return file;
}

// The mutated file as its tool judges it, and what its library decodes of it, whole or up to the break.
void JudgeByTheTool(FuzzCase& c, const StoredForm& form) {
  ScratchFolder folder;
  folder.Write("in", c.Stored);
  const int status = std::system(("cd '" + folder.Path() + "' && " + form.Test + " >/dev/null 2>&1").c_str());
  c.Refused = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  c.Text = form.Decode(c.Stored);
}

// The text as the file keeps it: mostly as it is, else compressed in parts, each part a unit
// (member, stream, frame); the name takes the format's suffix. Drawn apart from the case, so that
// a seed's text and strings stay those it always had; a mutation is drawn apart again.
void DrawStoredForm(uint64_t seed, FuzzCase& c) {
  Draw draw(seed ^ 0x9e3779b97f4a7c15u);
  c.Stored = c.Text;
  if (!draw.OneIn(3)) return;
  const StoredForm& form = kForms[draw.Below(std::size(kForms))];
  std::vector<size_t> cuts{0, c.Text.size()};
  for (size_t n = draw.Below(4); n > 0; --n) cuts.push_back(draw.Below(c.Text.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  ScratchFolder folder;
  c.Stored.clear();
  std::vector<size_t> units;
  for (size_t p = 0; p + 1 < cuts.size(); ++p) {
    folder.Write("part", c.Text.substr(cuts[p], cuts[p + 1] - cuts[p]));
    const std::string command = std::string(form.Command) + " < " + folder.File("part") + " > " + folder.File("unit");
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    units.push_back(c.Stored.size());
    c.Stored += ReadWholeFile(folder.File("unit"));
  }
  c.DiskName += form.Suffix;
  Draw mutation(seed ^ 0x2545f4914f6cdd1du);
  if (!mutation.OneIn(3) || c.Stored.empty()) return;
  const std::string magic = c.Stored.substr(0, form.MagicBytes);
  c.Stored = Mutate(mutation, c.Stored, units, c.Mutation);
  if (c.Stored.starts_with(magic)) {
    JudgeByTheTool(c, form);
  } else {
    c.Text = c.Stored;  // no longer the format's: searched as the bytes it holds
  }
}

FuzzCase DrawCase(uint64_t seed) {
  Draw draw(seed);
  FuzzCase c;
  c.Seed = seed;
  // Mostly 1 to 8 KB, so that a small file makes many fills; now and then a buffer large enough
  // for lines at the exact and wildcards limits.
  const bool large = draw.OneIn(6);
  c.Kilobytes = large ? static_cast<int>(draw.Between(21, 64)) : static_cast<int>(draw.Between(1, 8));
  c.SizeArgument = std::to_string(c.Kilobytes);
  if (draw.OneIn(40))
    c.SizeArgument = draw.Pick(std::vector<std::string>{"0", "-2", "x", "2097152", " 4", "+3", "6KB"});
  c.Threads = std::to_string(draw.Between(1, 17));
  c.Text = DrawText(draw, c.Kilobytes, large);
  c.DiskName = draw.OneIn(4) ? Repeated("name", draw.Between(100, 200)) + ".txt" : "t.txt";
  DrawStoredForm(seed, c);
  c.TypedName = c.DiskName;
  // A long name makes bracketed dump lines much longer than the lines they show.
  if (draw.OneIn(3)) {
    std::string dots;
    for (size_t n = draw.Between(10, 500); n > 0; --n) dots += "./";
    c.TypedName = dots + c.DiskName;
  }
  // Drawn apart from the case too: a quarter of the plain files come through a pipe, but for a
  // text that starts with a compressed format's magic, which a stream decodes.
  Draw pipeDraw(seed ^ 0x5851f42d4c957f2du);
  const auto head = reinterpret_cast<const uint8_t*>(c.Text.data());
  const bool looksCompressed =
      wispmark::ClassifyStreamHead({head, std::min(c.Text.size(), wispmark::kLongestStreamMagic)}).Head ==
      wispmark::StreamHead::Compressed;
  if (c.Stored == c.Text && !looksCompressed && pipeDraw.OneIn(4)) {
    c.PipeChunk = pipeDraw.OneIn(3) ? pipeDraw.Between(1, 64) : pipeDraw.Between(1, 1 << 17);
    c.TypedName = "/dev/stdin";
  }
  const std::vector<std::string> lines = TerminatedLines(c.Text);
  c.Searches.push_back({DrawExactString(draw, c.Text), c.TypedName, c.SizeArgument});
  c.Searches.push_back({DrawPattern(draw, lines), c.TypedName, c.SizeArgument});
  c.Searches.push_back(DrawFuzzySearch(draw, lines, c.TypedName, c.SizeArgument));
  return c;
}

std::string Printable(const std::string& text, size_t longest = 160) {
  std::string out;
  for (const unsigned char c : text.substr(0, longest)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (text.size() > longest) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// The report's count line, or empty.
std::string CountLine(const std::string& console) {
  for (const char* start : {"\nWispmark: Dumped xgrams: ", "\nWispmark: Total/Checked/Dumped xgrams: "}) {
    const size_t at = console.find(start);
    if (at != std::string::npos) return console.substr(at + 1, console.find('\n', at + 1) - at - 1);
  }
  return "";
}

// A shell command that repeats the run in the kept folder.
std::string Command(const FuzzCase& c, const std::vector<std::string>& parameters) {
  std::string command = "OMP_NUM_THREADS=" + c.Threads + " Wispmark";
  for (const std::string& parameter : parameters) {
    command += " $'";
    for (const unsigned char b : parameter) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      command += (b >= 0x20 && b < 0x7F && b != '\'' && b != '\\') ? std::string(1, static_cast<char>(b)) : escaped;
    }
    command += "'";
  }
  return command + (c.PipeChunk != 0 ? " < " + c.DiskName : "") + "\n";
}

std::string KeepCase(const FuzzCase& c, const char* regime, const std::vector<std::string>& parameters,
                     const WispmarkRun& run, const ReferenceOutcome& expected) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("wispmark-fuzz-seed-" + std::to_string(c.Seed) + "-" + regime);
  std::filesystem::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  write(c.DiskName, c.Stored);
  write("Wispmark.txt", run.Dump);
  write("expected-Wispmark.txt", expected.Dump);
  write("console.txt", run.Console);
  write("command.sh", Command(c, parameters));
  return folder.string();
}

// Where two dumps part, shown as the dump lines around it.
std::string FirstDifference(const std::string& actual, const std::string& expected) {
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const size_t lineStart = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;
  return "dumps differ at byte " + std::to_string(at) + " (" + std::to_string(actual.size()) + " bytes, expected " +
         std::to_string(expected.size()) +
         ")\n  actual:   " + Printable(actual.substr(std::min(lineStart, actual.size()), 200)) +
         "\n  expected: " + Printable(expected.substr(std::min(lineStart, expected.size()), 200));
}

// Whether `shorter` is whole dump lines of `longer`, from its start.
bool WholeLinesOf(const std::string& shorter, const std::string& longer) {
  return longer.starts_with(shorter) && (shorter.empty() || shorter.ends_with("\r\n"));
}

// A file the tool refuses: the run stops at the decoded byte its message names, N, as a run over
// the first N bytes of what the tool decodes would end, but with exit code 1 and that message
// where the run would finish. Where a stop of the search comes first (a 127-byte fuzzy line, a
// line too long for a fill), N is not told, and which fill is the last, unsplit, depends on it:
// the dump is then whole lines of the dump that a buffer too large for any such stop gives (of the
// same parity), up to that search's own stop.
std::string RefusedFileProblem(const FuzzCase& c, const std::vector<std::string>& parameters, const WispmarkRun& run) {
  const std::string failed = "\nWispmark: Reading " + parameters[parameters.size() - 2] + " file failed (";
  const size_t message = run.Console.find(failed);
  const size_t at = run.Console.find(" at decoded byte ", message);
  uint64_t broke = c.Text.size();
  if (message != std::string::npos && at != std::string::npos) {
    broke = 0;
    for (size_t k = at + 17;
         k < run.Console.size() && (std::isdigit(static_cast<unsigned char>(run.Console[k])) || run.Console[k] == ',');
         ++k)
      if (run.Console[k] != ',') broke = broke * 10 + static_cast<uint64_t>(run.Console[k] - '0');
  }
  // A gzip member's check comes at its end, and its text is searched before it: ISA-L may hand on
  // bytes of a damaged member past where the tool's decoder stops. Those are damaged text, which
  // the documentation allows; the dump must still begin with the whole lines the tool decodes.
  const bool checkedAtTheEnd = c.DiskName.ends_with(".gz") && message != std::string::npos;
  if (broke > c.Text.size() && !checkedAtTheEnd)
    return "it broke at decoded byte " + std::to_string(broke) + ", past what the tool decodes";
  const bool pastTheTool = broke > c.Text.size();
  std::string before = c.Text.substr(0, std::min<uint64_t>(broke, c.Text.size()));
  // The bytes behind the last line feed before a break are no line.
  // A string with a line feed found in a whole line before the break may run on into the half
  // line behind it: such a line is dumped too, so the dump may also be whole lines of the search
  // of the text with that half line, at least as many as without it.
  const std::string withHalfLine = before;
  if (message != std::string::npos) before.resize(before.rfind('\n') + 1);
  const ReferenceOutcome expected = ReferenceSearch(before, parameters);
  std::string problem;
  if (expected.ExitCode == 0) {
    if (run.ExitCode != 1 || message == std::string::npos)
      problem = "exit code " + std::to_string(run.ExitCode) + " for a file its tool refuses, expected a read failure";
  } else if (run.ExitCode != expected.ExitCode || !run.Console.ends_with(expected.Message)) {
    problem = "exit code " + std::to_string(run.ExitCode) + ", expected the stop before the break (" +
              std::to_string(expected.ExitCode) + ", '" + Printable(expected.Message) + "')";
  }
  if (problem.empty() && pastTheTool)
    return run.Dump.starts_with(expected.Dump) ? "" : FirstDifference(run.Dump, expected.Dump);
  if (problem.empty() && run.Dump != expected.Dump && message != std::string::npos && withHalfLine != before &&
      run.Dump.starts_with(expected.Dump) && WholeLinesOf(run.Dump, ReferenceSearch(withHalfLine, parameters).Dump))
    return "";
  if (problem.empty() && run.Dump != expected.Dump) problem = FirstDifference(run.Dump, expected.Dump);
  if (problem.empty() || message != std::string::npos) return problem;
  std::vector<std::string> unbounded = parameters;
  unbounded.back() = std::atoi(parameters.back().c_str()) % 2 == 0 ? "2097150" : "2097151";
  const ReferenceOutcome whole = ReferenceSearch(c.Text, unbounded);
  const bool searchStop =
      (run.ExitCode == 2 && whole.ExitCode == 2 && run.Console.ends_with(whole.Message)) ||
      (run.ExitCode == 1 && run.Console.ends_with("Too long line encountered. Increase Master-Buffer size.\n"));
  return searchStop && WholeLinesOf(run.Dump, whole.Dump) ? "" : problem;
}

struct Tally {
  std::map<std::string, int> Outcomes;  // "exact exit 0 with dump" and the like
  int Cases = 0, Failing = 0;
};

// Runs the case's three searches; true when every one agrees with the reference.
bool RunCase(const FuzzCase& c, Tally& tally) {
  ScratchFolder folder;
  folder.Write(c.DiskName, c.Stored);
  const char* regimes[] = {"exact", "wildcards", "fuzzy"};
  bool agrees = true;
  for (size_t k = 0; k < c.Searches.size(); ++k) {
    const std::vector<std::string>& parameters = c.Searches[k];
    std::filesystem::remove(folder.File("Wispmark.txt"));  // a refusal leaves none behind
    const ReferenceOutcome expected = ReferenceSearch(c.Text, parameters);
    const WispmarkRun run = c.PipeChunk != 0 ? RunWispmarkOnPipe(folder, parameters, c.Threads, c.Stored, c.PipeChunk)
                                             : RunWispmark(folder, parameters, c.Threads);
    tally.Outcomes[std::string(regimes[k]) + " exit " + std::to_string(expected.ExitCode) +
                   (expected.Dump.empty() ? "" : " with dump")]++;
    std::string problem;
    if (c.Refused) {
      problem = RefusedFileProblem(c, parameters, run);
    } else if (run.ExitCode != expected.ExitCode) {
      problem = "exit code " + std::to_string(run.ExitCode) + ", expected " + std::to_string(expected.ExitCode);
    } else if (expected.ExitCode == 0 && CountLine(run.Console) != expected.CountLine) {
      problem = "count line '" + CountLine(run.Console) + "', expected '" + expected.CountLine + "'";
    } else if (expected.ExitCode != 0 && !run.Console.ends_with(expected.Message)) {
      problem = "console does not end with '" + Printable(expected.Message) + "'";
    } else if (run.Dump != expected.Dump) {
      problem = FirstDifference(run.Dump, expected.Dump);
    }
    if (problem.empty()) continue;
    agrees = false;
    std::string shown;
    for (const std::string& parameter : parameters) shown += " '" + Printable(parameter, 60) + "'";
    ADD_FAILURE() << "seed " << c.Seed << ", " << regimes[k] << ":" << shown << ", OMP_NUM_THREADS=" << c.Threads
                  << ", file of " << c.Text.size() << " bytes (" << c.DiskName.substr(c.DiskName.rfind('.'))
                  << (c.PipeChunk != 0 ? ", piped" : "") << (c.Mutation.empty() ? "" : ", " + c.Mutation)
                  << (c.Refused ? ", refused by its tool" : "") << ")\n  " << problem << "\n  console ends: "
                  << Printable(run.Console.substr(run.Console.size() - std::min<size_t>(run.Console.size(), 120)))
                  << "\n  case kept in " << KeepCase(c, regimes[k], parameters, run, expected)
                  << "\n  again: whole_program_fuzz --seed=" << c.Seed;
  }
  ++tally.Cases;
  tally.Failing += !agrees;
  const size_t dot = c.DiskName.rfind('.');
  tally.Outcomes[c.PipeChunk != 0 ? "source: pipe" : "source: file " + c.DiskName.substr(dot)]++;
  if (!c.Mutation.empty())
    tally.Outcomes[c.Refused ? "mutated: refused by its tool" : "mutated: accepted by its tool"]++;
  return agrees;
}

TEST(WholeProgramFuzz, RegressionSeeds) {
  if (OneSeedOnly) GTEST_SKIP();
  Tally tally;
  for (const auto& regression : kRegressionSeeds) {
    SCOPED_TRACE(regression.Note);
    RunCase(DrawCase(regression.Seed), tally);
  }
}

TEST(WholeProgramFuzz, RandomCasesForTheTimeLimit) {
  Tally tally;
  if (OneSeedOnly) {
    RunCase(DrawCase(TheSeed), tally);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t seed = FirstSeed;
  constexpr int kFailingCasesShown = 10;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < SecondsToRun) {
    RunCase(DrawCase(seed++), tally);
    if (tally.Failing == kFailingCasesShown) {
      std::printf("stopping after %d failing cases\n", kFailingCasesShown);
      break;
    }
  }
  // What the cases reached, so that a reader sees whether the drawing still covers the outcomes.
  std::printf("%d cases, seeds %llu to %llu, %d failing\n", tally.Cases, static_cast<unsigned long long>(FirstSeed),
              static_cast<unsigned long long>(seed - 1), tally.Failing);
  for (const auto& [outcome, count] : tally.Outcomes) std::printf("  %-32s %d\n", outcome.c_str(), count);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* seconds = std::getenv("WISPMARK_FUZZ_SECONDS")) SecondsToRun = std::atof(seconds);
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    if (argument.starts_with("--seed=")) {
      OneSeedOnly = true;
      TheSeed = std::stoull(argument.substr(7));
    } else if (argument.starts_with("--first-seed=")) {
      FirstSeed = std::stoull(argument.substr(13));
    } else {
      SecondsToRun = std::atof(argument.c_str());
    }
  }
  return RUN_ALL_TESTS();
}
