// gzip: members found by their headers, inflated by libdeflate (zlib where a member is cut).
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/unit_decoding.h"

namespace wispmark {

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
    if (stored != static_cast<uint16_t>(libdeflate_crc32(0, compressed.data() + at, next - at))) return 0;
    next += 2;
  }
  if (next > size) return cut = true, 0;
  return next;
}

// Members from the unit's start on, until one ends at or past the next unit's start exactly
// where some unit starts (or at the file's end). Past its own end the unit goes on, so that a
// unit whose start was no member's covers what that unit would have. Raw inflate, the header
// and trailer read here: libdeflate's CRC-32 is several times faster than zlib's.
UnitEnd DecodeGzipUnit(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit, DecodedSink sink) {
  const uint64_t size = compressed.size();
  const uint64_t limit = layout.Units[unit].End;
  uint64_t at = layout.Units[unit].Start;
  uint64_t decoded = 0;
  Output output;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return {Failed(0, "gzip: out of memory"), at};
  auto fail = [&](const char* format, const char* detail = "") {
    inflateEnd(&z);
    return UnitEnd{Failed(decoded, format, detail), at};
  };
  for (;;) {
    bool cut = false;
    const uint64_t data = SkipGzipHeader(compressed, at, cut);
    if (data == 0) return fail(cut ? "gzip: the file is cut short" : "gzip: corrupt member header");
    const uint64_t available = size - data;
    z.next_in = const_cast<Bytef*>(compressed.data() + data);
    z.avail_in = static_cast<uInt>(std::min<uint64_t>(available, 1u << 30));
    uint64_t fed = z.avail_in;
    uint32_t crc = 0;
    uint64_t memberBytes = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      if (!NextRoom(sink, output)) {
        inflateEnd(&z);
        return {UnitDecoded{false, true, decoded, {}}, at};
      }
      z.next_out = output.Bytes;
      z.avail_out = static_cast<uInt>(std::min<size_t>(output.Length, 1u << 30));
      const uInt offered = z.avail_out;
      status = inflate(&z, Z_NO_FLUSH);
      const size_t got = offered - z.avail_out;
      crc = static_cast<uint32_t>(libdeflate_crc32(crc, output.Bytes, got));
      memberBytes += got;
      Wrote(sink, got, decoded);
      if (z.avail_in == 0 && fed < available) {
        const uint64_t more = std::min<uint64_t>(available - fed, 1u << 30);
        z.next_in = const_cast<Bytef*>(compressed.data() + data + fed);
        z.avail_in = static_cast<uInt>(more);
        fed += more;
        continue;
      }
      if (status == Z_BUF_ERROR || (status == Z_OK && z.avail_in == 0 && z.avail_out != 0))
        return fail("gzip: the file is cut short");
      if (status != Z_OK && status != Z_STREAM_END)
        return fail("gzip: corrupt data (%s)", z.msg != nullptr ? z.msg : "invalid deflate data");
    }
    const uint64_t trailer = data + fed - z.avail_in;
    if (size - trailer < 8) return fail("gzip: the file is cut short");
    const uint8_t* t = compressed.data() + trailer;
    const uint32_t storedCrc = static_cast<uint32_t>(t[0] | t[1] << 8 | t[2] << 16) | static_cast<uint32_t>(t[3]) << 24;
    const uint32_t storedSize = static_cast<uint32_t>(t[4] | t[5] << 8 | t[6] << 16) | static_cast<uint32_t>(t[7])
                                                                                           << 24;
    if (storedCrc != crc) return fail("gzip: corrupt data (%s)", "incorrect data check");
    if (storedSize != static_cast<uint32_t>(memberBytes))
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
    inflateReset(&z);
  }
  inflateEnd(&z);
  return {UnitDecoded{true, false, decoded, {}}, at};
}

bool StartsGzip(std::span<const uint8_t> head) { return head.size() >= 2 && head[0] == 0x1f && head[1] == 0x8b; }

}  // namespace

const CompressedFormat kGzipFormat{"gzip", ".gz", StartsGzip, FindGzipUnits, DecodeGzipUnit};

}  // namespace wispmark
