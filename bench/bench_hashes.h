// The four hash functions the bench compares, in the order of its tables and report lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bench/crc32c2_8slice.h"
#include "bench/fnv1a_variants.h"

namespace slotmeter {

struct BenchHash {
  const char* name;
  uint32_t (*function)(const void* data, size_t length);
};

inline constexpr int BenchHashCount = 4;

inline constexpr BenchHash BenchHashes[BenchHashCount] = {
    {"FNV1A_Kestrel", FNV1A_Kestrel},
    {"FNV1A_Merganser", FNV1A_Merganser},
    {"FNV1A_ShearwaterTRIAD", FNV1A_ShearwaterTRIAD},
    {"CRC32C2_8slice", CRC32C2_8slice},
};

}  // namespace slotmeter
