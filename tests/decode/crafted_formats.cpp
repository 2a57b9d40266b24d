#include "tests/decode/crafted_formats.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace {

uint32_t Crc32(const std::string& bytes, size_t from = 0, size_t to = std::string::npos) {
  to = std::min(to, bytes.size());
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + from), static_cast<uInt>(to - from)));
}

void PutLittle32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

void PutVli(std::string& out, uint64_t value) {
  do {
    const auto low = static_cast<uint8_t>(value & 0x7f);
    value >>= 7;
    out += static_cast<char>(value != 0 ? low | 0x80 : low);
  } while (value != 0);
}

void PadTo4(std::string& out, size_t from) {
  while ((out.size() - from) % 4 != 0) out += '\0';
}

// The bits of bytes, most significant first, as '0' and '1'; and back, padded with zeros.
std::string ToBits(const std::string& bytes) {
  std::string bits;
  bits.reserve(bytes.size() * 8);
  for (const unsigned char c : bytes)
    for (int b = 7; b >= 0; --b) bits += (c >> b & 1) ? '1' : '0';
  return bits;
}

std::string FromBits(std::string bits) {
  while (bits.size() % 8 != 0) bits += '0';
  std::string bytes(bits.size() / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') bytes[i / 8] = static_cast<char>(bytes[i / 8] | 0x80 >> (i % 8));
  return bytes;
}

std::string BitsOf(uint64_t value, int count) {
  std::string bits;
  for (int b = count - 1; b >= 0; --b) bits += (value >> b & 1) ? '1' : '0';
  return bits;
}

uint64_t Field(const std::string& bits, size_t at, int count) {
  return std::stoull(bits.substr(at, count), nullptr, 2);
}

const std::string kBlockMagicBits = BitsOf(0x314159265359, 48);
const std::string kEndMagicBits = BitsOf(0x177245385090, 48);

// Where the parts of a one-stream file's first block begin, in bits.
struct FirstBlock {
  size_t SelectorCountAt;  // the 15-bit field
  size_t SelectorsEnd;
  size_t FirstLengthEnd;  // behind the first table's 5-bit starting length
  int Groups;
  int FirstLength;
};

FirstBlock MapFirstBlock(const std::string& bits) {
  FirstBlock block{};
  size_t at = 32 + 48 + 32 + 1 + 24;  // stream header, magic, CRC, randomised, origin pointer
  const uint64_t ranges = Field(bits, at, 16);
  at += 16;
  for (int range = 0; range < 16; ++range)
    if (ranges & (0x8000u >> range)) at += 16;
  block.Groups = static_cast<int>(Field(bits, at, 3));
  at += 3;
  block.SelectorCountAt = at;
  const uint64_t selectors = Field(bits, at, 15);
  at += 15;
  for (uint64_t s = 0; s < selectors; ++s) {
    while (bits[at] == '1') ++at;
    ++at;
  }
  block.SelectorsEnd = at;
  block.FirstLength = static_cast<int>(Field(bits, at, 5));
  block.FirstLengthEnd = at + 5;
  return block;
}

// The stream's bits up to the end of its stream CRC, without the padding behind it.
std::string StreamBits(const std::string& file) {
  std::string bits = ToBits(file);
  const size_t end = bits.rfind(kEndMagicBits);
  EXPECT_NE(end, std::string::npos) << "no end-of-stream magic";
  bits.resize(end + 48 + 32);
  return bits;
}

// A block magic and the header fields of a block of one symbol, two tables and one selector: every
// run of ones in it shorter than three, and its last bit a zero, so that it reads as selectors.
std::string FalseBlockBits() {
  return kBlockMagicBits + BitsOf(0x24924924, 32) + "0" + BitsOf(16, 24) + BitsOf(0x8000, 16) + BitsOf(0x4000, 16) +
         BitsOf(2, 3) + BitsOf(1, 15) + "0" + BitsOf(2, 5) + "000" + BitsOf(2, 5) + "000";
}

}  // namespace

XzCrafted XzOfStoredBlocks(const std::vector<XzStoredBlock>& blocks) {
  XzCrafted crafted;
  std::string& out = crafted.Bytes;
  const std::string flags("\x00\x01", 2);  // CRC32 checks
  out = std::string(
            "\xfd"
            "7zXZ\0",
            6) +
        flags;
  PutLittle32(out, Crc32(flags));
  std::vector<std::pair<uint64_t, uint64_t>> records;  // unpadded and uncompressed sizes
  for (const XzStoredBlock& block : blocks) {
    const size_t start = out.size();
    // Header: its size, flags (one filter, no sizes), LZMA2 with a 4 KiB dictionary, padding, CRC32.
    std::string header("\x02\x00\x21\x01\x00\x00\x00\x00", 8);
    PutLittle32(header, Crc32(header));
    out += header;
    crafted.HeaderCrcAt.push_back(start + 8);
    const size_t data = out.size();
    crafted.DataAt.push_back(data + 3);
    for (size_t at = 0; at < block.Text.size(); at += 65536) {
      const size_t length = std::min<size_t>(65536, block.Text.size() - at);
      out += static_cast<char>(at == 0 ? 0x01 : 0x02);  // an uncompressed chunk, the first resetting the dictionary
      out += static_cast<char>((length - 1) >> 8);
      out += static_cast<char>((length - 1) & 0xff);
      out += block.Text.substr(at, length);
    }
    out += '\0';  // LZMA2's end
    const size_t unpadded = out.size() - start + 4;
    PadTo4(out, start);
    crafted.CheckAt.push_back(out.size());
    PutLittle32(out, Crc32(block.Text));
    records.emplace_back(unpadded, block.ClaimEmpty ? 0 : block.Text.size());
  }
  const size_t index = out.size();
  out += '\0';
  PutVli(out, records.size());
  for (const auto& [unpadded, uncompressed] : records) {
    PutVli(out, unpadded);
    PutVli(out, uncompressed);
  }
  PadTo4(out, index);
  PutLittle32(out, Crc32(out, index));
  std::string footer;
  PutLittle32(footer, static_cast<uint32_t>((out.size() - index) / 4 - 1));
  footer += flags;
  PutLittle32(out, Crc32(footer));
  out += footer + "YZ";
  return crafted;
}

std::string GzipOfStoredBlocks(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 0, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Bzip2WithMagicInsideABlock(const std::string& file) {
  std::string bits = StreamBits(file);
  const FirstBlock block = MapFirstBlock(bits);
  EXPECT_GE(block.Groups, 3) << "the block must use three tables, so that runs of two ones are selectors";
  const std::string hidden = FalseBlockBits();
  const auto added = static_cast<uint64_t>(std::count(hidden.begin(), hidden.end(), '0'));
  const uint64_t selectors = Field(bits, block.SelectorCountAt, 15) + added;
  EXPECT_LE(selectors, 18002u) << "more selectors than libbz2 keeps";
  bits.insert(block.SelectorsEnd, hidden);
  bits.replace(block.SelectorCountAt, 15, BitsOf(selectors, 15));
  return FromBits(bits);
}

std::string Bzip2WithLongCodeLengths(const std::string& file, size_t pairs) {
  std::string bits = StreamBits(file);
  const FirstBlock block = MapFirstBlock(bits);
  // "10" takes a length one up, "11" one down; the length stays within 1 to 20 on the way.
  const std::string pair = block.FirstLength < 20 ? "1011" : "1110";
  std::string steps;
  steps.reserve(pair.size() * pairs);
  for (size_t p = 0; p < pairs; ++p) steps += pair;
  bits.insert(block.FirstLengthEnd, steps);
  return FromBits(bits);
}

std::string Bzip2WithOriginMoved(const std::string& file, int block) {
  std::string bits = ToBits(file);
  size_t at = 0;
  for (int b = 0; b <= block; ++b) {
    at = bits.find(kBlockMagicBits, b == 0 ? 32 : at + 48);
    EXPECT_NE(at, std::string::npos) << "the file has no block " << block;
    if (at == std::string::npos) return file;
  }
  const size_t lowest = at + 48 + 32 + 1 + 23;  // the origin pointer's last bit
  bits[lowest] = bits[lowest] == '0' ? '1' : '0';
  return FromBits(bits).substr(0, file.size());
}

std::string Bzip2OfFalseBlocks(size_t count) {
  // Eight copies fill whole bytes: repeated, they make the file without a bit for each bit.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += FalseBlockBits();
  const std::string bytes = FromBits(eight);
  std::string file = "BZh9";
  file.reserve(file.size() + bytes.size() * (count / 8 + 1));
  for (size_t i = 0; i < count / 8; ++i) file += bytes;
  std::string rest;
  for (size_t i = 0; i < count % 8; ++i) rest += FalseBlockBits();
  return file + FromBits(rest);
}
