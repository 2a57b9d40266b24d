// The bzip2 unit decoder alone: maps FILE, finds its units, decodes them on THREADS threads (each
// takes the next unit in file order) into a sink that only counts, and checks every stream's CRC.
// The bound of what the searcher can reach on a bzip2 file, beside `lbzip2 -d -n THREADS`.
//
//   bzip2_decode FILE THREADS [ROUNDS]
//
// Prints, per round, the layout's time, the decoding's time, the units and the decoded bytes; exit
// status 1 on a usage, open or decoding error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "searcher/decode/bzip2_units.h"

using namespace wispmark;

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

bool Count(void* context, const uint8_t*, size_t length) {
  *static_cast<uint64_t*>(context) += length;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bzip2_decode FILE THREADS [ROUNDS]\n");
    return 1;
  }
  const int threads = std::atoi(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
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
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const Bzip2Layout layout = FindBzip2Units(compressed, threads);
    const double layoutSeconds = Seconds(start);
    if (!layout.Good) {
      std::fprintf(stderr, "bzip2_decode: %s at byte %llu\n", layout.Reason,
                   static_cast<unsigned long long>(layout.FailedAtByte));
      return 1;
    }
    const size_t units = layout.Units.size();
    std::vector<UnitDecoded> outcomes(units);
    std::vector<uint64_t> bytes(units, 0);
    std::atomic<size_t> next{0};  // the next unit to take; each outcome is written by its one taker
    const auto decodeStart = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < units;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
          outcomes[i] = DecodeBzip2Unit(compressed, layout.Units[i], UnitSink{&bytes[i], Count});
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    const double decodeSeconds = Seconds(decodeStart);
    uint64_t total = 0;
    uint32_t combined = 0;
    for (size_t i = 0; i < units; ++i) {
      if (!outcomes[i].Good) {
        std::fprintf(stderr, "bzip2_decode: unit %zu: %s\n", i, outcomes[i].Reason);
        return 1;
      }
      total += bytes[i];
      combined = CombineBzip2Crc(combined, layout.Units[i].BlockCrc);
      if (layout.Units[i].EndsStream) {
        if (combined != layout.Units[i].StreamCrc) {
          std::fprintf(stderr, "bzip2_decode: stream CRC mismatch after unit %zu\n", i);
          return 1;
        }
        combined = 0;
      }
    }
    const double all = layoutSeconds + decodeSeconds;
    std::printf("threads %d  units %zu  layout %.3f s  decode %.3f s  total %.3f s  %.0f MB/s decoded (%llu bytes)\n",
                threads, units, layoutSeconds, decodeSeconds, all, total / all / 1e6,
                static_cast<unsigned long long>(total));
  }
  munmap(mapped, size);
  close(fd);
  return 0;
}
