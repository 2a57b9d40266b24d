// Fuzzes the exact kernel against the shared plain substring search. Input: one byte choosing the
// string's length m (2 to 126), the m bytes of the string, then the haystack. The tables are built
// from the string, the haystack is copied into a heap block of exactly its size, and every
// occurrence is compared by searching again from each hit's next byte, as the exact scan does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "searcher/kernels/exact_kernel.h"
#include "searcher/kernels/skip_tables.h"
#include "tests/reference/text_reference.h"

using namespace wispmark;

namespace {

std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* bytes, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), bytes, size);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t m = 2 + data[0] % 125;
  if (size < 1 + m) return 0;
  const size_t n = size - 1 - m;
  const std::unique_ptr<uint8_t[]> pattern = ExactCopy(data + 1, m);
  const std::unique_ptr<uint8_t[]> haystack = ExactCopy(data + 1 + m, n);
  BuildSkipTables(pattern.get(), static_cast<int32_t>(m));
  // The reference reads its own view of the input, never the kernel's blocks.
  const std::string_view plainHaystack(reinterpret_cast<const char*>(data + 1 + m), n);
  const std::string_view plainPattern(reinterpret_cast<const char*>(data + 1), m);

  size_t from = 0;
  while (true) {
    const size_t expected = ReferenceFind(plainHaystack, plainPattern, from);
    const uint8_t* found = Harpoon_Quadruplet_7Longstep(haystack.get() + from, pattern.get(),
                                                        static_cast<uint32_t>(n - from), static_cast<uint32_t>(m));
    if (expected == std::string_view::npos) {
      if (found != nullptr) std::abort();
      break;
    }
    if (found != haystack.get() + expected) std::abort();
    from = expected + 1;
  }
  return 0;
}
