// gzip: members found by their headers, inflated by ISA-L.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/gzip_member.h"
#include "searcher/decode/unit_decoding.h"

namespace wispmark {

// The header of the member at `at` (RFC 1952): where its deflate data begins, or 0 when it is
// cut (*cut set) or no header.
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
  if (flags & 2) next += 2;  // FHCRC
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

// Every position that looks like a member's header, searched by `threads` threads in parts;
// the first unit starts at 0, the others at the first such position in each group's stretch.
UnitLayout FindGzipUnits(std::span<const uint8_t> compressed, int threads, uint64_t groupBytes) {
  UnitLayout layout = EmptyLayout();
  layout.Speculative = true;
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
  return layout;
}

bool IsUnitStart(const UnitLayout& layout, uint64_t at) {
  const auto found = std::lower_bound(layout.Units.begin(), layout.Units.end(), at,
                                      [](const CompressedUnit& unit, uint64_t value) { return unit.Start < value; });
  return found != layout.Units.end() && found->Start == at;
}

// ISA-L's message for a failed inflate, in zlib's words.
const char* IsalFailure(int status) {
  switch (status) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "invalid deflate data";
  }
}

// Members from the unit's start on, until one ends at or past the next unit's start exactly
// where some unit starts (or at the file's end). Past its own end the unit goes on, so that a
// unit whose start was no member's covers what that unit would have. Raw inflate by ISA-L (its
// own CRC-32 folded into the decoding), the header and trailer read here.
UnitEnd DecodeGzipUnit(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit, DecodedSink sink) {
  const uint64_t size = compressed.size();
  const uint64_t limit = layout.Units[unit].End;
  uint64_t at = layout.Units[unit].Start;
  uint64_t decoded = 0;
  Output output;
  const auto state = std::make_unique<inflate_state>();
  auto fail = [&](const char* format, const char* detail = "") { return UnitEnd{Failed(decoded, format, detail), at}; };
  for (;;) {
    bool cut = false;
    const uint64_t data = SkipGzipHeader(compressed, at, cut);
    if (data == 0) return fail(cut ? "gzip: the file is cut short" : "gzip: corrupt member header");
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP_NO_HDR;
    const uint64_t available = size - data;
    state->next_in = const_cast<uint8_t*>(compressed.data() + data);
    state->avail_in = static_cast<uint32_t>(std::min<uint64_t>(available, 1u << 30));
    uint64_t fed = state->avail_in;
    uint64_t memberBytes = 0;
    while (state->block_state != ISAL_BLOCK_FINISH) {
      if (!NextRoom(sink, output)) return {UnitDecoded{false, true, decoded, {}}, at};
      state->next_out = output.Bytes;
      state->avail_out = static_cast<uint32_t>(std::min<size_t>(output.Length, 1u << 30));
      const uint32_t offered = state->avail_out;
      const int status = isal_inflate(state.get());
      const size_t got = offered - state->avail_out;
      memberBytes += got;
      Wrote(sink, got, decoded);
      if (status < 0) return fail("gzip: corrupt data (%s)", IsalFailure(status));
      if (state->avail_in == 0 && fed < available) {
        const uint64_t more = std::min<uint64_t>(available - fed, 1u << 30);
        state->next_in = const_cast<uint8_t*>(compressed.data() + data + fed);
        state->avail_in = static_cast<uint32_t>(more);
        fed += more;
        continue;
      }
      if (state->block_state != ISAL_BLOCK_FINISH && state->avail_in == 0 && got < offered)
        return fail("gzip: the file is cut short");
    }
    // The bits ISA-L holds but did not use: the final block's padding and what follows it.
    const uint64_t trailer =
        static_cast<uint64_t>(state->next_in - compressed.data()) - static_cast<uint64_t>(state->read_in_length / 8);
    if (size - trailer < 8) return fail("gzip: the file is cut short");
    if (GzipWord32(compressed.data() + trailer) != state->crc)
      return fail("gzip: corrupt data (%s)", "incorrect data check");
    if (GzipWord32(compressed.data() + trailer + 4) != static_cast<uint32_t>(memberBytes))
      return fail("gzip: corrupt data (%s)", "incorrect length check");
    at = trailer + 8;
    // Zeros behind the last member are padding, as gzip takes them.
    bool restIsZero = true;
    for (uint64_t i = at; i < size && restIsZero; ++i) restIsZero = compressed[i] == 0;
    if (restIsZero) {
      at = size;
      break;
    }
    if (at >= limit && IsUnitStart(layout, at)) break;
    if (size - at < 2 || compressed[at] != 0x1f || compressed[at + 1] != 0x8b)
      return fail("gzip: bytes behind a member that are no gzip member");
  }
  return {UnitDecoded{true, false, decoded, {}}, at};
}

}  // namespace

const CompressedFormat kGzipFormat{"gzip", ".gz", std::string_view("\x1f\x8b", 2), FindGzipUnits, DecodeGzipUnit};

}  // namespace wispmark
