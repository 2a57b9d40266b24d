// What every format's unit decoder shares: where it writes next in its sink, and how it says a
// unit failed. For the format files of this folder alone.
#pragma once

#include <cstdint>
#include <cstdio>

#include "searcher/decode/compressed_formats.h"

namespace wispmark::unit_decoding {

// Where the decoder writes next, straight into the sink's memory.
struct Output {
  uint8_t* Bytes;
  size_t Length;
};

// False once the unit is abandoned.
inline bool NextRoom(DecodedSink sink, Output& output) {
  output.Bytes = sink.Room(sink.Copy.Context, &output.Length);
  return output.Bytes != nullptr;
}

inline void Wrote(DecodedSink sink, size_t length, uint64_t& decoded) {
  sink.Commit(sink.Copy.Context, length);
  decoded += length;
}

inline void SetReason(char (&reason)[96], const char* format, const char* detail) {
  std::snprintf(reason, sizeof reason, format, detail);
}

inline UnitDecoded Failed(uint64_t decoded, const char* format, const char* detail = "") {
  UnitDecoded outcome{false, false, decoded, {}};
  SetReason(outcome.Reason, format, detail);
  return outcome;
}

inline UnitLayout EmptyLayout() {
  UnitLayout layout{};
  layout.Good = true;
  return layout;
}

// Adds compressed bytes [start, end) to the layout, into the last unit while it is smaller than
// groupBytes.
inline void GroupInto(UnitLayout& layout, uint64_t start, uint64_t end, uint32_t record, uint64_t groupBytes,
                      uint64_t expectedBytes) {
  if (!layout.Units.empty()) {
    CompressedUnit& last = layout.Units.back();
    if (last.End == start && last.End - last.Start < groupBytes) {
      last.End = end;
      ++last.Count;
      last.ExpectedBytes += expectedBytes;
      return;
    }
  }
  layout.Units.push_back({start, end, record, 1, expectedBytes});
}

}  // namespace wispmark::unit_decoding
