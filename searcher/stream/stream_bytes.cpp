#include "searcher/stream/stream_bytes.h"

#include <algorithm>
#include <cstring>

namespace wispmark {

bool ReadMore(BytesInHand& in) {
  if (in.AtInputEnd()) return false;
  const uint64_t unneeded = std::max(in.KeepFrom, in.Base) - in.Base;
  // Moved only when they are most of what is held, so that each byte moves a bounded number of times.
  if (unneeded >= kFeedPieceBytes && unneeded * 2 >= in.Used) {
    std::memmove(in.Bytes.data(), in.Bytes.data() + unneeded, in.Used - unneeded);
    in.Base += unneeded;
    in.Used -= unneeded;
  }
  if (in.Bytes.size() < in.Used + kFeedPieceBytes) in.Bytes.resize(in.Used + kFeedPieceBytes);
  in.Used += ReadFeed(*in.Feed, in.Bytes.data() + in.Used, kFeedPieceBytes);
  return true;
}

bool Await(BytesInHand& in, uint64_t end) {
  while (in.End() < end && ReadMore(in)) {
  }
  return in.End() >= end;
}

}  // namespace wispmark
