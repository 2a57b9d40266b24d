// CRC32C2_8slice of a key's text, computed from the key value. A CRC over messages of one
// length is affine in the message bits, and two key texts differ only in the lowest bit of the
// digits that differ, so the CRC of any key is the CRC of key 0 XOR one term per set bit of
// the value: eight table lookups instead of a 79-byte pass. The terms are taken from
// CRC32C2_8slice itself, so the results are its results bit for bit. Read-only once built.
#pragma once

#include <cstdint>

namespace slotmeter {

class KeyCrc {
 public:
  // Needs CRC32C2_8slice_init to have run.
  KeyCrc();

  [[nodiscard]] uint32_t operator()(uint64_t value) const {
    return High(static_cast<uint32_t>(value >> 32)) ^ Low(static_cast<uint32_t>(value));
  }

  // The CRCs of eight runs of `keys` values each, run r from firstValue[r] on at `step`: value
  // i of run r to out[i][r]. The walk's lanes: with AVX2 and a step below 2^30, four values of
  // each run at once, their low halves' terms looked up a nibble at a time by byte shuffles.
  void Lanes(const uint64_t (&firstValue)[8], uint64_t step, uint32_t keys, uint32_t (*out)[8]) const;

  // The CRC is High(value's high half) XOR Low(its low half); the walk's high half changes only
  // every few dozen keys, so its part can be kept.
  [[nodiscard]] uint32_t High(uint32_t half) const { return KeyZero ^ Half(half, 4); }
  [[nodiscard]] uint32_t Low(uint32_t half) const { return Half(half, 0); }

 private:
  [[nodiscard]] uint32_t Half(uint32_t half, int firstByte) const {
    uint32_t crc = 0;
    for (int byte = 0; byte < 4; ++byte) crc ^= Terms[firstByte + byte][(half >> (8 * byte)) & 0xFF];
    return crc;
  }

  void LanesOneByOne(const uint64_t (&firstValue)[8], uint64_t step, uint32_t keys, uint32_t (*out)[8]) const;
  void LanesInBytes(const uint64_t (&firstValue)[8], uint64_t step, uint32_t keys, uint32_t (*out)[8]) const;

  uint32_t KeyZero;
  uint32_t Terms[8][256];  // [byte of the value][its bits]: XOR of the terms of those bits
  // [nibble of the low half][byte of the term][the nibble's value], twice over: byte j of the
  // low half's term of each value of one nibble, as a 32-byte shuffle table.
  alignas(32) uint8_t NibbleTermBytes[8][4][32];
};

}  // namespace slotmeter
