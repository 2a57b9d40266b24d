// zstd: frames found from their headers, each decoded by libzstd.
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/unit_decoding.h"

namespace wispmark {

namespace {

using namespace unit_decoding;

// A frame's magic, or a skippable frame's (0x184D2A50 to 0x184D2A5F, little-endian), which
// pzstd writes first and any writer may put anywhere: the decoder skips those.
bool StartsZstd(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  const bool frame = head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd;
  const bool skippable = (head[0] & 0xf0) == 0x50 && head[1] == 0x2a && head[2] == 0x4d && head[3] == 0x18;
  return frame || skippable;
}

// Frames from their headers and block headers, without decoding (skippable frames too, which
// decode to nothing); a frame that does not parse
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

}  // namespace

const CompressedFormat kZstdFormat{"zstd", ".zst", StartsZstd, FindZstdUnits, DecodeZstdUnit};

}  // namespace wispmark
