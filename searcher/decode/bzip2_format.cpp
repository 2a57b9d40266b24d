// bzip2: the blocks that bzip2_units finds, grouped into units.
#include <algorithm>
#include <cstring>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/unit_decoding.h"

namespace wispmark {

namespace {

using namespace unit_decoding;

// The blocks that FindBzip2Units finds, grouped; each stream's stored CRC is checked against its
// blocks' stored CRCs here, and each block's data against its CRC when it is decoded, so that
// together they check what bzip2 checks.
UnitLayout FindBzip2Layout(std::span<const uint8_t> compressed, int threads, uint64_t groupBytes) {
  Bzip2Layout found = FindBzip2Units(compressed, threads);
  UnitLayout layout = EmptyLayout();
  layout.Good = found.Good;
  std::memcpy(layout.Reason, found.Reason, sizeof layout.Reason);
  uint32_t combined = 0;
  for (size_t b = 0; b < found.Units.size(); ++b) {
    const Bzip2Unit& block = found.Units[b];
    layout.Bzip2Blocks.push_back(block);
    // A unit ends on a byte only by chance: it covers the bytes its bits touch.
    const uint64_t start = block.FirstBit / 8, end = (block.EndBit + 7) / 8;
    const uint64_t expected = static_cast<uint64_t>(block.Level - '0') * 100'000;
    if (!layout.Units.empty() && layout.Units.back().End >= start &&
        layout.Units.back().End - layout.Units.back().Start < groupBytes) {
      layout.Units.back().End = end;
      ++layout.Units.back().Count;
      layout.Units.back().ExpectedBytes += expected;
    } else {
      layout.Units.push_back({start, end, static_cast<uint32_t>(b), 1, expected});
    }
    combined = CombineBzip2Crc(combined, block.BlockCrc);
    if (block.EndsStream) {
      if (combined != block.StreamCrc) {
        layout.Good = false;
        SetReason(layout.Reason, "%s", "bzip2: the stream's CRC disagrees with its blocks' CRCs");
        break;
      }
      combined = 0;
    }
  }
  return layout;
}

UnitEnd DecodeBzip2Blocks(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit,
                          DecodedSink sink) {
  const CompressedUnit& u = layout.Units[unit];
  uint64_t decoded = 0;
  for (uint32_t b = u.First; b < u.First + u.Count; ++b) {
    UnitDecoded outcome = DecodeBzip2Unit(compressed, layout.Bzip2Blocks[b], sink.Copy);
    decoded += outcome.DecodedBytes;
    outcome.DecodedBytes = decoded;
    if (!outcome.Good) return {outcome, u.End};
  }
  return {UnitDecoded{true, false, decoded, {}}, u.End};
}

}  // namespace

const CompressedFormat kBzip2Format{"bzip2", ".bz2", "BZh", FindBzip2Layout, DecodeBzip2Blocks};

}  // namespace wispmark
