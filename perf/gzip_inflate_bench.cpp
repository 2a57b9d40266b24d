// One gzip member's deflate data inflated on one thread by each decoder Wispmark could use, into
// 1 MiB of output at a time (libdeflate into one buffer of the whole text, as it must), and the
// rate of each in MB of decoded text per second: the figures behind the choice of decoder.
//
//   gzip_inflate_bench FILE.gz [ROUNDS]     (the best of ROUNDS runs per decoder, default 3)
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "searcher/gzip/gzip_member.h"
#include "searcher/inflate/inflate_markers.h"

namespace {

using Bytes = std::span<const uint8_t>;

constexpr size_t kOutputBytes = 1 << 20;

// Each decoder gives the decoded byte count, or 0 when it failed.
uint64_t WithZlib(Bytes deflate, uint64_t /*expected*/) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return 0;
  std::vector<uint8_t> out(kOutputBytes);
  z.next_in = const_cast<Bytef*>(deflate.data());
  z.avail_in = static_cast<uInt>(deflate.size());
  uint64_t total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = out.data();
    z.avail_out = kOutputBytes;
    status = inflate(&z, Z_NO_FLUSH);
    total += kOutputBytes - z.avail_out;
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? total : 0;
}

uint64_t WithLibdeflate(Bytes deflate, uint64_t expected) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::vector<uint8_t> out(expected);
  size_t got = 0;
  const libdeflate_result result =
      libdeflate_deflate_decompress(decompressor, deflate.data(), deflate.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(decompressor);
  return result == LIBDEFLATE_SUCCESS ? got : 0;
}

uint64_t WithIsal(Bytes deflate, uint64_t /*expected*/) {
  const auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP_NO_HDR;
  std::vector<uint8_t> out(kOutputBytes);
  state->next_in = const_cast<uint8_t*>(deflate.data());
  state->avail_in = static_cast<uint32_t>(deflate.size());
  uint64_t total = 0;
  while (state->block_state != ISAL_BLOCK_FINISH) {
    state->next_out = out.data();
    state->avail_out = kOutputBytes;
    if (isal_inflate(state.get()) < 0) return 0;
    total += kOutputBytes - state->avail_out;
    if (state->avail_out == kOutputBytes) return 0;
  }
  return total;
}

// Ours, as the chunks of one member decode: with the window unknown (markers) or known (bytes).
uint64_t WithOurs(Bytes deflate, uint64_t /*expected*/, bool markers) {
  return wispmark::inflate::BenchInflate(deflate, markers);
}
uint64_t WithOursBytes(Bytes deflate, uint64_t expected) { return WithOurs(deflate, expected, false); }
uint64_t WithOursMarkers(Bytes deflate, uint64_t expected) { return WithOurs(deflate, expected, true); }

struct Decoder {
  const char* Name;
  uint64_t (*Run)(Bytes deflate, uint64_t expected);
};

const Decoder kDecoders[] = {
    {"zlib inflate", WithZlib},
    {"libdeflate (whole buffer)", WithLibdeflate},
    {"ISA-L isal_inflate", WithIsal},
    {"ours, window known (bytes)", WithOursBytes},
    {"ours, window unknown (markers)", WithOursMarkers},
};

}  // namespace

int main(int argumentCount, char** argumentVector) {
  if (argumentCount < 2) {
    std::fprintf(stderr, "usage: gzip_inflate_bench FILE.gz [ROUNDS]\n");
    return 2;
  }
  const int rounds = argumentCount > 2 ? std::max(1, std::atoi(argumentVector[2])) : 3;
  FILE* file = std::fopen(argumentVector[1], "rb");
  if (file == nullptr) {
    std::perror(argumentVector[1]);
    return 1;
  }
  std::vector<uint8_t> compressed;
  uint8_t buffer[1 << 16];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    compressed.insert(compressed.end(), buffer, buffer + got);
  std::fclose(file);
  bool cut = false;
  const uint64_t data = wispmark::SkipGzipHeader(compressed, 0, cut);
  if (data == 0 || compressed.size() < data + 8) {
    std::fprintf(stderr, "%s: no gzip member\n", argumentVector[1]);
    return 1;
  }
  const Bytes deflate(compressed.data() + data, compressed.size() - data - 8);
  const uint64_t expected = WithZlib(deflate, 0);
  std::printf("%s: first member, %zu compressed bytes, %llu decoded, best of %d, one thread\n", argumentVector[1],
              deflate.size(), static_cast<unsigned long long>(expected), rounds);
  double zlibRate = 0;
  for (const Decoder& decoder : kDecoders) {
    double best = 1e30;
    uint64_t got = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      got = decoder.Run(deflate, expected);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double rate = static_cast<double>(expected) / best / 1e6;
    if (zlibRate == 0) zlibRate = rate;
    std::printf("  %-32s %8.0f MB/s  %5.2f x zlib%s\n", decoder.Name, rate, rate / zlibRate,
                got == expected ? "" : "  (FAILED: wrong length)");
  }
  return 0;
}
