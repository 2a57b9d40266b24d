// Fuzzes our bzip2 block decoder against libbz2 on the same bits. Input: one byte choosing the
// level ('1' + b % 9), one the bits to drop from the end (b % 8), then the block from its magic on,
// copied into a heap block of exactly its size. The unit is the whole rest; its CRC is the one the
// block header stores. Checked: what ours decodes with its CRC checked, libbz2 decodes to the same
// bytes; what ours decodes with the CRC left to the caller is the bytes libbz2 hands over before
// it finds the mismatch; a refusal hands nothing over; and the unit decoder (ours, then libbz2 on a
// refusal) agrees with libbz2 alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "searcher/bzip2/bzip2_block.h"
#include "searcher/bzip2/bzip2_units.h"
#include "tests/bzip2/bzip2_block_reference.h"

using namespace wispmark;

namespace {

constexpr size_t kMostOutput = 64 << 20;  // the reference's cap

bool Append(void* context, const uint8_t* bytes, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + 10) return 0;
  std::vector<uint8_t> block(data + 2, data + size);  // exactly its size, so overreads are seen
  Bzip2Unit unit{};
  unit.Level = static_cast<char>('1' + data[0] % 9);
  unit.FirstBit = 0;
  unit.EndBit = block.size() * 8 - data[1] % 8;
  unit.BlockCrc = static_cast<uint32_t>(bzip2_reference::BitsAt(block, 48, 32));
  const bzip2_reference::Decoded reference = bzip2_reference::Libbz2Unit(block, unit, kMostOutput);
  if (reference.Capped) return 0;

  std::string checked;
  const Bzip2BlockDecoded strict = DecodeBzip2Block(block, unit, UnitSink{&checked, Append});
  if (strict.Verdict == Bzip2BlockVerdict::Refused && !checked.empty()) std::abort();
  if (strict.Verdict == Bzip2BlockVerdict::Decoded && (!reference.Good || checked != reference.Text)) std::abort();
  if (strict.Verdict == Bzip2BlockVerdict::Abandoned) std::abort();  // the sink never stops

  std::string unchecked;
  const Bzip2BlockDecoded loose =
      DecodeBzip2Block(block, unit, UnitSink{&unchecked, Append}, Bzip2CrcCheck::LeftToCaller);
  if (loose.Verdict == Bzip2BlockVerdict::Refused && !unchecked.empty()) std::abort();
  if (loose.Verdict == Bzip2BlockVerdict::Decoded) {
    if (loose.Crc != Bzip2Crc(0, reinterpret_cast<const uint8_t*>(unchecked.data()), unchecked.size())) std::abort();
    // libbz2 hands over the block before its CRC check fails, and nothing of a block it refuses.
    if (reference.Text.size() > unchecked.size() || unchecked.compare(0, reference.Text.size(), reference.Text) != 0) {
      std::abort();
    }
    if (reference.Good && unchecked != reference.Text) std::abort();
    if (strict.Verdict == Bzip2BlockVerdict::Refused && loose.Crc == unit.BlockCrc && reference.Good) std::abort();
  }

  std::string viaUnit;
  const UnitDecoded decoded = DecodeBzip2Unit(block, unit, UnitSink{&viaUnit, Append});
  if (decoded.Good != reference.Good || (decoded.Good && viaUnit != reference.Text)) std::abort();
  return 0;
}
