/*
 * Makes test inputs by running shell commands in a scratch folder and reading back the files they
 * leave. A text goes to in.txt, a table entry's command turns it into out.gz, and those bytes
 * return as a string. Samples take the opposite way, unpacked and shortened to the size asked for.
 */
#include "tests/gzip/gzip_forms.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "searcher/gzip/gzip_member.h"

namespace {

// A member written byte by byte: FEXTRA, FNAME, FCOMMENT and FHCRC in its header, the deflate
// data from zlib with the strategy and level given, the trailer.
#define PYTHON_MEMBER(level, strategy)                                                                            \
  "python3 -c \"import zlib,struct,sys; d=open(sys.argv[1],'rb').read(); "                                        \
  "h=b'\\x1f\\x8b\\x08\\x1e'+struct.pack('<I',0)+b'\\x00\\xff'+struct.pack('<H',5)+b'extra'"                      \
  "+b'name.txt\\x00'+b'a comment\\x00'; h+=struct.pack('<H',zlib.crc32(h)&0xffff); "                              \
  "c=zlib.compressobj(" #level ",zlib.DEFLATED,-15,9,zlib." #strategy                                             \
  "); "                                                                                                           \
  "open(sys.argv[2],'wb').write(h+c.compress(d)+c.flush()+struct.pack('<II',zlib.crc32(d),len(d)&0xffffffff))\" " \
  "%s/in.txt %s/out.gz"

// The last entry cuts the text into five pieces and compresses each alone; the joined output is
// five members, hence false, and tests that decode a single deflate stream pass over it.
const GzipForm kForms[] = {
    {"gzip -1", "gzip -c -1 < %s/in.txt > %s/out.gz", true},
    {"gzip -6", "gzip -c -6 < %s/in.txt > %s/out.gz", true},
    {"gzip -9", "gzip -c -9 < %s/in.txt > %s/out.gz", true},
    {"pigz", "pigz -c -p 3 -b 32 < %s/in.txt > %s/out.gz", true},
    {"igzip -1", "igzip -c -1 < %s/in.txt > %s/out.gz", true},
    {"igzip -3", "igzip -c -3 < %s/in.txt > %s/out.gz", true},
    {"python, every header field", PYTHON_MEMBER(6, Z_DEFAULT_STRATEGY), true},
    {"python, fixed Huffman", PYTHON_MEMBER(6, Z_FIXED), true},
    {"python, stored", PYTHON_MEMBER(0, Z_DEFAULT_STRATEGY), true},
    {"members",
     "split -n 5 -d %s/in.txt %s/part && for p in %s/part0*; do gzip -c -6 $p; done > %s/out.gz && rm %s/part0*",
     false},
};

// Each pass searches from the start again, so the folder's own path must not contain "%s", or the
// loop would never end.
std::string Expand(const char* command, const std::string& folder) {
  std::string text = command;
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, folder);
  return text;
}

}  // namespace

std::span<const GzipForm> GzipForms() { return kForms; }

// A second call with the same folder overwrites in.txt and out.gz. A failing command is recorded
// without ending the call, so the read still follows.
std::string MakeGzipForm(const ScratchFolder& folder, const GzipForm& form, const std::string& text) {
  folder.Write("in.txt", text);
  const std::string command = Expand(form.Command, folder.Path());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadWholeFile(folder.File("out.gz"));
}

std::string SampleText(const std::string& name, size_t bytes) {
  ScratchFolder folder;
  const std::string command = "gzip -dc < '" + std::string(SAMPLES_FOLDER) + "/" + name + ".gz' | head -c " +
                              std::to_string(bytes) + " > " + folder.File("text");
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadWholeFile(folder.File("text"));
}

// Counted in bytes, while the inflater starts at a bit, so callers multiply by 8: the Python
// header takes 10 + 7 + 9 + 10 + 2 = 38 bytes, giving bit 304.
size_t GzipDataStart(const std::string& gzip) {
  bool cut = false;
  return wispmark::SkipGzipHeader(std::span(reinterpret_cast<const uint8_t*>(gzip.data()), gzip.size()), 0, cut);
}
