// gzip: members found by their headers, and long stretches of one member cut further at guessed
// deflate blocks (chunks); each unit decoded by DecodeGzipUnit (gzip_unit_decode.cpp).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/unit_decoding.h"
#include "searcher/gzip/gzip_chunks.h"
#include "searcher/gzip/gzip_member.h"
#include "searcher/gzip/gzip_unit_decode.h"
#include "searcher/inflate/deflate_block_finder.h"

namespace wispmark {

// The header of the member at `at` (RFC 1952): where its deflate data begins, or 0 when it is
// cut (*cut set) or no header, or its header CRC is wrong.
uint64_t SkipGzipHeader(std::span<const uint8_t> compressed, uint64_t at, bool& cut) {
  const uint64_t size = compressed.size();
  cut = size - at < 10;
  if (cut) return 0;
  const uint8_t* h = compressed.data() + at;
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) return 0;
  const uint8_t flags = h[3];
  uint64_t next = at + 10;
  if (flags & 4) {  // FEXTRA: a length, then that many bytes
    if (size - next < 2) return cut = true, 0;
    next += 2 + (compressed[next] | compressed[next + 1] << 8);
  }
  for (const uint8_t zeroEnded : {uint8_t{8}, uint8_t{16}}) {  // FNAME, FCOMMENT
    if (!(flags & zeroEnded)) continue;
    while (next < size && compressed[next] != 0) ++next;
    ++next;
  }
  if (flags & 2) {  // FHCRC: the low half of the CRC-32 of the header's bytes before it, as gzip -t checks
    if (next + 2 > size) return cut = true, 0;
    const auto stored = static_cast<uint16_t>(compressed[next] | compressed[next + 1] << 8);
    if (stored != static_cast<uint16_t>(crc32(0, compressed.data() + at, static_cast<uInt>(next - at)))) return 0;
    next += 2;
  }
  if (next > size) return cut = true, 0;
  return next;
}

namespace {

using namespace unit_decoding;

// A member's header as RFC 1952 has it, and the first deflate block's type, which is never 3:
// together they pass by chance about once in 2^40 positions of compressed data.
bool LooksLikeGzipMember(std::span<const uint8_t> compressed, uint64_t at) {
  if (compressed.size() - at < 18) return compressed.size() - at >= 10 && at == 0;
  const uint8_t* h = compressed.data() + at;
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) return false;
  if (h[8] != 0 && h[8] != 2 && h[8] != 4) return false;
  if (h[9] > 13 && h[9] != 255) return false;
  if (h[3] == 0 && ((h[10] >> 1) & 3) == 3) return false;
  return true;
}

// Off: every member goes to ISA-L whole, on one thread (for comparing the two in perf/).
constexpr bool kChunksInsideAMember = true;

// Compressed bytes between guessed block starts inside one member, at least: a chunk's own costs
// (its markers, its window, its wait for the unit before) pay only over some hundred KB of text.
constexpr uint64_t kFewestChunkBytes = 16 << 10;

// Guessed block starts inside the members' stretches that are long enough, one near every
// `spacing` compressed bytes, found by `threads` threads.
std::vector<GzipUnitStart> FindBlockStarts(std::span<const uint8_t> compressed,
                                           const std::vector<CompressedUnit>& members, int threads, uint64_t spacing) {
  struct Target {
    uint64_t From, To, Before;
  };
  std::vector<Target> targets;
  for (const CompressedUnit& member : members)
    for (uint64_t at = member.Start + spacing; at + spacing / 2 < member.End; at += spacing)
      targets.push_back({at, std::min(at + spacing, member.End), member.End});
  std::vector<uint64_t> found(targets.size(), kNoBlockStart);
  const size_t parts = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(threads), targets.size()));
  auto search = [&](size_t part) {
    BlockFinder finder;
    for (size_t t = part; t < targets.size(); t += parts) {
      const uint64_t bit = FindBlockStart(compressed, targets[t].From * 8, targets[t].To * 8, finder);
      if (bit < targets[t].Before * 8) found[t] = bit;
    }
  };
  std::vector<std::thread> helpers;
  for (size_t part = 1; part < parts; ++part) helpers.emplace_back(search, part);
  search(0);
  for (std::thread& helper : helpers) helper.join();
  std::vector<GzipUnitStart> starts;
  for (uint64_t bit : found)
    if (bit != kNoBlockStart) starts.push_back({bit, GzipStartKind::Block});
  return starts;
}

// The units that the starts make, and their chain.
void LayOut(UnitLayout& layout, std::vector<GzipUnitStart> starts, uint64_t size) {
  std::sort(starts.begin(), starts.end(), [](const GzipUnitStart& a, const GzipUnitStart& b) { return a.Bit < b.Bit; });
  auto chain = std::make_shared<GzipChain>();
  for (const GzipUnitStart& start : starts)  // one unit per byte: units are told apart by their first byte
    if (chain->Starts.empty() || start.Bit / 8 > chain->Starts.back().Bit / 8) chain->Starts.push_back(start);
  layout.Units.clear();
  for (size_t u = 0; u < chain->Starts.size(); ++u) {
    const uint64_t end = u + 1 < chain->Starts.size() ? chain->Starts[u + 1].Bit / 8 : size;
    layout.Units.push_back({chain->Starts[u].Bit / 8, end, 0, 0, 0, chain->Starts[u].Kind == GzipStartKind::Block});
  }
  chain->Links.resize(chain->Starts.size());
  chain->Signals = std::make_unique<std::condition_variable[]>(chain->Starts.size());
  if (!chain->Links.empty()) chain->Links[0].Fate = ChunkFate::True;
  // Only chunks wait for the unit before them; members never do.
  const bool chunks = std::any_of(chain->Starts.begin(), chain->Starts.end(),
                                  [](const GzipUnitStart& start) { return start.Kind == GzipStartKind::Block; });
  layout.FormatRecords = std::move(chain);
  layout.StopUnits = chunks ? StopGzipUnits : nullptr;
  layout.BeginAt = BeginGzipUnitsAt;
}

}  // namespace

UnitLayout GzipLayoutFromStarts(std::span<const uint8_t> compressed, std::span<const GzipUnitStart> starts) {
  UnitLayout layout = EmptyLayout();
  LayOut(layout, std::vector<GzipUnitStart>(starts.begin(), starts.end()), compressed.size());
  return layout;
}

UnitLayout GzipBatchLayout(std::span<const uint8_t> batch, uint64_t startBit, uint64_t stopFrom, bool bytesGoOn,
                           const GzipSeed* seed, int threads, uint64_t spacing) {
  UnitLayout layout = EmptyLayout();
  std::vector<GzipUnitStart> starts{{startBit, GzipStartKind::Block}};
  const uint64_t end = std::min<uint64_t>(batch.size(), stopFrom);
  const std::vector<CompressedUnit> stretch{{startBit / 8, end, 0, 0, 0}};
  for (const GzipUnitStart& block : FindBlockStarts(batch, stretch, threads, spacing))
    if (block.Bit > startBit) starts.push_back(block);
  uint64_t stopBit = UINT64_MAX;
  bool stopGuessed = false;
  if (stopFrom < batch.size()) {
    // The next batch's first unit: a guessed start in the first half of the read-ahead, or
    // stopFrom itself (then no batch starts before this one has ended).
    BlockFinder finder;
    const uint64_t to = stopFrom + (batch.size() - stopFrom) / 2;
    const uint64_t found = FindBlockStart(batch, stopFrom * 8, to * 8, finder);
    stopBit = found != kNoBlockStart && found < to * 8 ? found : stopFrom * 8;
    stopGuessed = stopBit != stopFrom * 8;
  }
  LayOut(layout, std::move(starts), batch.size());
  GzipChain& chain = *static_cast<GzipChain*>(layout.FormatRecords.get());
  chain.StopBit = stopBit;
  chain.StopGuessed = stopGuessed;
  chain.StopsAtMemberEnd = true;
  chain.BytesGoOn = bytesGoOn;
  chain.Seeded = true;
  if (seed != nullptr) {
    chain.SeedKnown = true;
    chain.SeedWindow = seed->Window;
    chain.SeedCrc = seed->Crc;
    chain.SeedLength = seed->Length;
  }
  layout.StopUnits = StopGzipUnits;
  return layout;
}

namespace {

// Every position that looks like a member's header, searched by `threads` threads in parts;
// the first unit starts at 0, the others at the first such position in each group's stretch.
// With more than one thread, a long stretch is cut further at guessed deflate blocks.
UnitLayout FindGzipUnits(std::span<const uint8_t> compressed, int threads, uint64_t groupBytes) {
  UnitLayout layout = EmptyLayout();
  const uint64_t size = compressed.size();
  if (size == 0) return layout;
  const uint64_t parts =
      std::max<uint64_t>(1, std::min<uint64_t>(threads, size / std::max<uint64_t>(groupBytes, 1 << 16)));
  std::vector<std::vector<uint64_t>> found(parts);
  auto search = [&](uint64_t part) {
    const uint64_t from = size * part / parts, to = size * (part + 1) / parts;
    uint64_t nextGroup = from == 0 ? 1 : from;  // position 0 is the first unit whatever it holds
    for (uint64_t at = nextGroup; at < to;) {
      const void* hit = std::memchr(compressed.data() + at, 0x1f, to - at);
      if (hit == nullptr) break;
      at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - compressed.data());
      if (at >= nextGroup && LooksLikeGzipMember(compressed, at)) {
        found[part].push_back(at);
        nextGroup = at + groupBytes;
      }
      ++at;
    }
  };
  std::vector<std::thread> helpers;
  for (uint64_t part = 1; part < parts; ++part) helpers.emplace_back(search, part);
  search(0);
  for (std::thread& helper : helpers) helper.join();
  layout.Units.push_back({0, size, 0, 0, 0});
  for (const std::vector<uint64_t>& part : found)
    for (uint64_t at : part) {
      if (at < layout.Units.back().Start + groupBytes) continue;
      layout.Units.back().End = at;
      layout.Units.push_back({at, size, 0, 0, 0});
    }
  std::vector<GzipUnitStart> starts;
  for (const CompressedUnit& member : layout.Units) starts.push_back({member.Start * 8, GzipStartKind::Member});
  if (kChunksInsideAMember && threads > 1) {
    const std::vector<GzipUnitStart> blocks =
        FindBlockStarts(compressed, layout.Units, threads, std::max(groupBytes, kFewestChunkBytes));
    starts.insert(starts.end(), blocks.begin(), blocks.end());
  }
  LayOut(layout, std::move(starts), size);
  return layout;
}

bool StartsGzip(std::span<const uint8_t> head) { return head.size() >= 2 && head[0] == 0x1f && head[1] == 0x8b; }

}  // namespace

const CompressedFormat kGzipFormat{"gzip", ".gz", StartsGzip, FindGzipUnits, DecodeGzipUnit};

}  // namespace wispmark
