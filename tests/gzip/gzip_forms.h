// gzip files of every form a user meets, made from a text by the tools themselves: gzip at its
// levels, pigz, igzip, members cut apart, and Python's zlib for what the tools seldom write
// (fixed-Huffman and stored blocks, a header with every optional field).
#pragma once

#include <span>
#include <string>

#include "tests/driver/wispmark_runner.h"

struct GzipForm {
  const char* Name;
  const char* Command;  // reads %s/in.txt, writes %s/out.gz (%s: the scratch folder)
  bool OneMember;
};

[[nodiscard]] std::span<const GzipForm> GzipForms();

// The text compressed in that form, through files in the folder; the test fails when the tool does.
std::string MakeGzipForm(const ScratchFolder& folder, const GzipForm& form, const std::string& text);

// The first `bytes` of a bundled sample's text (samples/NAME.gz), real text as users have it.
std::string SampleText(const std::string& name, size_t bytes);

// Where a one-member file's deflate data begin, behind its header.
size_t GzipDataStart(const std::string& gzip);
