#include "searcher/scan/exact_scan.h"

#include <cstring>

#include "searcher/kernels/exact_kernel.h"

void ScanExact(const PassInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, ScanState& state) {
  const uint32_t m = static_cast<uint32_t>(inputs.PatternLength);
  int32_t position = first;
  while (position < last) {
    const uint8_t* hit = Harpoon_Quadruplet_7Longstep(buffer + position, inputs.Pattern,
                                                      static_cast<uint32_t>(last - position + 1), m);
    if (hit == nullptr || hit < buffer + position) return;
    const int32_t h = static_cast<int32_t>(hit - buffer);
    // A full fill's range always ends with a line feed; the final fill may not, and then its end is the line's end.
    const void* lineFeed = std::memchr(hit, '\n', static_cast<size_t>(last - h + 1));
    const int32_t lineEnd = lineFeed ? static_cast<int32_t>(static_cast<const uint8_t*>(lineFeed) - buffer) : last + 1;
    const void* previousLineFeed = h > first ? memrchr(buffer + first, '\n', static_cast<size_t>(h - first)) : nullptr;
    const int32_t lineStart =
        previousLineFeed ? static_cast<int32_t>(static_cast<const uint8_t*>(previousLineFeed) - buffer) + 1 : first;
    int32_t length = lineEnd - lineStart;
    if (length <= ExactXgramLimit) {
      if (length > 0 && buffer[lineStart + length - 1] == '\r') --length;
      WriteDumpLine(inputs.Dump, state.Dump, state.DumpedXgrams, buffer + lineStart, length, true);
    }
    position = lineEnd + 1;
  }
}
