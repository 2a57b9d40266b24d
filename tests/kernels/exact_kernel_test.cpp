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

int64_t KernelOffset(const uint8_t* haystack, size_t n, const ExactBlock& pattern) {
  const uint8_t* hit = Harpoon_Quadruplet_7Longstep(haystack, pattern.data(), static_cast<uint32_t>(n),
                                                    static_cast<uint32_t>(pattern.size()));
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
          size_t from = 0;
          while (true) {
            const int64_t expected = ReferenceOffset(h + from, n - from, pattern.data(), m);
            ASSERT_EQ(KernelOffset(h + from, n - from, needle), expected)
                << alphabet.name << " m=" << m << " n=" << n << " trial=" << trial << " from=" << from;
            if (expected < 0) break;
            from += static_cast<size_t>(expected) + 1;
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

}  // namespace
