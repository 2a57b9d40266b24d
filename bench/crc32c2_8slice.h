// The bench's CRC: the reflected CRC-32 with the reflected polynomial 0x8F6E37A0, initial value
// and final XOR 0xFFFFFFFF, computed eight bytes at a time with eight lookup tables.
// CRC32C2_8slice_init fills the tables once before the first CRC32C2_8slice; afterwards they
// are only read, so any number of threads may hash at once. Reads exactly data[0..length-1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace slotmeter {

inline constexpr uint32_t kCrc32c2Polynomial = 0x8F6E37A0u;

// T0 to T7, 8 KB for the process; written only by CRC32C2_8slice_init.
extern uint32_t Crc32c2Tables[8][256];

void CRC32C2_8slice_init();

inline uint32_t CRC32C2_8slice(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint32_t(&t)[8][256] = Crc32c2Tables;
  uint32_t crc = 0xFFFFFFFFu;
  // Single bytes up to a 4-byte boundary, so that the 8-byte reads start aligned.
  size_t lead = (4 - reinterpret_cast<uintptr_t>(p) % 4) % 4;
  if (lead > length) lead = length;
  length -= lead;
  for (; lead != 0; --lead) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  for (size_t groups = length / 8; groups != 0; --groups, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    const uint32_t v = crc ^ lo;
    crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][v >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (size_t rest = length % 8; rest != 0; --rest) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace slotmeter
