/*
 * Judges bzip2 structure at a given bit without decoding a block's symbols. A cursor walks a block
 * header field by field and remembers running out of data, so that a cut header can be told from a
 * bad one; where it stops then feeds the bound on the block's length. The stream checks classify
 * what stands at a stream's start and after its end. The only state kept between calls is the
 * magic filter, built on first use.
 */
#include "searcher/bzip2/bzip2_bits.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace wispmark::bzip2_bits {

namespace {

// A reader of a block header's fields that notes, instead of reading, any bit past the end.
struct BitCursor {
  std::span<const uint8_t> Data;
  uint64_t Bit;
  bool Overrun = false;

  uint32_t Read(int count) {
    // A field that does not fit leaves Bit in place, so a shorter read may still succeed later;
    // Overrun stays set, and tells this 0 from a real one.
    if (Bit + count > Data.size() * 8) {
      Overrun = true;
      return 0;
    }
    const auto value = static_cast<uint32_t>(PeekBits(Data, Bit, count));
    Bit += count;
    return value;
  }

  // The count of 1 bits before the next 0, which is read too; `limit` or more ones give -1.
  int ReadOnes(int limit) {  // limit <= 31
    // Zeros past the end stop the run at the last real bit; the + 1 for the closing 0 then crosses
    // the end and marks an overrun.
    const auto word = static_cast<uint32_t>(PeekBits(Data, Bit, 32));
    const int ones = std::countl_one(word);
    if (Bit + std::min(ones, limit) + 1 > Data.size() * 8) {
      Overrun = true;
      return -1;
    }
    if (ones >= limit) return -1;
    Bit += ones + 1;
    return ones;
  }
};

bool HeaderFieldsHold(BitCursor& cursor, BlockHeader& header) {
  header.Crc = cursor.Read(kCrcBits);
  cursor.Read(1);  // randomised: no longer written, still decoded
  header.OrigPtr = cursor.Read(24);
  // The level is not known here, so the bound is level 9's.
  if (header.OrigPtr >= kLargestBlock) return false;
  const uint32_t ranges = cursor.Read(16);
  int inUse = 0;
  for (int range = 0; range < 16; ++range) {
    if (ranges & (0x8000u >> range)) inUse += std::popcount(cursor.Read(16));
  }
  if (inUse == 0) return false;
  // Two run symbols, the move-to-front places 1 to inUse - 1, and the end of block.
  const int alphabet = inUse + 2;
  const int groups = static_cast<int>(cursor.Read(3));
  if (groups < 2 || groups > 6) return false;
  header.Selectors = cursor.Read(15);
  if (header.Selectors == 0) return false;
  for (uint32_t s = 0; s < header.Selectors; ++s) {
    if (cursor.ReadOnes(groups) < 0) return false;  // each selector's index, in unary, below the groups
  }
  for (int t = 0; t < groups && !cursor.Overrun; ++t) {
    // Each length is coded as steps from the symbol before: from 5, the bits 1 0 1 0 0 give 7.
    int length = static_cast<int>(cursor.Read(5));
    for (int symbol = 0; symbol < alphabet && !cursor.Overrun; ++symbol) {
      while (true) {
        if (length < 1 || length > 20) return false;
        if (cursor.Read(1) == 0) break;
        length += cursor.Read(1) == 0 ? 1 : -1;
      }
    }
  }
  return true;
}

}  // namespace

void SetReason(char (&reason)[96], const char* text) { std::snprintf(reason, sizeof reason, "%s", text); }

BlockHeader ReadBlockHeader(std::span<const uint8_t> data, uint64_t magicBit) {
  BitCursor cursor{data, magicBit + kMagicBits};
  BlockHeader header{};
  const bool hold = HeaderFieldsHold(cursor, header);
  // Zeros from an overrun can fail a check too, so Cut comes from the cursor, whatever hold says.
  header.Cut = cursor.Overrun;
  header.Sound = hold && !cursor.Overrun;
  header.TablesEndBit = cursor.Bit;
  return header;
}

uint64_t LongestBlockBits(const BlockHeader& header, uint64_t magicBit, char level) {
  const uint64_t symbols =
      std::min<uint64_t>(static_cast<uint64_t>(level - '0') * 100000 + 1, uint64_t{header.Selectors} * 50);
  return header.TablesEndBit - magicBit + symbols * 20;
}

const std::array<uint16_t, 65536>& SecondBytesFilter() {
  static const std::array<uint16_t, 65536> filter = [] {
    std::array<uint16_t, 65536> pairs{};
    for (int s = 0; s < 8; ++s) {
      // At s = 0 the pair is the magic's own second and third bytes, 0x4159; each further shift
      // takes the 16 bits one place earlier in the magic.
      pairs[(kBlockMagic >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << s);
      pairs[(kEndMagic >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << (8 + s));
    }
    return pairs;
  }();
  return filter;
}

StreamStart CheckStreamStart(std::span<const uint8_t> data, uint64_t byte) {
  static constexpr char kHeader[] = "BZh";
  for (uint64_t i = 0; i < 4; ++i) {
    if (byte + i >= data.size()) return StreamStart::Cut;
    const uint8_t c = data[byte + i];
    if (i < 3 ? c != static_cast<uint8_t>(kHeader[i]) : c < '1' || c > '9') return StreamStart::NotAStream;
  }
  return StreamStart::Header;
}

AfterEnd CheckAfterEnd(std::span<const uint8_t> data, uint64_t bit, uint64_t* nextByte) {
  const uint64_t crcEnd = bit + kMagicBits + kCrcBits;
  if (crcEnd > data.size() * 8) return AfterEnd::Cut;
  *nextByte = (crcEnd + 7) / 8;
  // Tested before the header check, which would call an empty rest Cut.
  if (*nextByte == data.size()) return AfterEnd::FileEnd;
  switch (CheckStreamStart(data, *nextByte)) {
    case StreamStart::NotAStream:
      return AfterEnd::Garbage;
    case StreamStart::Cut:
      return AfterEnd::Cut;
    case StreamStart::Header:
      break;
  }
  const uint64_t firstMagic = *nextByte * 8 + 32;
  if (firstMagic + kMagicBits > data.size() * 8) return AfterEnd::NextStream;  // cut: the next stream says so
  const uint64_t bits = PeekBits(data, firstMagic, kMagicBits);
  // An end magic straight after the header is a stream without blocks, and valid.
  return bits == kBlockMagic || bits == kEndMagic ? AfterEnd::NextStream : AfterEnd::BadStream;
}

}  // namespace wispmark::bzip2_bits
