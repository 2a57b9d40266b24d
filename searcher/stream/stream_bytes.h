// The compressed bytes a stream's splitter holds while it cuts them into units: a stretch of the
// stream, read on as the splitter needs, the bytes it needs no more dropped as it goes. The
// feeder's alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "searcher/stream/stream_feed.h"

namespace wispmark {

// Stream bytes [Base, Base + Used) in Bytes.
struct BytesInHand {
  StreamFeed* Feed;
  std::vector<uint8_t> Bytes = {};
  uint64_t Base = 0;
  uint64_t Used = 0;
  uint64_t KeepFrom = 0;  // the first stream byte still needed; set by the splitter

  [[nodiscard]] uint64_t End() const { return Base + Used; }
  [[nodiscard]] bool AtInputEnd() const { return FeedDone(*Feed); }
  [[nodiscard]] uint8_t At(uint64_t byte) const { return Bytes[byte - Base]; }
  [[nodiscard]] const uint8_t* Pointer(uint64_t byte) const { return Bytes.data() + (byte - Base); }
  [[nodiscard]] std::span<const uint8_t> InHand() const { return {Bytes.data(), Used}; }
};

// Reads the next piece behind the bytes in hand, first dropping those before KeepFrom when they
// are many; false at the input's end.
bool ReadMore(BytesInHand& in);

// Reads until the stream bytes before `end` are in hand, or the input ends; whether they are.
bool Await(BytesInHand& in, uint64_t end);

}  // namespace wispmark
