#include "bench/key_crc.h"

#include "bench/crc32c2_8slice.h"
#include "bench/key_text.h"

namespace slotmeter {

namespace {

uint32_t CrcOfKey(uint64_t value) {
  KeyText text;
  RenderKeyText(value, text);
  return CRC32C2_8slice(text.bytes, KeyTextLength);
}

}  // namespace

KeyCrc::KeyCrc() : keyZero_(CrcOfKey(0)) {
  for (int byte = 0; byte < 8; ++byte) {
    terms_[byte][0] = 0;
    for (unsigned bits = 1; bits < 256; ++bits) {
      const unsigned lowest = bits & (0u - bits);
      const uint32_t bitTerm = CrcOfKey(uint64_t{lowest} << (8 * byte)) ^ keyZero_;
      terms_[byte][bits] = terms_[byte][bits ^ lowest] ^ bitTerm;
    }
  }
}

}  // namespace slotmeter
