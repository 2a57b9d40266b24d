// libbz2 as the reference for one bzip2 unit: the unit's bits made into a one-block stream ("BZh"
// and the level, the bits from the block magic re-aligned to a byte, the end-of-stream magic and
// the block's CRC as the stream's) and decoded by libbz2 alone. Shared by the block decoder's test
// and the fuzz targets; header-only, since the fuzz build has no test libraries.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "searcher/bzip2/bzip2_units.h"

namespace bzip2_reference {

struct Decoded {
  bool Good = false;    // the stream ended where its bytes did, every CRC matched
  bool Capped = false;  // more than the cap: not compared
  std::string Text;
};

inline uint64_t BitsAt(std::span<const uint8_t> data, uint64_t bit, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 1 | ((data[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
  return value;
}

inline std::vector<uint8_t> OneBlockStream(std::span<const uint8_t> data, const wispmark::Bzip2Unit& unit) {
  std::vector<uint8_t> out = {'B', 'Z', 'h', static_cast<uint8_t>(unit.Level)};
  uint64_t pending = 0;
  int pendingBits = 0;
  auto put = [&](uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      pending = pending << 1 | ((value >> i) & 1);
      if (++pendingBits == 8) {
        out.push_back(static_cast<uint8_t>(pending));
        pending = 0;
        pendingBits = 0;
      }
    }
  };
  for (uint64_t bit = unit.FirstBit; bit < unit.EndBit; bit += 32) {
    const int count = static_cast<int>(std::min<uint64_t>(32, unit.EndBit - bit));
    put(BitsAt(data, bit, count), count);
  }
  put(0x177245385090, 48);
  put(unit.BlockCrc, 32);
  if (pendingBits > 0) put(0, 8 - pendingBits);
  return out;
}

// One bzip2 stream at the start of `bytes`, decoded by libbz2 alone: its text (no more than
// `cap` bytes), libbz2's last code (BZ_STREAM_END for a whole stream; BZ_UNEXPECTED_EOF where
// the bytes end first) and the bytes left behind the stream.
struct StreamDecoded {
  std::string Text;
  int Code = BZ_CONFIG_ERROR;
  bool Capped = false;
  size_t Left = 0;
};

inline StreamDecoded Libbz2Stream(std::span<const uint8_t> bytes, size_t cap) {
  StreamDecoded decoded;
  bz_stream state{};
  if (BZ2_bzDecompressInit(&state, 0, 0) != BZ_OK) return decoded;
  state.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
  state.avail_in = static_cast<unsigned>(bytes.size());
  std::vector<char> output(1 << 16);
  int code = BZ_OK;
  while (code == BZ_OK) {
    state.next_out = output.data();
    state.avail_out = static_cast<unsigned>(output.size());
    code = BZ2_bzDecompress(&state);
    const size_t got = output.size() - state.avail_out;
    decoded.Text.append(output.data(), got);
    if (decoded.Text.size() > cap) {
      decoded.Capped = true;
      break;
    }
    if (code == BZ_OK && got == 0 && state.avail_in == 0) code = BZ_UNEXPECTED_EOF;
  }
  decoded.Code = code;
  decoded.Left = state.avail_in;
  BZ2_bzDecompressEnd(&state);
  return decoded;
}

inline Decoded Libbz2Unit(std::span<const uint8_t> data, const wispmark::Bzip2Unit& unit,
                          size_t cap = size_t{64} << 20) {
  const std::vector<uint8_t> stream = OneBlockStream(data, unit);
  StreamDecoded decoded = Libbz2Stream(stream, cap);
  return {.Good = decoded.Code == BZ_STREAM_END && decoded.Left == 0,
          .Capped = decoded.Capped,
          .Text = std::move(decoded.Text)};
}

}  // namespace bzip2_reference
