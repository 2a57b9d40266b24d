// bzip2 cut into independently decodable units (its blocks) and each unit decoded alone, so that
// many threads decode one file at once. Reads no byte outside the span it is given; never throws.
// FindBzip2Units runs its own std::threads (it may be called from inside an OpenMP team, whose
// nested regions would run on one thread); DecodeBzip2Unit is re-entrant and keeps, per thread,
// libbz2's state (4 bytes per byte of the block size, 3.7 MB at level 9; up to four such kept for
// reuse) and a copy of the unit's bits (at most about 2.3 MB at level 9, about 1 MB as written).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wispmark {

// One independently decodable bzip2 block: from its 48-bit block magic to the bit before the next
// block's magic or the stream's end-of-stream magic. Bit positions count from the file's first
// byte, most significant bit first.
struct Bzip2Unit {
  uint64_t FirstBit;   // of the block magic 0x314159265359
  uint64_t EndBit;     // one past the block's last bit
  uint32_t BlockCrc;   // as stored in the block header
  char Level;          // '1'..'9' from the stream header "BZh?" (the block size the stream declares)
  bool EndsStream;     // the end-of-stream magic follows: the stream's combined CRC is checked after this block
  uint32_t StreamCrc;  // when EndsStream: the combined CRC stored after the end-of-stream magic
};

// The units of compressed[0..size), in file order, across every concatenated stream. A stream of
// no block (bzip2 of empty input) yields no unit; its stored CRC, which must be 0, is checked here.
// A magic that occurs by chance inside a block's data is told from a real one by the block header
// that must follow it and, for an end-of-stream magic, by the stream header or file end after it;
// a chance magic that passed would make DecodeBzip2Unit fail, never decode wrong bytes.
// When Good is false, Units holds the units before the break, complete, so that a caller can decode
// them and report the break after their bytes; FailedAtByte is the compressed byte where the
// structure broke (no stream header, a cut file, bytes after the last stream).
struct Bzip2Layout {
  std::vector<Bzip2Unit> Units;
  bool Good;
  uint64_t FailedAtByte;
  char Reason[96];
};
[[nodiscard]] Bzip2Layout FindBzip2Units(std::span<const uint8_t> compressed, int threads);

// Decodes one unit, handing the decoded bytes in order to `sink` in pieces of any size (the sink
// may block, and returns false to abandon the unit: then Abandoned is true and Good false). Checks
// the block's CRC, and that the unit holds exactly one block. Re-entrant: many threads decode
// different units of the same file at once. DecodedBytes counts the bytes handed to the sink.
// The CRC can be checked only once the whole block is out: when Good is false, none of the bytes
// handed over is known to be right, and the unit breaks at its first decoded byte; except with a
// reason that starts "bzip2: corrupt data after the block", where all of them checked (the block's
// CRC matched) and it breaks after them.
struct UnitSink {
  void* Context;
  bool (*Take)(void* context, const uint8_t* bytes, size_t length);
};
struct UnitDecoded {
  bool Good;
  bool Abandoned;
  uint64_t DecodedBytes;
  char Reason[96];  // e.g. "bzip2: block CRC mismatch"
};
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
