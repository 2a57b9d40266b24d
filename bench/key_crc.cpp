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

}  // namespace slotmeter
