/*
 * Keeps the four formats in one table and searches it in order, by name alone or by name and first
 * bytes together.
 */
#include "searcher/decode/compressed_formats.h"

namespace wispmark {

namespace {

// Copies, made at start-up: nothing looks at the table before main.
const CompressedFormat kFormats[] = {kBzip2Format, kGzipFormat, kXzFormat, kZstdFormat};

}  // namespace
std::span<const CompressedFormat> CompressedFormats() { return kFormats; }

bool HasCompressedSuffix(std::string_view name) {
  for (const CompressedFormat& format : kFormats)
    if (name.ends_with(format.Suffix)) return true;
  return false;
}

const CompressedFormat* DetectCompressedFormat(std::string_view name, std::span<const uint8_t> head) {
  for (const CompressedFormat& format : kFormats) {
    // Points into the table's copies, not at kXzFormat and its like: valid until exit, but not
    // comparable by address.
    if (name.ends_with(format.Suffix) && format.StartsTheFormat(head)) return &format;
  }
  return nullptr;
}

}  // namespace wispmark
