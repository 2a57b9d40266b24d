#include "bench/crc32c2_8slice.h"

namespace slotmeter {

uint32_t Crc32c2Tables[8][256];

// The usual slicing-by-8 construction for a reflected CRC: T0 is the byte-at-a-time table,
// Tk advances Tk-1 by one more zero byte.
void CRC32C2_8slice_init() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t t = n;
    for (int bit = 0; bit < 8; ++bit) t = (t >> 1) ^ ((t & 1) ? kCrc32c2Polynomial : 0);
    Crc32c2Tables[0][n] = t;
  }
  for (int k = 1; k < 8; ++k)
    for (int n = 0; n < 256; ++n)
      Crc32c2Tables[k][n] = (Crc32c2Tables[k - 1][n] >> 8) ^ Crc32c2Tables[0][Crc32c2Tables[k - 1][n] & 0xFF];
}

}  // namespace slotmeter
