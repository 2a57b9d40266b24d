#include "searcher/ring/read_path.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace wispmark {

// Why these rules, of the three ways to tell a resident file from a cold one (measured on this
// machine, doc/PERFORMANCE.md): the size against memory alone cannot tell a cold 4.5 GB file from
// a hot one, but it does say when no cache can hold the file; the first fill's read rate comes
// only after a fill has gone one way, and would have the ring change its source midway; mincore
// on a mapping answers before the first read, in about 0.3 ms for 256 pages, within a hundredth
// of fincore's count. So: the size first, and the sample only where the size leaves it open.
namespace {

// Pages sampled for the resident share: a few hundred mincore calls take well under a
// millisecond, and give the share to within a few percent.
constexpr int kResidencySamples = 256;

// Below this share of memory a file is always read through the cache, cold or not: it fits with
// room to spare, and the cached read (about 80 % of the direct rate here) leaves it resident for
// the next run, which then reads at the memory's speed. A direct read would leave it cold for ever.
constexpr uint64_t kCachedShareOfMemoryDivisor = 2;

// Above this share of it in the cache, a file between half and all of memory is read through the
// cache: the resident pages come at the memory's speed and outweigh the slower cold rest.
constexpr double kResidentForCached = 0.5;

}  // namespace

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageBytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageBytes <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes);
}

double SampledResidentShare(int file, uint64_t size, int samples) {
  const auto pageBytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (size == 0 || samples <= 0) return -1;
  // The mapping only names the pages; mincore faults none in and starts no read.
  void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, file, 0);
  if (mapped == MAP_FAILED) return -1;
  const uint64_t pages = (size + pageBytes - 1) / pageBytes;
  const uint64_t taken = std::min<uint64_t>(static_cast<uint64_t>(samples), pages);
  uint64_t resident = 0;
  for (uint64_t k = 0; k < taken; ++k) {
    // The middle of the k-th of `taken` equal stretches.
    const uint64_t page = (2 * k + 1) * pages / (2 * taken);
    unsigned char state = 0;
    if (mincore(static_cast<uint8_t*>(mapped) + page * pageBytes, static_cast<size_t>(pageBytes), &state) == 0 &&
        (state & 1) != 0)
      ++resident;
  }
  munmap(mapped, static_cast<size_t>(size));
  return static_cast<double>(resident) / static_cast<double>(taken);
}

bool ForcedReadPath(ReadPath& path) {
  const char* forced = std::getenv(kReadPathVariable);
  if (forced == nullptr) return false;
  for (const auto& [name, named] : {std::pair{"direct", ReadPath::Direct}, std::pair{"streamed", ReadPath::Streamed},
                                    std::pair{"cached", ReadPath::Cached}})
    if (std::strcmp(forced, name) == 0) {
      path = named;
      return true;
    }
  return false;
}

ReadPath ChooseReadPath(int file, uint64_t size, uint64_t memoryBytes) {
  if (ReadPath forced; ForcedReadPath(forced)) return forced;
  if (memoryBytes == 0 || size < memoryBytes / kCachedShareOfMemoryDivisor) return ReadPath::Cached;
  // No run can find a file larger than memory in the cache, and reading it through the cache
  // evicts its own pages before the next run needs them, and everyone else's.
  if (size >= memoryBytes) return ReadPath::Direct;
  const double share = SampledResidentShare(file, size, kResidencySamples);
  return share >= 0 && share < kResidentForCached ? ReadPath::Direct : ReadPath::Cached;
}

}  // namespace wispmark
