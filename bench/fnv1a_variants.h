// The bench's three word-wise FNV-1a variants. Each reads exactly data[0..length-1] (no
// terminator, any alignment, words little-endian) and returns a 32-bit hash; no state, no
// allocation, re-entrant. Defined inline so that the key loop can specialise them on its
// constant key length.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace slotmeter {

static_assert(std::endian::native == std::endian::little, "the hashes read words little-endian");

namespace fnv1a_detail {

// OFFSET and PRIME keep the names the variants are defined with.
inline constexpr uint32_t OFFSET = 0x811C9DC5u;
// Not the standard 32-bit FNV prime: the variants share this one multiplier.
inline constexpr uint32_t PRIME = 709607u;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline uint32_t Load16(const uint8_t* p) {
  uint16_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline void Mix(uint32_t& lane, uint32_t value) { lane = (lane ^ value) * PRIME; }

inline uint32_t Pair(uint32_t u, uint32_t w) { return std::rotl(u, 5) ^ w; }

// The fold brings the high half into the low bits that the bench keeps as the slot.
inline uint32_t Finish(uint32_t lane1, uint32_t lane2) {
  const uint32_t h = (std::rotl(lane2, 5) ^ lane1) * PRIME;
  return h ^ (h >> 16);
}

// One 16-byte block: two words into each of the two lanes.
inline void Block16(uint32_t& lane1, uint32_t& lane2, const uint8_t* p) {
  Mix(lane1, Pair(Load32(p), Load32(p + 4)));
  Mix(lane2, Pair(Load32(p + 8), Load32(p + 12)));
}

// The tail shared by all three variants, taken by the bit values 8, 4, 2 and 1 of `rest`.
inline void Tail(uint32_t& lane1, uint32_t& lane2, const uint8_t* p, size_t rest) {
  if (rest & 8) {
    Mix(lane1, Load32(p));
    Mix(lane2, Load32(p + 4));
    p += 8;
  }
  if (rest & 4) {
    Mix(lane1, Load16(p));
    Mix(lane2, Load16(p + 2));
    p += 4;
  }
  if (rest & 2) {
    Mix(lane1, Load16(p));
    p += 2;
  }
  // The last odd byte is combined sign-extended: 0xFF counts as 0xFFFFFFFF.
  if (rest & 1) Mix(lane1, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p))));
}

}  // namespace fnv1a_detail

// Whole 16-byte blocks into two lanes, then the 8/4/2/1 tail.
inline uint32_t FNV1A_Kestrel(const void* data, size_t length) {
  using namespace fnv1a_detail;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t lane1 = OFFSET, lane2 = OFFSET;
  for (size_t blocks = length / 16; blocks != 0; --blocks, p += 16) Block16(lane1, lane2, p);
  Tail(lane1, lane2, p, length);
  return Finish(lane1, lane2);
}

// From 16 bytes on: a front and a back stream of 8-byte steps that overlap in the middle, so
// every byte is read and no tail is left; shorter inputs take the Kestrel tail.
inline uint32_t FNV1A_Merganser(const void* data, size_t length) {
  using namespace fnv1a_detail;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t lane1 = OFFSET, lane2 = OFFSET;
  if (length < 16) {
    Tail(lane1, lane2, p, length);
    return Finish(lane1, lane2);
  }
  const size_t steps = length / 16 + 1;
  const uint8_t* back = p + (length - 8 * steps);
  for (size_t i = 0; i < steps; ++i, p += 8, back += 8) {
    Mix(lane1, Pair(Load32(p), Load32(back)));
    Mix(lane2, Pair(Load32(back + 4), Load32(p + 4)));
  }
  return Finish(lane1, lane2);
}

// Whole 24-byte blocks into three lanes, the third folded into the first, then a 16-byte
// Kestrel block if the rest has one and the 8/4/2/1 tail. Below 24 bytes it equals Kestrel.
inline uint32_t FNV1A_ShearwaterTRIAD(const void* data, size_t length) {
  using namespace fnv1a_detail;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t lane1 = OFFSET, lane2 = OFFSET, lane3 = OFFSET;
  if (length >= 24) {
    for (size_t blocks = length / 24; blocks != 0; --blocks, p += 24) {
      Mix(lane1, Pair(Load32(p), Load32(p + 4)));
      Mix(lane2, Pair(Load32(p + 8), Load32(p + 12)));
      Mix(lane3, Pair(Load32(p + 16), Load32(p + 20)));
    }
    Mix(lane1, std::rotl(lane3, 5));
  }
  const size_t rest = length % 24;
  if (rest & 16) {
    Block16(lane1, lane2, p);
    p += 16;
  }
  Tail(lane1, lane2, p, rest);
  return Finish(lane1, lane2);
}

}  // namespace slotmeter
