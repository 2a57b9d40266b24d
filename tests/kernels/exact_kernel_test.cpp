#include "searcher/kernels/exact_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "searcher/kernels/skip_tables.h"
#include "tests/reference/text_reference.h"

using namespace wispmark;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

// The shared plain substring search, as an offset into the haystack or -1.
int64_t ReferenceOffset(const uint8_t* haystack, size_t n, const uint8_t* pattern, size_t m) {
  const size_t at = ReferenceFind(std::string_view(reinterpret_cast<const char*>(haystack), n),
                                  std::string_view(reinterpret_cast<const char*>(pattern), m));
  return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
}

// A copy in a heap block of exactly its size, so that the sanitizer reports any read past either end.
class ExactBlock {
 public:
  explicit ExactBlock(const Bytes& bytes) : size_(bytes.size()), bytes_(new uint8_t[bytes.size()]) {
    if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
  }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// The kernel as the scan calls it, or with one of its candidate filters.
struct Kernel {
  const char* Name;
  bool Default;
  CandidateFilter Filter;
};
const Kernel kKernels[] = {{"default", true, CandidateFilter::None},
                           {"no filter", false, CandidateFilter::None},
                           {"SSE2 filter", false, CandidateFilter::Sse2},
                           {"AVX2 filter", false, CandidateFilter::Avx2}};

int64_t KernelOffset(const uint8_t* haystack, size_t n, const ExactBlock& pattern, const Kernel& kernel = kKernels[0]) {
  const auto hayLength = static_cast<uint32_t>(n);
  const auto m = static_cast<uint32_t>(pattern.size());
  const uint8_t* hit = kernel.Default ? Harpoon_Quadruplet_7Longstep(haystack, pattern.data(), hayLength, m)
                                      : SearchWithFilter(kernel.Filter, haystack, pattern.data(), hayLength, m);
  if (hit == nullptr) return -1;
  EXPECT_GE(hit, haystack);
  EXPECT_LE(hit + pattern.size(), haystack + n);
  return hit - haystack;
}

// Builds the tables from the pattern, as the driver does once per run, and searches the whole haystack.
int64_t SearchOnce(const Bytes& haystack, const Bytes& pattern) {
  BuildSkipTables(pattern.data(), static_cast<int32_t>(pattern.size()));
  const ExactBlock block(haystack);
  return KernelOffset(block.data(), block.size(), ExactBlock(pattern));
}

struct ListedCase {
  const char* name;
  Bytes haystack;
  Bytes pattern;
  int64_t offset;
};

TEST(ExactKernel, ListedCases) {
  const std::string filler960(960, 'c');
  const ListedCase cases[] = {
      {"high byte pair", {0x78, 0x61, 0xE9}, {0x61, 0xE9}, 1},
      {"high bytes with a repeated head",
       {0xC3, 0xA9, 0xC3, 0xA9, 0xC3, 0xA9, 0x41},
       {0xC3, 0xA9, 0xC3, 0xA9, 0x41},
       2},
      {"overlapping occurrences give the leftmost", ToBytes("aaaaa"), ToBytes("aaa"), 0},
      {"empty haystack", {}, ToBytes("ab"), -1},
      {"haystack shorter than the string", ToBytes("abcdefghi"), ToBytes("abcdefghij"), -1},
      {"single window that matches", ToBytes("abcd"), ToBytes("abcd"), 0},
      {"single window that differs in its last byte", ToBytes("abcd"), ToBytes("abce"), -1},
      {"two-byte string ends the haystack", ToBytes("xxxab"), ToBytes("ab"), 3},
      {"three-byte string whose outer bytes match elsewhere", ToBytes("axbayb"), ToBytes("ayb"), 3},
      {"NUL bytes", {0x00, 0x01, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x01}, 2},
      {"last pair occurs earlier, ends a 961-byte haystack", ToBytes(std::string(950, 'c') + "abcabcabcab"),
       ToBytes("abcabcabcab"), 950},
      {"last pair occurs earlier, among near misses", ToBytes(filler960 + "abcabcabcaXabcabcabcab" + "abcabcabcab"),
       ToBytes("abcabcabcab"), 971},
      {"short string past the table threshold, at the end", ToBytes(filler960 + "cabca"), ToBytes("abca"), 961},
      // The scalar loop steps by 10 through the z's onto the window ending in "jk"; the larger of
      // the two shifts, 11, lands on the occurrence itself.
      {"last-pair near miss right before the occurrence", ToBytes(std::string(1009, 'z') + "jk" + "abcdefghijk"),
       ToBytes("abcdefghijk"), 1011},
  };
  for (const ListedCase& c : cases) {
    EXPECT_EQ(SearchOnce(c.haystack, c.pattern), c.offset) << c.name;
  }
}

// Every occurrence of a string that occurs only at the very end is found there, on every path:
// the haystack is copies of the string with its last byte changed to one the string lacks.
TEST(ExactKernel, OccurrenceEndingOnTheLastByte) {
  std::mt19937 random(7);
  for (size_t m : {2, 3, 4, 5, 10, 11, 12, 126}) {
    Bytes pattern(m);
    for (auto& byte : pattern) byte = "ab"[random() % 2];
    Bytes near_miss(pattern);
    near_miss.back() = 'c';
    for (size_t n : {m, m + 1, m + 2, size_t{959}, size_t{960}, size_t{961}, size_t{962}, size_t{5000}}) {
      if (n < m) continue;
      // The copies are aligned so that the last one ends just before the string.
      Bytes haystack(n - m);
      for (size_t k = 0; k < n - m; ++k) haystack[k] = near_miss[(k + m - (n - m) % m) % m];
      haystack.insert(haystack.end(), pattern.begin(), pattern.end());
      EXPECT_EQ(SearchOnce(haystack, pattern), static_cast<int64_t>(n - m)) << "m=" << m << " n=" << n;
    }
  }
}

struct Alphabet {
  const char* name;
  Bytes bytes;  // drawn uniformly, so a repeated byte is drawn more often
};

// Random haystacks around every threshold, strings cut from them, mutated or random. Each
// haystack is searched as the exact scan does it: from every hit's next byte onwards, so that
// every occurrence is compared and the ranges shrink across n = 961 / 960; a few prefixes check
// that an occurrence reaching past the range is not returned.
TEST(ExactKernel, MatchesReferenceSearch) {
  const Alphabet alphabets[] = {
      {"two letters", ToBytes("ab")},
      {"NUL and 0xFF", {0x00, 0xFF}},
      {"letters and 0x80", {'a', 'b', 'c', 0x80}},
      {"long runs", ToBytes("aaaaaaab")},
      {"mixed high bytes", {0x00, 0x7F, 0x80, 0xE9, 0xFF, 'x'}},
  };
  const size_t lengths[] = {2, 3, 4, 5, 9, 10, 11, 12, 13, 40, 125, 126};
  const size_t haystack_lengths[] = {0, 1, 2, 3, 5, 8, 17, 31, 33, 64, 130, 500, 959, 960, 961, 962, 1000, 1500, 4133};
  std::mt19937 random(1234567);
  for (const Alphabet& alphabet : alphabets) {
    const auto draw = [&] { return alphabet.bytes[random() % alphabet.bytes.size()]; };
    for (size_t m : lengths) {
      for (size_t n : haystack_lengths) {
        for (int trial = 0; trial < 4; ++trial) {
          Bytes haystack(n);
          for (auto& byte : haystack) byte = draw();
          Bytes pattern(m);
          for (auto& byte : pattern) byte = draw();
          if (n >= m && trial != 0) {
            const size_t from = trial == 1 ? n - m : random() % (n - m + 1);
            std::copy_n(haystack.begin() + static_cast<std::ptrdiff_t>(from), m, pattern.begin());
            if (trial == 3) pattern[random() % m] = draw();  // a near miss, or still a hit
          }
          if (trial == 2 && n >= m)
            std::copy(pattern.begin(), pattern.end(), haystack.end() - static_cast<std::ptrdiff_t>(m));

          BuildSkipTables(pattern.data(), static_cast<int32_t>(m));
          const ExactBlock block(haystack);
          const ExactBlock needle(pattern);
          const uint8_t* h = block.data();
          for (const Kernel& kernel : kKernels) {
            size_t from = 0;
            while (true) {
              const int64_t expected = ReferenceOffset(h + from, n - from, pattern.data(), m);
              ASSERT_EQ(KernelOffset(h + from, n - from, needle, kernel), expected)
                  << kernel.Name << ", " << alphabet.name << " m=" << m << " n=" << n << " trial=" << trial
                  << " from=" << from;
              if (expected < 0) break;
              from += static_cast<size_t>(expected) + 1;
            }
          }
          for (int prefix = 0; prefix < 3 && n > 0; ++prefix) {
            const size_t length = random() % n;
            ASSERT_EQ(KernelOffset(h, length, needle), ReferenceOffset(h, length, pattern.data(), m))
                << alphabet.name << " m=" << m << " n=" << n << " trial=" << trial << " prefix=" << length;
          }
        }
      }
    }
  }
}

// The filters test the string's two rarest bytes by a table of English text, or its first and
// last byte. Strings mix bytes of every frequency class (blank and 'e' common, 'y' and 'q' rarer,
// '#', control and high bytes rarest) at random places, so that the tested pair falls at the ends,
// inside, next to each other or on repeated bytes; haystacks of the same bytes place occurrences
// and near misses on both sides of each block of 16, 32 and 64 window starts and of the end.
TEST(ExactKernel, EveryFilterMatchesNaiveSearchOnEnglishLikeBytes) {
  const Bytes common = ToBytes(" etaoinshr");
  const Bytes rarer = ToBytes("ycmuwfgpbvkjxqz\nTHE.,");
  const Bytes rarest = {'#', '~', 0x01, 0x7F, 0x80, 0xC3, 0xE9, 0xFF};
  const size_t lengths[] = {2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 33, 64, 126};
  const size_t extras[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 96, 97, 127, 128, 129, 200};
  const size_t longer[] = {958, 959, 960, 961, 962, 993, 1024, 1100, 3000};
  std::mt19937 random(20261224);
  const auto pick = [&](const Bytes& bytes) { return bytes[random() % bytes.size()]; };
  // Mostly common bytes, as in text; each string gets a few of the rarer classes.
  const auto textByte = [&] {
    const uint32_t roll = random() % 100;
    return roll < 80 ? pick(common) : roll < 97 ? pick(rarer) : pick(rarest);
  };
  for (size_t m : lengths) {
    std::vector<size_t> haystackLengths;
    for (size_t extra : extras) haystackLengths.push_back(m + extra);
    for (size_t n : longer)
      if (n >= m) haystackLengths.push_back(n);
    for (size_t n : haystackLengths) {
      for (int trial = 0; trial < 6; ++trial) {
        Bytes pattern(m);
        for (auto& byte : pattern) byte = textByte();
        // One or two rare bytes at random places, or none: the filter's pair moves with them.
        for (int k = 0; k < trial % 3; ++k) pattern[random() % m] = pick(trial < 3 ? rarest : rarer);
        Bytes haystack(n);
        for (auto& byte : haystack) byte = textByte();
        // Near misses (one byte changed) and occurrences at random places, the end included.
        for (int planted = 0; planted < 4 && n >= m; ++planted) {
          const size_t at = planted == 0 ? n - m : random() % (n - m + 1);
          std::copy(pattern.begin(), pattern.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at));
          if (planted != 0 || trial % 2 == 0) haystack[at + random() % m] = textByte();
        }

        BuildSkipTables(pattern.data(), static_cast<int32_t>(m));
        const ExactBlock block(haystack);
        const ExactBlock needle(pattern);
        for (const Kernel& kernel : kKernels) {
          size_t from = 0;
          while (true) {
            const int64_t expected = ReferenceOffset(block.data() + from, n - from, pattern.data(), m);
            ASSERT_EQ(KernelOffset(block.data() + from, n - from, needle, kernel), expected)
                << kernel.Name << " m=" << m << " n=" << n << " trial=" << trial << " from=" << from;
            if (expected < 0) break;
            from += static_cast<size_t>(expected) + 1;
          }
        }
      }
    }
  }
}

// Every filter this build has runs here (AVX2 only where the processor has it, else as SSE2).
TEST(ExactKernel, FiltersThatRun) {
  EXPECT_TRUE(CandidateFilterRuns(CandidateFilter::None));
#if defined(__SSE2__)
  EXPECT_TRUE(CandidateFilterRuns(CandidateFilter::Sse2));
#endif
  EXPECT_EQ(CandidateFilterRuns(CandidateFilter::Avx2), __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
