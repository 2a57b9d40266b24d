// The bzip2 unit decoder alone: maps FILE, finds its units, decodes them on THREADS threads (each
// takes the next unit in file order) into a sink that only counts, and checks every stream's CRC;
// once through the product's unit decoder (our block decoder, libbz2 for what it refuses), once
// through libbz2 alone (each block as a one-block stream, as the unit decoder did before). Then,
// on one thread, the first BLOCKS blocks one at a time through each, for the rate per core.
// The bound of what the searcher can reach on a bzip2 file, beside `lbzip2 -d -n THREADS`.
//
//   bzip2_decode FILE THREADS [ROUNDS [BLOCKS]]
//
// Prints, per round, one line: the layout's time, both decodings' times, the units and the
// decoded bytes; then one line of the per-block rates (MB of output per second of processor time,
// medians of the blocks). Exit status 1 on a usage, open or decoding error.
#include <bzlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "searcher/bzip2/bzip2_block.h"
#include "searcher/bzip2/bzip2_units.h"
#include "tests/bzip2/bzip2_block_reference.h"

using namespace wispmark;

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

bool Count(void* context, const uint8_t*, size_t length) {
  *static_cast<uint64_t*>(context) += length;
  return true;
}

// libbz2 alone on one unit, as the unit decoder used it: the one-block stream made, then decoded
// into a buffer of 64 KiB. False on any error.
bool Libbz2Decode(std::span<const uint8_t> compressed, const Bzip2Unit& unit, uint64_t& bytes) {
  std::vector<uint8_t> stream = bzip2_reference::OneBlockStream(compressed, unit);
  bz_stream state{};
  if (BZ2_bzDecompressInit(&state, 0, 0) != BZ_OK) return false;
  state.next_in = reinterpret_cast<char*>(stream.data());
  state.avail_in = static_cast<unsigned>(stream.size());
  static thread_local std::array<char, 1 << 16> output;
  int code = BZ_OK;
  while (code == BZ_OK) {
    state.next_out = output.data();
    state.avail_out = static_cast<unsigned>(output.size());
    code = BZ2_bzDecompress(&state);
    bytes += output.size() - state.avail_out;
    if (code == BZ_OK && state.avail_out == output.size() && state.avail_in == 0) break;
  }
  BZ2_bzDecompressEnd(&state);
  return code == BZ_STREAM_END;
}

enum class Path { Units, Libbz2 };

// Every unit on `threads` threads through one path; false at the first failure.
bool DecodeAll(std::span<const uint8_t> compressed, const Bzip2Layout& layout, int threads, Path path,
               uint64_t& total) {
  const size_t units = layout.Units.size();
  std::vector<uint8_t> good(units, 0);
  std::vector<uint64_t> bytes(units, 0);
  std::atomic<size_t> next{0};  // the next unit to take; each outcome is written by its one taker
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < units;
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        good[i] = path == Path::Units ? DecodeBzip2Unit(compressed, layout.Units[i], UnitSink{&bytes[i], Count}).Good
                                      : Libbz2Decode(compressed, layout.Units[i], bytes[i]);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  total = 0;
  uint32_t combined = 0;
  for (size_t i = 0; i < units; ++i) {
    if (!good[i]) {
      std::fprintf(stderr, "bzip2_decode: unit %zu failed\n", i);
      return false;
    }
    total += bytes[i];
    combined = CombineBzip2Crc(combined, layout.Units[i].BlockCrc);
    if (layout.Units[i].EndsStream) {
      if (combined != layout.Units[i].StreamCrc) {
        std::fprintf(stderr, "bzip2_decode: stream CRC mismatch after unit %zu\n", i);
        return false;
      }
      combined = 0;
    }
  }
  return true;
}

// This thread's processor time: on a shared machine, the per-block rate counts only its own work.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The first `blocks` blocks on this thread, each through ours and through libbz2, alternately;
// the medians of their rates in MB of output per second of the thread's processor time.
bool RatesPerBlock(std::span<const uint8_t> compressed, const Bzip2Layout& layout, size_t blocks) {
  std::vector<double> ours, theirs;
  for (size_t i = 0; i < std::min(blocks, layout.Units.size()); ++i) {
    uint64_t ourBytes = 0, theirBytes = 0;
    double start = ThreadSeconds();
    const Bzip2BlockDecoded decoded = DecodeBzip2Block(compressed, layout.Units[i], UnitSink{&ourBytes, Count});
    const double ourSeconds = ThreadSeconds() - start;
    start = ThreadSeconds();
    const bool good = Libbz2Decode(compressed, layout.Units[i], theirBytes);
    const double theirSeconds = ThreadSeconds() - start;
    if (decoded.Verdict != Bzip2BlockVerdict::Decoded || !good || ourBytes != theirBytes) {
      std::fprintf(stderr, "bzip2_decode: block %zu: ours %s, libbz2 %s\n", i,
                   decoded.Why != nullptr ? decoded.Why : "decoded", good ? "decoded" : "failed");
      return false;
    }
    ours.push_back(ourBytes / ourSeconds / 1e6);
    theirs.push_back(theirBytes / theirSeconds / 1e6);
  }
  const double o = Median(ours), t = Median(theirs);
  std::printf("per block, one thread, %zu blocks  ours %.1f MB/s  libbz2 %.1f MB/s  ratio %.2f\n", ours.size(), o, t,
              o / t);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bzip2_decode FILE THREADS [ROUNDS [BLOCKS]]\n");
    return 1;
  }
  const int threads = std::atoi(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  const size_t blocks = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) : 40;
  const int fd = open(argv[1], O_RDONLY);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || status.st_size == 0 || threads < 1) {
    std::fprintf(stderr, "bzip2_decode: cannot open %s, or no threads\n", argv[1]);
    return 1;
  }
  const auto size = static_cast<size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) {
    std::fprintf(stderr, "bzip2_decode: cannot map %s\n", argv[1]);
    return 1;
  }
  const std::span<const uint8_t> compressed(static_cast<const uint8_t*>(mapped), size);
  Bzip2Layout layout;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    layout = FindBzip2Units(compressed, threads);
    const double layoutSeconds = Seconds(start);
    if (!layout.Good) {
      std::fprintf(stderr, "bzip2_decode: %s at byte %llu\n", layout.Reason,
                   static_cast<unsigned long long>(layout.FailedAtByte));
      return 1;
    }
    uint64_t total = 0, libbz2Total = 0;
    auto decodeStart = std::chrono::steady_clock::now();
    if (!DecodeAll(compressed, layout, threads, Path::Units, total)) return 1;
    const double decodeSeconds = Seconds(decodeStart);
    decodeStart = std::chrono::steady_clock::now();
    if (!DecodeAll(compressed, layout, threads, Path::Libbz2, libbz2Total)) return 1;
    const double libbz2Seconds = Seconds(decodeStart);
    const double all = layoutSeconds + decodeSeconds;
    std::printf(
        "threads %d  units %zu  layout %.3f s  decode %.3f s  libbz2 %.3f s  total %.3f s  %.0f MB/s decoded (%llu "
        "bytes)\n",
        threads, layout.Units.size(), layoutSeconds, decodeSeconds, libbz2Seconds, all, total / all / 1e6,
        static_cast<unsigned long long>(total));
  }
  if (!RatesPerBlock(compressed, layout, blocks)) return 1;
  munmap(mapped, size);
  close(fd);
  return 0;
}
