// Throughput of the exact kernel over a large text, scanned as the exact scan does it: each hit
// is widened to its line and the search resumes behind that line's line feed.
//
//   exact_kernel_bench [--text=FILE] [Google Benchmark flags]
//
// Without --text it generates 64 MiB of English-like lines. Single-threaded rows give the rate per
// thread; the /threads:15 rows run one full scan per thread at once and give the summed rate. The
// memchr row (a byte that never occurs) and glibc's memmem are the yardsticks for each figure. The
// cached/ rows scan the text's first 256 KiB over and over, from a core's cache, as the searcher
// scans a slice right after reading it: with the default kernel, the SSE2 filter and no filter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "searcher/kernels/exact_kernel.h"
#include "searcher/kernels/skip_tables.h"

using namespace wispmark;

namespace {

struct Text {
  uint8_t* bytes = nullptr;
  size_t size = 0;
};

Text TheText;

Text LoadFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "exact_kernel_bench: cannot open %s\n", path);
    std::exit(1);
  }
  std::vector<uint8_t> bytes;
  uint8_t block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
  std::fclose(file);
  Text text{static_cast<uint8_t*>(std::aligned_alloc(64, (bytes.size() + 63) / 64 * 64)), bytes.size()};
  std::memcpy(text.bytes, bytes.data(), bytes.size());
  return text;
}

// Lines of common English words drawn with Zipf-like weights, a few searched phrases planted rarely.
Text GenerateText(size_t size) {
  static const char* const kWords[] = {
      "the",       "of",       "and",        "to",         "a",          "in",        "is",      "that",    "for",
      "it",        "as",       "with",       "was",        "on",         "be",        "by",      "this",    "which",
      "or",        "from",     "at",         "an",         "are",        "not",       "his",     "but",     "have",
      "had",       "one",      "all",        "their",      "were",       "they",      "been",    "has",     "more",
      "when",      "there",    "other",      "into",       "some",       "than",      "water",   "form",    "used",
      "made",      "part",     "called",     "plant",      "any",        "kind",      "state",   "body",    "small",
      "genus",     "species",  "having",     "especially", "person",     "house",     "power",   "through", "motion",
      "light",     "pressure", "engine",     "machine",    "metal",      "iron",      "wood",    "stone",   "science",
      "action",    "relation", "position",   "quality",    "attention",  "mention",   "nation",  "station", "ration",
      "direction", "nature",   "thought",    "together",   "without",    "another",   "whether", "rather",  "further",
      "strength",  "length",   "breath",     "health",     "wealth",     "earth",     "death",   "birth",   "month",
      "truth",     "youth",    "faith",      "cloth",      "hydraulics", "ramble",    "hydrant", "fatigue", "fatigued",
      "metallic",  "electric", "electrical", "ram",        "rams",       "hydraulic", "ramp",    "drawn",   "raise",
      "lift",      "lever",    "valve",      "pipe",       "current"};
  constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
  std::vector<double> weights(kWordCount);
  for (size_t rank = 0; rank < kWordCount; ++rank) weights[rank] = 1.0 / static_cast<double>(rank + 1);
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<size_t> line_length(20, 90);
  std::mt19937_64 random(2718281828);

  std::string text;
  text.reserve(size + 128);
  size_t next_planted = 0;
  while (text.size() < size) {
    const size_t length = line_length(random);
    const size_t start = text.size();
    if (++next_planted % 20000 == 0) text += "by the hydraulic ram, and metal fatigue or electricity ";
    while (text.size() - start < length) {
      text += kWords[word(random)];
      text += ' ';
    }
    text.back() = '\n';
  }
  Text generated{static_cast<uint8_t*>(std::aligned_alloc(64, (text.size() + 63) / 64 * 64)), text.size()};
  std::memcpy(generated.bytes, text.data(), text.size());
  return generated;
}

// The portion scan's walk: hit, widen to the line, resume behind its line feed. The kernel as the
// scan calls it, or with one of its candidate filters.
template <bool kDefault = true, CandidateFilter kFilter = CandidateFilter::None>
uint64_t ScanLikeThePortionScan(const uint8_t* begin, const uint8_t* end, std::string_view pattern) {
  const auto* p = reinterpret_cast<const uint8_t*>(pattern.data());
  const auto m = static_cast<uint32_t>(pattern.size());
  uint64_t hits = 0;
  while (begin < end) {
    const auto n = static_cast<uint32_t>(end - begin);
    const uint8_t* hit =
        kDefault ? Harpoon_Quadruplet_7Longstep(begin, p, n, m) : SearchWithFilter(kFilter, begin, p, n, m);
    if (hit == nullptr) break;
    ++hits;
    const void* line_end = std::memchr(hit, '\n', static_cast<size_t>(end - hit));
    if (line_end == nullptr) break;
    begin = static_cast<const uint8_t*>(line_end) + 1;
  }
  return hits;
}

uint64_t ScanWithMemmem(const uint8_t* begin, const uint8_t* end, std::string_view pattern) {
  uint64_t hits = 0;
  while (begin < end) {
    const void* hit = memmem(begin, static_cast<size_t>(end - begin), pattern.data(), pattern.size());
    if (hit == nullptr) break;
    ++hits;
    const void* line_end = std::memchr(hit, '\n', static_cast<size_t>(end - static_cast<const uint8_t*>(hit)));
    if (line_end == nullptr) break;
    begin = static_cast<const uint8_t*>(line_end) + 1;
  }
  return hits;
}

// The kernel takes 32-bit lengths and the scan hands it at most one portion, so the text is walked
// in slices of 64 MiB; a hit that straddles two slices is missed, as rare as it is unimportant here.
// `bytes` limits the walk to the text's start: 256 KiB stays in a core's cache, as a slice of the
// searcher's does between its read and its scan.
template <typename Scan>
void Run(benchmark::State& state, std::string_view pattern, Scan scan, size_t bytes = SIZE_MAX) {
  constexpr size_t kSlice = size_t{64} << 20;
  const size_t size = std::min(bytes, TheText.size);
  uint64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (size_t at = 0; at < size; at += kSlice) {
      const size_t length = std::min(kSlice, size - at);
      hits += scan(TheText.bytes + at, TheText.bytes + at + length, pattern);
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["hits"] = static_cast<double>(hits);
}

constexpr size_t kCachedSlice = 256 * 1024;

struct Workload {
  const char* name;
  const char* pattern;
};

// Path 1 (2, 3 bytes), path 3 (4 to 10 bytes) and path 4 (11 bytes and more), rare and frequent.
const Workload kWorkloads[] = {
    {"frequent_2_bytes", "th"},
    {"frequent_3_bytes", "the"},
    {"frequent_4_bytes", "tion"},
    {"medium_4_bytes", "wood"},
    {"rare_8_bytes", "hydrauli"},
    {"rare_11_bytes", "electricity"},
    {"rare_13_bytes", "hydraulic ram"},
    {"metal_fatigue_13", "metal fatigue"},
    {"rare_40_bytes", "a hydraulic ram that lifts water by shock"},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  const char* text_path = nullptr;
  for (int k = 0; k < argc; ++k) {
    if (std::strncmp(argv[k], "--text=", 7) == 0) {
      text_path = argv[k] + 7;
    } else {
      arguments.push_back(argv[k]);
    }
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  TheText = text_path != nullptr ? LoadFile(text_path) : GenerateText(size_t{64} << 20);
  std::printf("text: %s, %zu bytes\n", text_path != nullptr ? text_path : "generated", TheText.size);

  benchmark::RegisterBenchmark("memchr_absent_byte",
                               [](benchmark::State& state) {
                                 Run(state, "",
                                     [](const uint8_t* begin, const uint8_t* end, std::string_view) -> uint64_t {
                                       return std::memchr(begin, 0x01, static_cast<size_t>(end - begin)) != nullptr;
                                     });
                               })
      ->Threads(1)
      ->Threads(15)
      ->UseRealTime();
  for (const Workload& workload : kWorkloads) {
    // Each benchmark builds the tables of its own string; the threads start reading them only in
    // the timing loop, which all of them enter together behind the library's start barrier.
    const std::string pattern = workload.pattern;
    benchmark::RegisterBenchmark((std::string("kernel/") + workload.name).c_str(),
                                 [pattern](benchmark::State& state) {
                                   if (state.thread_index() == 0) {
                                     BuildSkipTables(reinterpret_cast<const uint8_t*>(pattern.data()),
                                                     static_cast<int32_t>(pattern.size()));
                                   }
                                   Run(state, pattern, ScanLikeThePortionScan<>);
                                 })
        ->Threads(1)
        ->Threads(15)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("memmem/") + workload.name).c_str(), [pattern](benchmark::State& state) {
      Run(state, pattern, ScanWithMemmem);
    })->UseRealTime();
    // In a core's cache, where the searcher scans: the default kernel (AVX2 where the processor
    // has it), the SSE2 filter, and each path's scalar loop alone.
    const auto inCache = [&](const char* name, auto scan) {
      benchmark::RegisterBenchmark(
          (std::string(name) + workload.name).c_str(), [pattern, scan](benchmark::State& state) {
            BuildSkipTables(reinterpret_cast<const uint8_t*>(pattern.data()), static_cast<int32_t>(pattern.size()));
            Run(state, pattern, scan, kCachedSlice);
          });
    };
    inCache("cached/kernel/", ScanLikeThePortionScan<>);
    inCache("cached/sse2/", ScanLikeThePortionScan<false, CandidateFilter::Sse2>);
    inCache("cached/no_filter/", ScanLikeThePortionScan<false, CandidateFilter::None>);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
