// Raw deflate (RFC 1951) decoded from any block boundary, also where the 32 KiB window before it
// is unknown: then a back-reference into that window writes a marker, symbol 256 + i for the
// window's byte i (0 the oldest), which ResolveMarkers replaces once the window is known. The
// decoder stops at every block boundary, so that its caller can stop exactly where the next unit
// of a member starts, and tells where it is in bits.
//
// Input: the whole compressed span; the decoder never reads a byte outside it (bits past its end
// read as zeros and make the decoding stop as cut, before any symbol made from them is written).
// Output: the caller's buffer of Symbol (uint8_t: bytes; uint16_t: bytes and markers); the decoder
// writes only below `capacity - kOutputSlack` plus the slack, and stops with OutputFull when a
// symbol might not fit. Failures use zlib's words. Re-entrant: an Inflater belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wispmark::inflate {

inline constexpr uint32_t kWindowBytes = 1 << 15;
inline constexpr uint16_t kFirstMarker = 256;
// Room the decoder keeps free past its last symbol: the longest match and its fast copy's overrun.
inline constexpr size_t kOutputSlack = 258 + 64;

// Bits of the input, least significant first, as deflate packs them.
struct BitReader {
  const uint8_t* Data;
  uint64_t Size;
  uint64_t Next;   // the next byte to load; past Size the bytes read as zeros
  uint64_t Bits;   // loaded bits, the next one lowest
  uint32_t Count;  // how many of Bits are loaded
};

[[nodiscard]] inline uint64_t BitPosition(const BitReader& reader) { return reader.Next * 8 - reader.Count; }
[[nodiscard]] inline bool Overran(const BitReader& reader) { return BitPosition(reader) > reader.Size * 8; }
void StartBits(BitReader& reader, std::span<const uint8_t> input, uint64_t bit);

// A canonical Huffman code as a lookup table: the first kPrimaryBits bits read index it directly,
// longer codes go on in subtables. Entries: bits 0-7 the bits to take, 8-11 the extra bits (or a
// subtable's index bits), 12-15 the kind, 16-31 the value (byte, length base, distance base or
// subtable offset).
struct HuffmanCode {
  static constexpr uint32_t kLiteralBits = 11;
  static constexpr uint32_t kDistanceBits = 8;
  uint32_t PrimaryBits;
  uint32_t Entries[(1 << kLiteralBits) + 288 * (1 << (15 - kLiteralBits))];
};

enum class EntryKind : uint32_t { Literal, Length, End, Subtable, Invalid, Distance };

enum class InflatePhase : uint8_t { BlockHeader, Stored, Coded, StreamEnd };

enum class Stop : uint8_t {
  BlockStart,   // at the next block's header, or (Phase StreamEnd) past the final block
  OutputFull,   // fewer than kOutputSlack + 258 places left: make room and call again
  MarkersGone,  // marker mode: the last kWindowBytes symbols hold no marker; go on with bytes
  Failed,       // Failure says why; the output holds every symbol before the faulty one
  Cut,          // the input ended inside the stream
};

struct Inflater {
  BitReader Reader;
  InflatePhase Phase;
  bool Final;                   // the block being decoded, or the one that just ended, is the last
  uint32_t StoredLeft;          // bytes of the stored block still to copy
  int64_t LastMarker;           // marker mode: index of the last marker written; -1 stands for the window
  const char* Failure;          // zlib's words: "invalid distance too far back"
  const HuffmanCode* Literals;  // the current block's codes: its own below, or the fixed ones
  const HuffmanCode* Distances;
  HuffmanCode OwnLiterals;
  HuffmanCode OwnDistances;
};

// Ready to decode from `bit`, the first bit of a block header. LastMarker starts at -1.
void StartInflate(Inflater& inflater, std::span<const uint8_t> input, uint64_t bit);

// Decodes into out[produced..) until a stop, advancing `produced`. Bytes: back-references may reach
// down to out[historyStart]; farther is a failure. Markers (uint16_t): back-references before
// out[0] write markers; historyStart is unused. Returns BlockStart before reading each block header
// (the caller looks at BitPosition and calls again to go on).
Stop Inflate(Inflater& inflater, uint8_t* out, size_t& produced, size_t capacity, size_t historyStart);
Stop Inflate(Inflater& inflater, uint16_t* out, size_t& produced, size_t capacity, size_t historyStart);

// Reads a dynamic block's header behind BFINAL and BTYPE (the reader just past them) and builds its
// codes. `strict` (the block finder): also refuses what zlib takes but no compressor writes, an
// incomplete literal/length code. Failure set when it returns false; a cut header is a failure too.
[[nodiscard]] bool ReadDynamicHeader(BitReader& reader, HuffmanCode& literals, HuffmanCode& distances, bool strict,
                                     const char*& failure);

// Markers replaced by the window's bytes: window holds the windowLength (at most kWindowBytes) bytes
// before the symbols; a marker that reaches before them is a back-reference too far back. Returns
// the index of the first such symbol, or symbols.size() when all resolved. `bytes` may be the
// symbols' own memory: byte i is written after symbol i is read and before symbol i + 1.
size_t ResolveMarkers(std::span<const uint16_t> symbols, const uint8_t* window, uint32_t windowLength, uint8_t* bytes);

// For perf/gzip_inflate_bench: a whole deflate stream, in bytes or with markers from its start,
// into a reused buffer of 4 MiB; the decoded length, or 0 when it failed.
uint64_t BenchInflate(std::span<const uint8_t> deflate, bool markers);

}  // namespace wispmark::inflate
