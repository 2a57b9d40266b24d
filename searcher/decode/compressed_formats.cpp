#include "searcher/decode/compressed_formats.h"

#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace wispmark {

namespace {

// Where the decoder writes next, straight into the sink's memory.
struct Output {
  uint8_t* Bytes;
  size_t Length;
};

// False once the unit is abandoned.
bool NextRoom(DecodedSink sink, Output& output) {
  output.Bytes = sink.Room(sink.Copy.Context, &output.Length);
  return output.Bytes != nullptr;
}

void Wrote(DecodedSink sink, size_t length, uint64_t& decoded) {
  sink.Commit(sink.Copy.Context, length);
  decoded += length;
}

void SetReason(char (&reason)[96], const char* format, const char* detail) {
  std::snprintf(reason, sizeof reason, format, detail);
}

UnitDecoded Failed(uint64_t decoded, const char* format, const char* detail = "") {
  UnitDecoded outcome{false, false, decoded, {}};
  SetReason(outcome.Reason, format, detail);
  return outcome;
}

UnitLayout EmptyLayout() {
  UnitLayout layout{};
  layout.Good = true;
  return layout;
}

// Adds compressed bytes [start, end) to the layout, into the last unit while it is smaller than
// groupBytes.
void GroupInto(UnitLayout& layout, uint64_t start, uint64_t end, uint32_t record, uint64_t groupBytes,
               uint64_t expectedBytes) {
  if (!layout.Units.empty()) {
    CompressedUnit& last = layout.Units.back();
    if (last.End == start && last.End - last.Start < groupBytes) {
      last.End = end;
      ++last.Count;
      last.ExpectedBytes += expectedBytes;
      return;
    }
  }
  layout.Units.push_back({start, end, record, 1, expectedBytes});
}

// ---- gzip ---------------------------------------------------------------------------------------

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

// ---- zstd ---------------------------------------------------------------------------------------

// Frames from their headers and block headers, without decoding; a frame that does not parse
// (a cut file, bytes that are no frame) and all behind it become the last unit, whose decoding
// then reports the fault at its decoded byte.
UnitLayout FindZstdUnits(std::span<const uint8_t> compressed, int, uint64_t groupBytes) {
  UnitLayout layout = EmptyLayout();
  const uint64_t size = compressed.size();
  for (uint64_t at = 0; at < size;) {
    const size_t frame = ZSTD_findFrameCompressedSize(compressed.data() + at, size - at);
    if (ZSTD_isError(frame) || frame == 0) {
      layout.Units.push_back({at, size, 0, 1, 0});
      break;
    }
    const unsigned long long content = ZSTD_getFrameContentSize(compressed.data() + at, size - at);
    GroupInto(layout, at, at + frame, 0, groupBytes, content >= ZSTD_CONTENTSIZE_ERROR ? 0 : content);
    at += frame;
  }
  return layout;
}

UnitEnd DecodeZstdUnit(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit, DecodedSink sink) {
  const CompressedUnit& u = layout.Units[unit];
  uint64_t decoded = 0;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return {Failed(0, "zstd: out of memory"), u.End};
  Output output;
  ZSTD_inBuffer in{compressed.data() + u.Start, u.End - u.Start, 0};
  size_t status = 0;
  UnitDecoded outcome{true, false, 0, {}};
  while (in.pos < in.size || status != 0) {
    if (!NextRoom(sink, output)) {
      outcome = UnitDecoded{false, true, decoded, {}};
      break;
    }
    ZSTD_outBuffer out{output.Bytes, output.Length, 0};
    const size_t before = in.pos;
    status = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(status)) {
      outcome = Failed(decoded, "zstd: corrupt data (%s)", ZSTD_getErrorName(status));
      break;
    }
    Wrote(sink, out.pos, decoded);
    if (status != 0 && in.pos == in.size && in.pos == before && out.pos < out.size) {
      outcome = Failed(decoded, "zstd: the file is cut short");
      break;
    }
  }
  ZSTD_freeDCtx(context);
  outcome.DecodedBytes = decoded;
  return {outcome, u.End};
}

// ---- xz -----------------------------------------------------------------------------------------

const char* XzReason(lzma_ret status) {
  switch (status) {
    case LZMA_MEM_ERROR:
      return "xz: out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "xz: out of memory";
    case LZMA_FORMAT_ERROR:
      return "xz: not xz data";
    case LZMA_OPTIONS_ERROR:
      return "xz: unsupported options";
    case LZMA_BUF_ERROR:
      return "xz: the file is cut short";
    default:
      return "xz: corrupt data";
  }
}

// The blocks from the file's index (at its end: read by seeking in the mapped bytes). When the
// index cannot be read (a cut or damaged file), the whole file is one unit for the stream
// decoder, which then stops at the decoded byte where the damage is.
UnitLayout FindXzUnits(std::span<const uint8_t> compressed, int, uint64_t groupBytes) {
  UnitLayout layout = EmptyLayout();
  const uint64_t size = compressed.size();
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  bool indexed = lzma_file_info_decoder(&stream, &index, UINT64_MAX, size) == LZMA_OK;
  uint64_t at = 0;
  while (indexed) {
    stream.next_in = compressed.data() + at;
    stream.avail_in = size - at;
    const lzma_ret status = lzma_code(&stream, LZMA_RUN);
    if (status == LZMA_STREAM_END) break;
    if (status == LZMA_SEEK_NEEDED && stream.seek_pos <= size) {
      at = stream.seek_pos;
    } else if (status == LZMA_OK) {
      at = size;
    } else {
      indexed = false;
    }
  }
  lzma_end(&stream);
  if (!indexed || index == nullptr) {
    if (index != nullptr) lzma_index_end(index, nullptr);
    layout.Units.push_back({0, size, 0, 0, 0});
    return layout;
  }
  lzma_index_iter iterator;
  lzma_index_iter_init(&iterator, index);
  while (!lzma_index_iter_next(&iterator, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
    const XzBlock block{iterator.block.compressed_file_offset, iterator.block.total_size, iterator.block.unpadded_size,
                        iterator.block.uncompressed_size, static_cast<uint32_t>(iterator.stream.flags->check)};
    layout.XzBlocks.push_back(block);
    GroupInto(layout, block.Offset, block.Offset + block.TotalSize, static_cast<uint32_t>(layout.XzBlocks.size() - 1),
              groupBytes, block.UncompressedSize);
  }
  lzma_index_end(index, nullptr);
  return layout;
}

// Runs `stream` over `input` to its end, handing the output to the sink.
UnitDecoded DrainXz(lzma_stream& stream, std::span<const uint8_t> input, lzma_action action, DecodedSink sink,
                    uint64_t& decoded) {
  Output output;
  stream.next_in = input.data();
  stream.avail_in = input.size();
  for (;;) {
    if (!NextRoom(sink, output)) return UnitDecoded{false, true, decoded, {}};
    stream.next_out = output.Bytes;
    stream.avail_out = output.Length;
    const lzma_ret status = lzma_code(&stream, action);
    Wrote(sink, output.Length - stream.avail_out, decoded);
    if (status == LZMA_STREAM_END) return UnitDecoded{true, false, decoded, {}};
    if (status != LZMA_OK) return Failed(decoded, "%s", XzReason(status));
  }
}

UnitDecoded DecodeXzBlock(std::span<const uint8_t> compressed, const XzBlock& block, DecodedSink sink,
                          uint64_t& decoded) {
  if (block.Offset >= compressed.size() || block.TotalSize > compressed.size() - block.Offset)
    return Failed(decoded, "xz: the index names bytes past the file's end");
  const uint8_t* header = compressed.data() + block.Offset;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block options{};
  options.version = 1;
  options.check = static_cast<lzma_check>(block.Check);
  options.filters = filters;
  options.header_size = lzma_block_header_size_decode(header[0]);
  if (options.header_size > block.TotalSize || lzma_block_header_decode(&options, nullptr, header) != LZMA_OK)
    return Failed(decoded, "xz: corrupt block header");
  const bool sizesAgree =
      lzma_block_compressed_size(&options, block.UnpaddedSize) == LZMA_OK &&
      (options.uncompressed_size == LZMA_VLI_UNKNOWN || options.uncompressed_size == block.UncompressedSize);
  options.uncompressed_size = block.UncompressedSize;
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret started = sizesAgree ? lzma_block_decoder(&stream, &options) : LZMA_DATA_ERROR;
  for (int i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(filters[i].options);
  if (started != LZMA_OK) {
    lzma_end(&stream);
    return Failed(decoded, "%s", XzReason(started));
  }
  const UnitDecoded outcome =
      DrainXz(stream, compressed.subspan(block.Offset + options.header_size, block.TotalSize - options.header_size),
              LZMA_RUN, sink, decoded);
  lzma_end(&stream);
  return outcome;
}

UnitEnd DecodeXzUnit(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit, DecodedSink sink) {
  const CompressedUnit& u = layout.Units[unit];
  uint64_t decoded = 0;
  if (u.Count == 0) {  // no index: the whole file through the stream decoder
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret started = lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED);
    UnitDecoded outcome = started == LZMA_OK ? DrainXz(stream, compressed, LZMA_FINISH, sink, decoded)
                                             : Failed(0, "%s", XzReason(started));
    lzma_end(&stream);
    return {outcome, u.End};
  }
  for (uint32_t b = u.First; b < u.First + u.Count; ++b) {
    const UnitDecoded outcome = DecodeXzBlock(compressed, layout.XzBlocks[b], sink, decoded);
    if (!outcome.Good) return {outcome, u.End};
  }
  return {UnitDecoded{true, false, decoded, {}}, u.End};
}

// ---- bzip2 -------------------------------------------------------------------------------------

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

constexpr CompressedFormat kFormats[] = {
    {"bzip2", ".bz2", "BZh", FindBzip2Layout, DecodeBzip2Blocks},
    {"gzip", ".gz", std::string_view("\x1f\x8b", 2), FindGzipUnits, DecodeGzipUnit},
    {"xz", ".xz",
     std::string_view("\xfd"
                      "7zXZ\0",
                      6),
     FindXzUnits, DecodeXzUnit},
    {"zstd", ".zst", std::string_view("\x28\xb5\x2f\xfd", 4), FindZstdUnits, DecodeZstdUnit},
};

}  // namespace

std::span<const CompressedFormat> CompressedFormats() { return kFormats; }

bool HasCompressedSuffix(std::string_view name) {
  for (const CompressedFormat& format : kFormats)
    if (name.ends_with(format.Suffix)) return true;
  return false;
}

const CompressedFormat* DetectCompressedFormat(std::string_view name, std::span<const uint8_t> head) {
  for (const CompressedFormat& format : kFormats) {
    if (!name.ends_with(format.Suffix) || head.size() < format.Magic.size()) continue;
    if (std::memcmp(head.data(), format.Magic.data(), format.Magic.size()) == 0) return &format;
  }
  return nullptr;
}

}  // namespace wispmark
