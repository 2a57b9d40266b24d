// The compressed formats a textual file may come in, each cut into units that decode on their
// own, and the decoding of one unit into a sink. Pure functions over the compressed bytes (the
// caller maps the file); re-entrant: every call owns its decoder's state, so that many threads
// decode different units of one file at once. Never throws; reads nothing outside the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "searcher/decode/bzip2_units.h"

namespace wispmark {

struct GzipChain;

// Compressed bytes [Start, End) that decode without anything before them. First and Count
// select the format's own records in the layout (xz and bzip2 blocks); unused by the others.
struct CompressedUnit {
  uint64_t Start;
  uint64_t End;
  uint32_t First;
  uint32_t Count;
  uint64_t ExpectedBytes;  // what it decodes to as its headers say (xz, zstd), 0 when unknown; a hint only
};

// One xz block, from the file's index.
struct XzBlock {
  uint64_t Offset;  // of the block header in the file
  uint64_t TotalSize;
  uint64_t UnpaddedSize;
  uint64_t UncompressedSize;
  uint32_t Check;  // lzma_check of its stream
};

struct UnitLayout {
  std::vector<CompressedUnit> Units;
  // gzip: units start at byte patterns that look like a member's header, found without
  // decoding; one is a true start only when the member before it ends there (see
  // DecodeGzipUnit). The others' starts are exact.
  bool Speculative;
  // False: the file's structure broke after the last unit (a cut file, bytes that are no
  // frame); the caller decodes the units, then reports Reason after their bytes.
  bool Good;
  char Reason[96];
  std::vector<XzBlock> XzBlocks;
  std::vector<Bzip2Unit> Bzip2Blocks;
  // gzip: where each unit starts (a member or a block inside one) and what each leaves for the
  // unit behind it (gzip_chunks.h).
  std::shared_ptr<GzipChain> Gzip;
  // Called once the source closes, before its decoders are joined: wakes a unit's decoder that
  // waits for another unit's (null for formats whose units never wait for each other).
  void (*StopUnits)(const UnitLayout& layout);
};

// What a gzip unit's decoding found beyond its bytes: where its last member ended.
struct UnitEnd {
  UnitDecoded Decoded;
  uint64_t EndByte;  // compressed offset after the unit's last member (gzip), else its End
};

// Where a unit's decoder puts its bytes: straight into the reader's chunks (Room, then Commit
// of what it wrote there), or by a copy (Copy.Take, for decoders that own their buffer). Room
// and Commit take Copy.Context; Room gives null once the unit is abandoned.
struct DecodedSink {
  UnitSink Copy;
  uint8_t* (*Room)(void* context, size_t* length);
  void (*Commit)(void* context, size_t length);
};

struct CompressedFormat {
  std::string_view Name;    // in messages: "xz"
  std::string_view Suffix;  // of the file's name: ".xz"
  std::string_view Magic;   // the first bytes of every file of the format
  // Units smaller than groupBytes (compressed) take in the frames or members behind them.
  UnitLayout (*FindUnits)(std::span<const uint8_t> compressed, int threads, uint64_t groupBytes);
  UnitEnd (*DecodeUnit)(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit, DecodedSink sink);
};

// The format of a file named `name` whose first bytes are `head`: its suffix and its magic must
// both match; null for anything else, which is searched as plain bytes.
[[nodiscard]] const CompressedFormat* DetectCompressedFormat(std::string_view name, std::span<const uint8_t> head);

// Whether the name ends in a format's suffix: only then are the file's first bytes looked at.
[[nodiscard]] bool HasCompressedSuffix(std::string_view name);

// One file each: gzip_units.cpp, bzip2_format.cpp, xz_units.cpp, zstd_units.cpp.
extern const CompressedFormat kGzipFormat;
extern const CompressedFormat kBzip2Format;
extern const CompressedFormat kXzFormat;
extern const CompressedFormat kZstdFormat;

// Every format, for tests and the usage text.
[[nodiscard]] std::span<const CompressedFormat> CompressedFormats();

// Units are grouped up to at least this many compressed bytes, so that a file of tiny frames
// or members is not decoded one decoder set-up per frame (tests take smaller groups).
inline constexpr uint64_t kUnitGroupBytes = 1 << 20;

}  // namespace wispmark
