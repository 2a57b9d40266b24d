// The compressed formats a textual file may come in, each cut into units that decode on their
// own, and the decoding of one unit into a sink. Pure functions over the compressed bytes (the
// caller maps the file); re-entrant: every call owns its decoder's state (and a decoder thread's
// buffers for the blocks it holds until their checks pass), so that many threads decode different
// units of one file at once. Never throws; reads nothing outside the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace wispmark {

// Compressed bytes [Start, End) that decode without anything before them. First and Count
// select the format's own records in the layout (its blocks), where it keeps any.
struct CompressedUnit {
  uint64_t Start;
  uint64_t End;
  uint32_t First;
  uint32_t Count;
  uint64_t ExpectedBytes;  // what it decodes to as its headers say (xz, zstd), 0 when unknown; a hint only
  // Decoded only after the unit before it, whose window it needs (a chunk inside a gzip member):
  // never the first unit of a share of the file.
  bool FollowsTheOneBefore = false;
};

// A unit's start may be a guess (a gzip member's header found by its bytes, a bzip2 block
// found by its magic): a unit that proves it covers the next ones says so by its EndByte, and
// those are dropped unread. Units start in increasing order; a unit's End may reach one byte
// into the next unit (bzip2 blocks end inside a byte).
struct UnitLayout {
  std::vector<CompressedUnit> Units;
  // False: the file's structure broke after the last unit (a cut file, bytes that are no
  // frame); the caller decodes the units, then reports Reason after their bytes.
  bool Good;
  char Reason[96];
  // The format's own records (its blocks, from an index or a scan; gzip's chain of units, which
  // hand their windows on): made by its FindUnits, read only by its DecodeUnit, never by the
  // caller. Shared, so that a layout copies cheaply.
  std::shared_ptr<void> FormatRecords;
  // Called once the source closes, before its decoders are joined: wakes a unit's decoder that
  // waits for another unit's (null for formats whose units never wait for each other).
  void (*StopUnits)(const UnitLayout& layout);
  // Called before a decode that starts at `unit` instead of the file's first (one process's share
  // of the file): the format takes that unit for a true start. Null where no unit waits to be
  // told so.
  void (*BeginAt)(const UnitLayout& layout, int64_t unit);
};

// How a unit's decoding went (Good, Abandoned, the bytes handed to the sink, the reason).
struct UnitDecoded {
  bool Good;
  bool Abandoned;
  uint64_t DecodedBytes;
  char Reason[96];  // e.g. "bzip2: block CRC mismatch"
};

// The bytes a unit hands over, in order, in pieces of any size; Take may block, and returns
// false to abandon the unit.
struct UnitSink {
  void* Context;
  bool (*Take)(void* context, const uint8_t* bytes, size_t length);
};

// What a unit's decoding found beyond its bytes: the compressed byte where what it decoded
// ends. Units that start before it were covered by this one, and are dropped.
struct UnitEnd {
  UnitDecoded Decoded;
  uint64_t EndByte;  // at most the next unit's Start, unless the unit ran on over the next ones
};

// Where a unit's decoder puts its bytes: straight into the reader's chunks (Room, then Commit
// of what it wrote there), or by a copy (Copy.Take, for decoders that own their buffer). Room
// and Commit take Copy.Context; Room gives null once the unit is abandoned.
struct DecodedSink {
  UnitSink Copy;
  uint8_t* (*Room)(void* context, size_t* length);
  void (*Commit)(void* context, size_t length);
  // Null where not offered. After Hold, what Room and Commit take (at most kMostHeldBytes) is kept
  // from the reader until Release hands it on (keep) or drops it: a block is read only once its
  // check has passed, without a copy. Release is false once the unit is abandoned.
  void (*Hold)(void* context) = nullptr;
  bool (*Release)(void* context, bool keep) = nullptr;
};

// The most a unit's decoder holds at once through DecodedSink::Hold.
inline constexpr uint64_t kMostHeldBytes = 32 << 20;

struct CompressedFormat {
  std::string_view Name;    // in messages: "xz"
  std::string_view Suffix;  // of the file's name: ".xz"
  // Whether a file's first bytes (eight, or all it has) are the format's: its magic, or
  // (zstd) a skippable frame's.
  bool (*StartsTheFormat)(std::span<const uint8_t> head);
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

// liblzma's status (an lzma_ret) of a failed decoding in xz's words ("xz: corrupt data"), as every
// xz decoder says it: a file's units and a stream's blocks.
[[nodiscard]] const char* XzReason(int status);

// Every format, for tests and the usage text.
[[nodiscard]] std::span<const CompressedFormat> CompressedFormats();

// Units are grouped up to at least this many compressed bytes, so that a file of tiny frames
// or members is not decoded one decoder set-up per frame (tests take smaller groups).
inline constexpr uint64_t kUnitGroupBytes = 1 << 20;

}  // namespace wispmark
