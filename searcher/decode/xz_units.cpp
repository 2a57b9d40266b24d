// xz: blocks from the index at the file's end, each decoded by liblzma.
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/huge_pages.h"
#include "searcher/decode/unit_decoding.h"

namespace wispmark {

namespace {

using namespace unit_decoding;

// One xz block, from the file's index.
struct XzBlock {
  uint64_t Offset;  // of the block header in the file
  uint64_t TotalSize;
  uint64_t UnpaddedSize;
  uint64_t UncompressedSize;
  uint32_t Check;  // lzma_check of its stream
};

// The layout's own records: the blocks that units select by First and Count.
struct XzRecords {
  std::vector<XzBlock> Blocks;
};

bool StartsXz(std::span<const uint8_t> head) {
  return head.size() >= 6 && std::memcmp(head.data(),
                                         "\xfd"
                                         "7zXZ\0",
                                         6) == 0;
}

}  // namespace

const char* XzReason(int status) {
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

namespace {

// The blocks from the file's index (at its end: read by seeking in the mapped bytes), every one,
// also those that decode to nothing: each is checked. When the index cannot be read (a cut or
// damaged file), the whole file is one unit for the stream decoder, which then stops at the
// decoded byte where the damage is.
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
  auto records = std::make_shared<XzRecords>();
  lzma_index_iter iterator;
  lzma_index_iter_init(&iterator, index);
  while (!lzma_index_iter_next(&iterator, LZMA_INDEX_ITER_BLOCK)) {
    const XzBlock block{iterator.block.compressed_file_offset, iterator.block.total_size, iterator.block.unpadded_size,
                        iterator.block.uncompressed_size, static_cast<uint32_t>(iterator.stream.flags->check)};
    records->Blocks.push_back(block);
    GroupInto(layout, block.Offset, block.Offset + block.TotalSize, static_cast<uint32_t>(records->Blocks.size() - 1),
              groupBytes, block.UncompressedSize);
  }
  lzma_index_end(index, nullptr);
  layout.FormatRecords = std::move(records);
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

// liblzma's own allocations: a block's dictionary on huge pages.
void* AllocateForLzma(void*, size_t count, size_t size) {
  return size != 0 && count > SIZE_MAX / size ? nullptr : AllocateLarge(count * size);
}
void FreeForLzma(void*, void* memory) { std::free(memory); }
const lzma_allocator kLargeOnHugePages{AllocateForLzma, FreeForLzma, nullptr};

// The decoder thread's block decoder, kept from block to block so that liblzma keeps the
// dictionary it allocated (and the pages it touched) for the next block of the same dictionary
// size.
struct XzThreadState {
  lzma_stream Stream = LZMA_STREAM_INIT;
  XzThreadState() { Stream.allocator = &kLargeOnHugePages; }
  ~XzThreadState() { lzma_end(&Stream); }
};
thread_local XzThreadState ThreadState;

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
  // The thread's decoder starts anew for every block; liblzma frees what the block's filters do
  // not use and keeps the rest. lzma_block_decoder only reads the options and the filters'
  // options while it starts, so both go at once.
  lzma_stream& stream = ThreadState.Stream;
  const lzma_ret started = sizesAgree ? lzma_block_decoder(&stream, &options) : LZMA_DATA_ERROR;
  for (int i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(filters[i].options);
  if (started != LZMA_OK) return Failed(decoded, "%s", XzReason(started));
  const std::span<const uint8_t> data =
      compressed.subspan(block.Offset + options.header_size, block.TotalSize - options.header_size);
  // A block that decodes to at most kMostHeldBytes (as the index says; liblzma stops it there) is
  // held until its check has passed, so that no byte of a damaged block is searched; xz -T0
  // writes blocks of 24 MiB at its default level. A larger block is handed on as it decodes.
  if (block.UncompressedSize > kMostHeldBytes) return DrainXz(stream, data, LZMA_RUN, sink, decoded);
  sink.Hold(sink.Copy.Context);
  uint64_t heldBytes = 0;
  const UnitDecoded outcome = DrainXz(stream, data, LZMA_RUN, sink, heldBytes);
  if (!sink.Release(sink.Copy.Context, outcome.Good)) return UnitDecoded{false, true, decoded, {}};
  if (!outcome.Good) return Failed(decoded, "%s", outcome.Reason);
  decoded += heldBytes;
  return UnitDecoded{true, false, decoded, {}};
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
  const auto& blocks = static_cast<const XzRecords*>(layout.FormatRecords.get())->Blocks;
  for (uint32_t b = u.First; b < u.First + u.Count; ++b) {
    const UnitDecoded outcome = DecodeXzBlock(compressed, blocks[b], sink, decoded);
    if (!outcome.Good) return {outcome, u.End};
  }
  return {UnitDecoded{true, false, decoded, {}}, u.End};
}

}  // namespace

const CompressedFormat kXzFormat{"xz", ".xz", StartsXz, FindXzUnits, DecodeXzUnit};

}  // namespace wispmark
