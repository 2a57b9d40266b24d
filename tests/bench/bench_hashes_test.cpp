#include "bench/bench_hashes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace slotmeter;

namespace {

class BenchHashesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CRC32C2_8slice_init(); }
};

// The plain bit-at-a-time reflected CRC with the same polynomial, initial value and final XOR.
uint32_t BitwiseCrc(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x8F6E37A0u : 0);
  }
  return crc ^ 0xFFFFFFFFu;
}

struct Vector {
  std::string Input;
  uint32_t Kestrel, Merganser, Shearwater, Crc;
};

const Vector kVectors[] = {
    {"", 0x219C1A0F, 0x219C1A0F, 0x219C1A0F, 0x00000000},
    {"abc", 0xA335276A, 0xA335276A, 0xA335276A, 0x4E5F8F76},
    {"\xFF", 0x3B72E2F8, 0x3B72E2F8, 0x3B72E2F8, 0xFF000000},
    {"0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000,0000", 0x9607BA4B, 0x4E857340,
     0x21F74245, 0x05872605},
    {"0000,0000,0000,0000,0000,0000,0000,0000,1011,1001,0110,1111,1100,1001,1100,0111", 0x6D2F9D2A, 0x123EDF2F,
     0xFF634C7F, 0x4802828E},
};

TEST_F(BenchHashesTest, KnownAnswers) {
  for (const Vector& v : kVectors) {
    // A buffer of exactly the input's length, so that a read past the end is caught.
    const std::vector<uint8_t> bytes(v.Input.begin(), v.Input.end());
    const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
    const uint32_t expected[kBenchHashCount] = {v.Kestrel, v.Merganser, v.Shearwater, v.Crc};
    for (int f = 0; f < kBenchHashCount; ++f)
      EXPECT_EQ(kBenchHashes[f].Function(data, bytes.size()), expected[f])
          << kBenchHashes[f].Name << " of \"" << v.Input << "\"";
  }
}

TEST_F(BenchHashesTest, CrcMatchesBitwiseCrcAtEveryAlignmentAndLength) {
  std::mt19937 random(20240611);
  std::vector<uint8_t> buffer(128);
  for (size_t length = 0; length <= 100; ++length) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (uint8_t& byte : buffer) byte = static_cast<uint8_t>(random());
      // Exactly `length` bytes on the heap behind `offset` bytes, so that the alignment varies and
      // a read past the end is caught.
      std::vector<uint8_t> copy(offset + length);
      if (length != 0) std::memcpy(copy.data() + offset, buffer.data(), length);
      EXPECT_EQ(CRC32C2_8slice(copy.data() + offset, length), BitwiseCrc(buffer.data(), length))
          << "length " << length << " offset " << offset;
    }
  }
}

// The three FNV variants share their tail: below 16 bytes they agree, below 24 Kestrel and
// ShearwaterTRIAD agree; beyond, their read patterns differ. And no variant depends on alignment.
TEST_F(BenchHashesTest, FnvVariantsAgreeWhereTheirReadPatternsDo) {
  std::mt19937 random(7);
  for (size_t length = 0; length <= 100; ++length) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    const uint32_t kestrel = FNV1A_Kestrel(bytes.data(), length);
    const uint32_t merganser = FNV1A_Merganser(bytes.data(), length);
    const uint32_t shearwater = FNV1A_ShearwaterTRIAD(bytes.data(), length);
    if (length < 16) {
      EXPECT_EQ(merganser, kestrel) << length;
    } else {
      EXPECT_NE(merganser, kestrel) << length;
    }
    if (length < 24) {
      EXPECT_EQ(shearwater, kestrel) << length;
    } else {
      EXPECT_NE(shearwater, kestrel) << length;
      EXPECT_NE(shearwater, merganser) << length;
    }
    for (size_t offset = 1; offset < 8; ++offset) {
      std::vector<uint8_t> shifted(offset + length);
      if (length != 0) std::memcpy(shifted.data() + offset, bytes.data(), length);
      for (int f = 0; f < kBenchHashCount; ++f)
        EXPECT_EQ(kBenchHashes[f].Function(shifted.data() + offset, length),
                  kBenchHashes[f].Function(bytes.data(), length))
            << kBenchHashes[f].Name << " length " << length << " offset " << offset;
    }
  }
}

// Every byte of the input counts: flipping any one bit of a 79-byte key changes each hash.
TEST_F(BenchHashesTest, EveryByteOfTheKeyIsRead) {
  std::string key = kVectors[4].Input;
  for (int f = 0; f < kBenchHashCount; ++f) {
    const uint32_t original = kBenchHashes[f].Function(key.data(), key.size());
    for (size_t i = 0; i < key.size(); ++i) {
      key[i] ^= 1;
      EXPECT_NE(kBenchHashes[f].Function(key.data(), key.size()), original) << kBenchHashes[f].Name << " byte " << i;
      key[i] ^= 1;
    }
  }
}

}  // namespace
