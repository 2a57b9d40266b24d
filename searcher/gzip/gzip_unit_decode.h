// The decoding of one gzip unit (a member's header or a guessed block inside one, gzip_chunks.h)
// into its sink, for the gzip format's table entry. Re-entrant: each decoder thread keeps its own
// buffers (at most 8 MiB of markers and 24 MiB of bytes, touched as far as a unit fills them) and
// waits only for units before its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "searcher/decode/compressed_formats.h"

namespace wispmark {

// ISA-L's status of a failed inflate (ISAL_INVALID_...) in zlib's words ("invalid code"), as every
// gzip decoder says it: a file's units and a stream's members.
[[nodiscard]] const char* IsalFailure(int status);

[[nodiscard]] UnitEnd DecodeGzipUnit(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit,
                                     DecodedSink sink);

}  // namespace wispmark
