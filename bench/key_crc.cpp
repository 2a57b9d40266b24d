#include "bench/key_crc.h"

#include "bench/crc32c2_8slice.h"
#include "bench/key_text.h"

namespace slotmeter {

namespace {

uint32_t CrcOfKey(uint64_t value) {
  KeyText text;
  RenderKeyText(value, text);
  return CRC32C2_8slice(text.Bytes, kKeyTextLength);
}

}  // namespace

KeyCrc::KeyCrc() : KeyZero(CrcOfKey(0)) {
  for (int byte = 0; byte < 8; ++byte) {
    Terms[byte][0] = 0;
    for (unsigned bits = 1; bits < 256; ++bits) {
      const unsigned lowest = bits & (0u - bits);
      const uint32_t bitTerm = CrcOfKey(uint64_t{lowest} << (8 * byte)) ^ KeyZero;
      Terms[byte][bits] = Terms[byte][bits ^ lowest] ^ bitTerm;
    }
  }
}

void KeyCrc::Lanes(const uint64_t (&firstValue)[8], uint64_t step, uint32_t keys, uint32_t (*out)[8]) const {
  for (int r = 0; r < 8; ++r) {
    uint64_t value = firstValue[r];
    uint32_t high = static_cast<uint32_t>(value >> 32);
    uint32_t highPart = High(high);
    for (uint32_t i = 0; i < keys; ++i, value += step) {
      if (static_cast<uint32_t>(value >> 32) != high) {
        high = static_cast<uint32_t>(value >> 32);
        highPart = High(high);
      }
      out[i][r] = highPart ^ Low(static_cast<uint32_t>(value));
    }
  }
}

}  // namespace slotmeter
