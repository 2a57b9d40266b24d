// Plain twins of the bench's fast parts, so simple that they are unlikely to be wrong.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/slot_tables.h"

using namespace slotmeter;

// The key text built literally: 64 binary digits, most significant first, a comma after every
// fourth digit but the last.
inline std::string LiteralKeyText(uint64_t value) {
  std::string text;
  for (int bit = 63; bit >= 0; --bit) {
    text += static_cast<char>('0' + ((value >> bit) & 1));
    if (bit % 4 == 0 && bit != 0) text += ',';
  }
  return text;
}

// The statistics taken literally: one pass for free and max, a second one for atMax.
template <typename Slot>
SlotStatistics TwoPasses(const std::vector<Slot>& slots) {
  SlotStatistics s;
  for (Slot slot : slots) {
    s.free += slot == 0;
    s.max = std::max<uint32_t>(s.max, slot);
  }
  for (Slot slot : slots) s.atMax += slot == s.max;
  return s;
}
