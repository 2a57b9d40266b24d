// The bench's key: the 64 binary digits of a key value, most significant first, in 16 groups
// of four separated by commas: 79 ASCII bytes, no terminator. Pure functions over a caller's
// buffer.
#pragma once

#include <cstdint>
#include <cstring>

namespace slotmeter {

inline constexpr int kKeyTextLength = 79;

struct KeyText {
  char Bytes[kKeyTextLength];
};

namespace key_text_detail {

// The four digits of each nibble as one 32-bit store ("0000" to "1111", first digit lowest).
inline constexpr uint32_t NibbleDigits(unsigned nibble) {
  uint32_t digits = 0;
  for (int bit = 0; bit < 4; ++bit) digits |= uint32_t('0' + ((nibble >> (3 - bit)) & 1)) << (8 * bit);
  return digits;
}

inline constexpr struct NibbleTable {
  uint32_t Digits[16];
  constexpr NibbleTable() : Digits() {
    for (unsigned n = 0; n < 16; ++n) Digits[n] = NibbleDigits(n);
  }
} kNibbles;

// The eight nibbles of one half of the value; nibble j (0 = most significant) of the key sits
// at bytes 5j to 5j+3, so the high half fills bytes 0 to 38 and the low half bytes 40 to 78.
inline void PutHalf(KeyText& text, uint32_t half, int firstNibble) {
  for (int j = 0; j < 8; ++j)
    std::memcpy(text.Bytes + 5 * (firstNibble + j), &kNibbles.Digits[(half >> (28 - 4 * j)) & 15], 4);
}

}  // namespace key_text_detail

inline void RenderKeyText(uint64_t value, KeyText& text) {
  for (int j = 1; j < 16; ++j) text.Bytes[5 * j - 1] = ',';
  key_text_detail::PutHalf(text, static_cast<uint32_t>(value >> 32), 0);
  key_text_detail::PutHalf(text, static_cast<uint32_t>(value), 8);
}

// Moves a text that shows `previous` on to `value`. The walk's step changes the low half of
// the value at every key and the high half only every few dozen keys, so only the digits that
// can have changed are written.
inline void AdvanceKeyText(uint64_t previous, uint64_t value, KeyText& text) {
  if ((previous ^ value) >> 32) key_text_detail::PutHalf(text, static_cast<uint32_t>(value >> 32), 0);
  key_text_detail::PutHalf(text, static_cast<uint32_t>(value), 8);
}

}  // namespace slotmeter
