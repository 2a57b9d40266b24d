// xz: blocks from the index at the file's end, each decoded by liblzma.
#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/unit_decoding.h"

namespace wispmark {

namespace {

using namespace unit_decoding;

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

}  // namespace

const CompressedFormat kXzFormat{"xz", ".xz",
                                 std::string_view("\xfd"
                                                  "7zXZ\0",
                                                  6),
                                 FindXzUnits, DecodeXzUnit};

}  // namespace wispmark
