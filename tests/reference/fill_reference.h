// The fills of the Master-Buffer and the 16-way split of each full fill, modelled serially and
// plainly from the file's bytes: which fills the file makes, where each one's carry starts, and
// where the first fill that cannot be split stops the run. No product code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline constexpr int kReferencePortions = 16;

// The carry and the portions of one full fill; offsets into the fill, ends inclusive.
struct ReferenceSplit {
  bool Splits = false;  // false: a line is too long for this Master-Buffer
  size_t CarryLength = 0;
  // Not split: where the line too long for it starts, the fill's lines before it being whole: the
  // line that covers the failing boundary's whole search (from the fill's start when the fill
  // holds no line feed), or the carried line when the last line feed lies before a boundary or
  // leaves the last portion less than two bytes.
  size_t LongLineStart = 0;
  size_t PortionStart[kReferencePortions] = {};
  size_t PortionEnd[kReferencePortions] = {};
};

// fill: one full fill of B bytes, B a multiple of 1024. The carry is the bytes behind the last
// line feed (none: fails); stride = B / 16, reach = (stride / 24) * 28; boundary k = 1..15 is the
// first line feed at offsets k * stride - 1 to min(k * stride - 1 + reach - 1, last line feed)
// (none: fails); the last portion must hold two bytes or more.
[[nodiscard]] ReferenceSplit ReferenceSplitFill(std::string_view fill);

struct ReferenceFill {
  size_t Start = 0;  // file offset of the fill's first byte
  ReferenceSplit Split;
};

struct ReferenceFillPlan {
  std::vector<ReferenceFill> FullFills;  // in file order; when Failed, the last one failed
  bool Failed = false;
  // Failed: where the run stops, the start of the failing fill's long line (its lines before it
  // are searched). Otherwise the start of the final fill,
  // [FinalStart, file size), scanned even when it is only an unterminated carry (or empty).
  size_t StopOrFinalStart = 0;
};

// While at least B bytes remain from the next fill's start, that many make a full fill; a fill
// that splits moves the next start behind its last line feed.
[[nodiscard]] ReferenceFillPlan ReferenceFills(std::string_view file, uint64_t masterBufferBytes);
