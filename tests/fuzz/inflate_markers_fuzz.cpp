// Fuzzes our inflate against zlib's on the same raw deflate input. Input: one byte of flags
// (bit 0: the window before the stream is unknown, so ours decodes with markers and replaces them
// afterwards, while zlib is given that window as its dictionary; bits 1-7: the window's seed),
// then the deflate stream. Both must agree on the bytes and on how the stream ends: whole, failed
// or cut (a reference longer than kMostOutput is compared up to there).
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "searcher/inflate/inflate_markers.h"

using namespace wispmark::inflate;

namespace {

constexpr size_t kMostOutput = 256 << 10;

enum class Ending { Whole, Failed, Cut, Capped };

struct Decoded {
  std::string Text;
  Ending End;
};

Decoded WithZlib(const uint8_t* data, size_t size, const std::vector<uint8_t>& window) {
  Decoded decoded{{}, Ending::Cut};
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) abort();
  if (!window.empty()) inflateSetDictionary(&z, window.data(), static_cast<uInt>(window.size()));
  static std::vector<uint8_t> out(kMostOutput);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      decoded.End = Ending::Whole;
      break;
    }
    if (status == Z_DATA_ERROR) {
      decoded.End = Ending::Failed;
      break;
    }
    if (z.avail_out == 0) {
      decoded.End = Ending::Capped;
      break;
    }
    if (status != Z_OK || z.avail_in == 0) break;
  }
  decoded.Text.assign(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
  inflateEnd(&z);
  return decoded;
}

Ending Ended(Stop stop, const Inflater& inflater) {
  if (stop == Stop::Failed) return Ending::Failed;
  if (stop == Stop::Cut) return Ending::Cut;
  if (stop == Stop::OutputFull) return Ending::Capped;
  return inflater.Phase == InflatePhase::StreamEnd ? Ending::Whole : Ending::Cut;
}

// Ours as a chunk decodes: markers until the last 32 KiB hold none, then bytes behind those 32 KiB.
Decoded WithOurs(const uint8_t* data, size_t size, const std::vector<uint8_t>& window) {
  static auto inflater = std::make_unique<Inflater>();
  const std::span<const uint8_t> input(data, size);
  StartInflate(*inflater, input, 0);
  const size_t capacity = kMostOutput + 2 * kOutputSlack + 258;
  static std::vector<uint8_t> bytes(capacity);
  static std::vector<uint16_t> symbols(capacity);
  std::string text;
  size_t produced = 0;
  Stop stop;
  if (!window.empty()) {
    do stop = Inflate(*inflater, symbols.data(), produced, capacity, 0);
    while (stop == Stop::BlockStart && inflater->Phase != InflatePhase::StreamEnd);
    std::vector<uint8_t> resolved(produced);
    if (ResolveMarkers(std::span(symbols.data(), produced), window.data(), kWindowBytes, resolved.data()) != produced)
      abort();  // a full window leaves no marker unresolved
    text.assign(resolved.begin(), resolved.end());
    if (stop != Stop::MarkersGone) return {text, Ended(stop, *inflater)};
    for (uint16_t symbol : std::span(symbols.data() + produced - kWindowBytes, kWindowBytes))
      if (symbol >= kFirstMarker) abort();  // MarkersGone said the last 32 KiB were bytes
    std::memcpy(bytes.data(), resolved.data() + produced - kWindowBytes, kWindowBytes);
    produced = kWindowBytes;
  }
  const size_t from = produced;
  do stop = Inflate(*inflater, bytes.data(), produced, capacity, 0);
  while (stop == Stop::BlockStart && inflater->Phase != InflatePhase::StreamEnd);
  text.append(reinterpret_cast<char*>(bytes.data()) + from, produced - from);
  return {text, Ended(stop, *inflater)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> window;
  if (data[0] & 1) {
    // A window of few distinct bytes, as text has, so that copies from it show.
    std::mt19937 random(data[0] >> 1);
    window.resize(kWindowBytes);
    for (uint8_t& byte : window) byte = static_cast<uint8_t>('a' + random() % 8);
  }
  const Decoded reference = WithZlib(data + 1, size - 1, window);
  const Decoded ours = WithOurs(data + 1, size - 1, window);
  const size_t common = std::min(reference.Text.size(), ours.Text.size());
  if (reference.Text.compare(0, common, ours.Text, 0, common) != 0) abort();
  if (reference.End == Ending::Capped || ours.End == Ending::Capped) return 0;
  if (reference.End != ours.End || reference.Text.size() != ours.Text.size()) abort();
  return 0;
}
