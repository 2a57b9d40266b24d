// bzip2: the blocks that bzip2_units finds, grouped into units.
#include <cstring>
#include <memory>

#include "searcher/bzip2/bzip2_units.h"
#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/unit_decoding.h"

namespace wispmark {

namespace {

using namespace unit_decoding;

// The layout's own records: the blocks (or the walk) that units select by First and Count.
struct Bzip2Records {
  std::vector<Bzip2Unit> Blocks;
};

bool StartsBzip2(std::span<const uint8_t> head) { return head.size() >= 3 && std::memcmp(head.data(), "BZh", 3) == 0; }

// The blocks that FindBzip2Units finds, grouped. It has checked each stream's stored CRC against its
// blocks' stored CRCs, and each block's data is checked against its CRC when it is decoded, so that
// together they check what bzip2 checks.
UnitLayout FindBzip2Layout(std::span<const uint8_t> compressed, int threads, uint64_t groupBytes) {
  Bzip2Layout found = FindBzip2Units(compressed, threads);
  UnitLayout layout = EmptyLayout();
  layout.Good = found.Good;
  std::memcpy(layout.Reason, found.Reason, sizeof layout.Reason);
  for (size_t b = 0; b < found.Units.size(); ++b) {
    const Bzip2Unit& block = found.Units[b];
    // A unit ends on a byte only by chance: it covers the bytes its bits touch.
    const uint64_t start = block.FirstBit / 8, end = (block.EndBit + 7) / 8;
    const uint64_t expected = block.Walk ? 0 : static_cast<uint64_t>(block.Level - '0') * 100'000;
    if (!block.Walk && !layout.Units.empty() && layout.Units.back().End >= start &&
        layout.Units.back().End - layout.Units.back().Start < groupBytes) {
      layout.Units.back().End = end;
      ++layout.Units.back().Count;
      layout.Units.back().ExpectedBytes += expected;
    } else {
      layout.Units.push_back({start, end, static_cast<uint32_t>(b), 1, expected});
    }
  }
  auto records = std::make_shared<Bzip2Records>();
  records->Blocks = std::move(found.Units);
  layout.FormatRecords = std::move(records);
  return layout;
}

UnitEnd DecodeBzip2Blocks(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit,
                          DecodedSink sink) {
  const CompressedUnit& u = layout.Units[unit];
  const auto& blocks = static_cast<const Bzip2Records*>(layout.FormatRecords.get())->Blocks;
  // The next unit starts in the byte where this one's last block ends.
  const uint64_t endByte = blocks[u.First + u.Count - 1].EndBit / 8;
  uint64_t decoded = 0;
  for (uint32_t b = u.First; b < u.First + u.Count; ++b) {
    UnitDecoded outcome = DecodeBzip2Unit(compressed, blocks[b], sink.Copy);
    decoded += outcome.DecodedBytes;
    outcome.DecodedBytes = decoded;
    if (!outcome.Good) return {outcome, endByte};
  }
  return {UnitDecoded{true, false, decoded, {}}, endByte};
}

}  // namespace

const CompressedFormat kBzip2Format{"bzip2", ".bz2", StartsBzip2, FindBzip2Layout, DecodeBzip2Blocks};

}  // namespace wispmark
