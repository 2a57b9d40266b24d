// One bzip2 block decoded by our own code: the header, the Huffman-coded move-to-front symbols
// through lookup tables, the inverse Burrows-Wheeler transform as interleaved walks, and the final
// run-length stage, checked against the block's CRC before a single byte is handed over.
// Pure and re-entrant: reads only the unit's bytes (FirstBit / 8 to (EndBit + 7) / 8) of the span;
// never throws; every loop is bounded by the block's declared sizes. Each thread keeps its own
// workspace, sized by the largest level it has met: 5 bytes per byte of the block size (the walk's
// 32-bit entries, and the bytes before the final run-length stage), 370 KiB of chunks and tables,
// a 64 KiB staging buffer for the output, and the places of the block's runs (4 bytes each, at
// most one per 5 bytes of the block): 4.9 MB at level 9 for text, 5.6 MB at most.
// A block it does not take (randomised, malformed, a CRC that disagrees, a code it does not know)
// is refused before any byte reaches the sink, so that the caller can hand it to libbz2 instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "searcher/bzip2/bzip2_units.h"

namespace wispmark {

enum class Bzip2BlockVerdict {
  Decoded,    // every byte handed over; the CRC matched the block's and the unit's, the block ends at EndBit
              // (with Bzip2CrcCheck::LeftToCaller, the CRC is only computed)
  Refused,    // nothing handed over; Why says what was not taken
  Abandoned,  // the sink returned false part way
};

struct Bzip2BlockDecoded {
  Bzip2BlockVerdict Verdict;
  uint64_t DecodedBytes;  // handed to the sink
  uint32_t Crc;           // of the decoded bytes, when Decoded: the caller combines it into the stream's
  const char* Why;        // when Refused: a static text, e.g. "randomised block"
};

// Whether a block whose bytes disagree with its CRC is refused (the product's way) or handed over
// all the same with the CRC it has, for the caller to compare: the fuzz target's way of comparing
// every block that decodes at all with libbz2's bytes, which libbz2 hands over before its check.
enum class Bzip2CrcCheck { Refuse, LeftToCaller };

// Decodes the block that starts at unit.FirstBit (its magic) and must end exactly at unit.EndBit,
// handing its bytes in order to `sink` in pieces of any size. unit.Level bounds the block.
[[nodiscard]] Bzip2BlockDecoded DecodeBzip2Block(std::span<const uint8_t> compressed, const Bzip2Unit& unit,
                                                 UnitSink sink, Bzip2CrcCheck check = Bzip2CrcCheck::Refuse);

// DecodeBzip2Unit's first try: true when our decoder settled the unit (every byte decoded and
// checked, or the sink abandoned it), with `decoded` filled as DecodeBzip2Unit fills it; false,
// with nothing handed over, when it refused the block for libbz2 to decode.
[[nodiscard]] bool DecodeBzip2UnitOurselves(std::span<const uint8_t> compressed, const Bzip2Unit& unit, UnitSink sink,
                                            UnitDecoded& decoded);

// bzip2's CRC (as Bzip2Crc) eight bytes a step; the same values.
[[nodiscard]] uint32_t Bzip2CrcFast(uint32_t crc, const uint8_t* bytes, size_t length);

}  // namespace wispmark
