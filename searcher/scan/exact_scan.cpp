#include "searcher/scan/exact_scan.h"

#include <algorithm>
#include <cstring>

#include "searcher/kernels/exact_kernel.h"

namespace wispmark {

ScanEnd ScanExact(const ScanInputs& inputs, const uint8_t* buffer, int32_t first, int32_t last, int32_t readableEnd,
                  ScanState& state) {
  const uint32_t m = static_cast<uint32_t>(inputs.PatternLength);
  // The last byte an occurrence that starts at or before `last` may use: past `last` only for a
  // string with a line feed, whose occurrence may run on into the following lines.
  const int64_t searchLast = std::min<int64_t>(int64_t{last} + inputs.LookaheadBytes, int64_t{readableEnd} - 1);
  int32_t position = first;
  while (position <= last) {
    const uint8_t* hit = Harpoon_Quadruplet_7Longstep(buffer + position, inputs.Pattern,
                                                      static_cast<uint32_t>(searchLast - position + 1), m);
    if (hit == nullptr) break;
    const int32_t h = static_cast<int32_t>(hit - buffer);
    if (h > last) break;
    // A full fill's range always ends with a line feed; the final fill may not, and then its end is the line's end.
    const void* lineFeed = std::memchr(hit, '\n', static_cast<size_t>(last - h + 1));
    const int32_t lineEnd = lineFeed ? static_cast<int32_t>(static_cast<const uint8_t*>(lineFeed) - buffer) : last + 1;
    const void* previousLineFeed =
        h > position ? memrchr(buffer + position, '\n', static_cast<size_t>(h - position)) : nullptr;
    const int32_t lineStart =
        previousLineFeed ? static_cast<int32_t>(static_cast<const uint8_t*>(previousLineFeed) - buffer) + 1 : position;
    const int32_t length = lineEnd - lineStart;
    if (length <= kExactLineLimit) {
      if (!AppendDumpLine(inputs.Form, state.Dump, state.DumpedXgrams, buffer + lineStart, length, true))
        return {ScanStop::BufferFull, lineStart};
    } else {
      ++state.PassedOverXgrams;
    }
    position = lineEnd + 1;
  }
  return {ScanStop::None, 0};
}

}  // namespace wispmark
