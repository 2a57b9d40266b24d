// The four hash functions the bench compares, in the order of its tables and report lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bench/crc32c2_8slice.h"
#include "bench/fnv1a_variants.h"

namespace slotmeter {

// A hash's place among the four: the index of its table, its report line and its entry in
// kBenchHashes. The FNV lanes give the first three, in this order.
enum class BenchHashId : int { Kestrel, Merganser, ShearwaterTRIAD, Crc };

inline constexpr int kBenchHashCount = 4;

[[nodiscard]] inline constexpr int TableOf(BenchHashId hash) { return static_cast<int>(hash); }

struct BenchHash {
  BenchHashId Id;
  const char* Name;
  uint32_t (*Function)(const void* data, size_t length);
};

inline constexpr BenchHash kBenchHashes[kBenchHashCount] = {
    {BenchHashId::Kestrel, "FNV1A_Kestrel", FNV1A_Kestrel},
    {BenchHashId::Merganser, "FNV1A_Merganser", FNV1A_Merganser},
    {BenchHashId::ShearwaterTRIAD, "FNV1A_ShearwaterTRIAD", FNV1A_ShearwaterTRIAD},
    {BenchHashId::Crc, "CRC32C2_8slice", CRC32C2_8slice},
};

static_assert([] {
  for (int f = 0; f < kBenchHashCount; ++f)
    if (TableOf(kBenchHashes[f].Id) != f) return false;
  return true;
}());

}  // namespace slotmeter
