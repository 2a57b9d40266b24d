// bzip2 cut into independently decodable units (its blocks) and each unit decoded alone, so that
// many threads decode one file at once. Reads no byte outside the span it is given; never throws.
// FindBzip2Units runs its own std::threads (it may be called from inside an OpenMP team, whose
// nested regions would run on one thread); DecodeBzip2Unit is re-entrant and keeps, per thread,
// libbz2's state (4 bytes per byte of the block size, 3.7 MB at level 9; up to four such kept for
// reuse), a copy of the unit's bits (about 1 MB as written; a block whose code-length tables take
// many steps, as no compressor writes them, is copied whole) and the block's decoded bytes, held
// until its CRC has checked (at most 8 MiB; a block that decodes to more is decoded twice).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "searcher/decode/compressed_formats.h"

namespace wispmark {

// One independently decodable bzip2 block: from its 48-bit block magic to the bit before the next
// block's magic or the stream's end-of-stream magic. Bit positions count from the file's first
// byte, most significant bit first. Or, with Walk, the streams from a stream header to the file's
// end, decoded in order.
struct Bzip2Unit {
  uint64_t FirstBit;   // of the block magic 0x314159265359; Walk: of the stream header "BZh?"
  uint64_t EndBit;     // one past the block's last bit; Walk: the file's end
  uint32_t BlockCrc;   // as stored in the block header
  char Level;          // '1'..'9' from the stream header "BZh?" (the block size the stream declares)
  bool EndsStream;     // the end-of-stream magic follows: the stream's combined CRC is checked after this block
  uint32_t StreamCrc;  // when EndsStream: the combined CRC stored after the end-of-stream magic
  bool Walk;           // the unit is every stream from FirstBit on, each block found by decoding
};

// The units of compressed[0..size), in file order, across every concatenated stream. A stream of
// no block (bzip2 of empty input) yields no unit; its stored CRC, which must be 0, is checked here.
// A magic that occurs by chance inside a block's data is told from a real one by the block header
// that must follow it and, for an end-of-stream magic, by the stream header or file end after it,
// or by the stream's CRC; every stream's stored CRC is checked here against its blocks' stored
// CRCs. Where they disagree, a chance magic with a sound header may have split a block: the one
// candidate whose removal makes them agree, if there is exactly one, is joined to the block before.
// A stream that no one candidate explains (more such magics, or a damaged file), and every stream
// when the scan finds more than mostCandidates magics (the bound on the layout's memory, about 56
// bytes each), becomes one Walk unit to the file's end.
// Bytes after a stream that start no stream are ignored, as bzip2 ignores them.
// When Good is false, Units holds the units before the break, complete, so that a caller can decode
// them and report the break after their bytes; FailedAtByte is the compressed byte where the
// structure broke (no stream header, a cut file, a stream header followed by no block).
struct Bzip2Layout {
  std::vector<Bzip2Unit> Units;
  bool Good;
  uint64_t FailedAtByte;
  char Reason[96];
};
inline constexpr size_t kMostBzip2Candidates = 1 << 20;
[[nodiscard]] Bzip2Layout FindBzip2Units(std::span<const uint8_t> compressed, int threads,
                                         size_t mostCandidates = kMostBzip2Candidates);

// Decodes one unit, handing the decoded bytes in order to `sink` in pieces of any size (the sink
// may block, and returns false to abandon the unit: then Abandoned is true and Good false). Checks
// the block's CRC, and that the unit holds exactly one block; a Walk unit checks every block and
// stream CRC. Re-entrant: many threads decode different units of the same file at once.
// DecodedBytes counts the bytes handed to the sink. A block's bytes are handed over only once its
// CRC has checked, so every byte handed over is right: a failing block unit hands over none,
// except with a reason that starts "bzip2: corrupt data after the block" (its block checked, and
// bytes that start no block follow it); a failing Walk unit hands over the blocks before the break.
[[nodiscard]] UnitDecoded DecodeBzip2Unit(std::span<const uint8_t> compressed, const Bzip2Unit& unit, UnitSink sink);

// The stream's combined CRC from its blocks' CRCs, in order, starting from 0; the caller compares it
// with StreamCrc after the unit that EndsStream: combined = rotl(combined, 1) ^ blockCrc.
[[nodiscard]] constexpr uint32_t CombineBzip2Crc(uint32_t combined, uint32_t blockCrc) {
  return std::rotl(combined, 1) ^ blockCrc;
}

// bzip2's CRC-32 (polynomial 0x04C11DB7, most significant bit first, inverted in and out) of
// bytes, continued from `crc` (start from 0). A block's CRC is that of its decoded bytes.
[[nodiscard]] uint32_t Bzip2Crc(uint32_t crc, const uint8_t* bytes, size_t length);

}  // namespace wispmark
