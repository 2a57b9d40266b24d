// Fuzzes the bzip2 units against libbz2 decoding the whole input in order, stream after stream, as
// bzip2 does (bytes after a stream that start no stream are ignored). Input: one byte choosing the
// layout's threads (1 to 4) and whether every stream is walked in order instead of found by its
// magics, then the file, copied into a heap block of exactly its size. Every unit is decoded in
// order until one fails; the bytes handed over (a failing unit hands over only blocks that
// checked) must be the reference's first bytes, and a layout whose units and stream CRCs all
// check must give the whole reference, which must have decoded every stream of the input.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "searcher/bzip2/bzip2_units.h"
#include "tests/bzip2/bzip2_block_reference.h"

using namespace wispmark;

namespace {

constexpr size_t kMostOutput = 64 << 20;  // a reference longer than this is not compared

struct Reference {
  std::string Text;
  bool Whole = false;  // every stream decoded, and nothing after the last
  bool Capped = false;
};

Reference DecodeInOrder(const uint8_t* data, size_t size) {
  Reference reference;
  size_t at = 0;
  while (at < size) {
    bzip2_reference::StreamDecoded stream =
        bzip2_reference::Libbz2Stream({data + at, size - at}, kMostOutput - reference.Text.size());
    reference.Text += stream.Text;
    if (stream.Capped) {
      reference.Capped = true;
      return reference;
    }
    // Behind a stream, bytes that start no stream are trailing garbage, which bzip2 ignores.
    if (stream.Code == BZ_DATA_ERROR_MAGIC && at > 0) break;
    if (stream.Code != BZ_STREAM_END) return reference;
    at = size - stream.Left;
  }
  reference.Whole = size > 0;
  return reference;
}

bool Append(void* context, const uint8_t* bytes, size_t length) {
  auto* text = static_cast<std::string*>(context);
  text->append(reinterpret_cast<const char*>(bytes), length);
  return text->size() <= kMostOutput;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int threads = 1 + data[0] % 4;
  const size_t mostCandidates = data[0] & 0x80 ? 0 : kMostBzip2Candidates;
  std::vector<uint8_t> file(data + 1, data + size);  // exactly the file's size, so overreads are seen
  const std::span<const uint8_t> bytes(file.data(), file.size());
  const Bzip2Layout layout = FindBzip2Units(bytes, threads, mostCandidates);
  std::string text;
  bool good = layout.Good;
  uint32_t combined = 0;
  for (const Bzip2Unit& unit : layout.Units) {
    std::string unitText;
    const UnitDecoded decoded = DecodeBzip2Unit(bytes, unit, UnitSink{&unitText, Append});
    text += unitText;  // every byte handed over has checked
    if (decoded.DecodedBytes != unitText.size()) std::abort();
    if (!decoded.Good) {
      good = false;
      break;
    }
    combined = CombineBzip2Crc(combined, unit.BlockCrc);
    if (unit.EndsStream) {
      if (combined != unit.StreamCrc) {
        good = false;
        break;
      }
      combined = 0;
    }
  }
  const Reference reference = DecodeInOrder(file.data(), file.size());
  if (reference.Capped || text.size() > kMostOutput) return 0;
  // Bytes ahead of the reference's end are allowed only where the reference stopped at a failure.
  if (text.size() > reference.Text.size() || std::memcmp(text.data(), reference.Text.data(), text.size()) != 0) {
    std::abort();
  }
  if (good && (!reference.Whole || text != reference.Text)) std::abort();
  return 0;
}
