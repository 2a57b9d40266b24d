// zstd as a stream: ZSTD_decompressStream over frame after frame; it skips skippable frames.
#include <zstd.h>

#include "searcher/stream/stream_decoders.h"

namespace wispmark::stream_decoders {

JobOutcome DecodeZstdStream(StreamFeed& feed, JobWriter& out) {
  ZSTD_DCtx* const context = ZSTD_createDCtx();
  if (context == nullptr) return TextBreaks("%s", "zstd: out of memory");
  FeedPiece piece;
  size_t hint = 1;          // 0 only between frames
  bool outputFull = false;  // the last call filled its room: it may hold more
  JobOutcome outcome{};
  for (;;) {
    if (piece.Left == 0 && !outputFull && !NextPiece(feed, piece, out)) {
      outcome = StreamEnded(feed, hint != 0 ? TextBreaks("%s", "zstd: the file is cut short") : TextEnds());
      break;
    }
    size_t room = 0;
    uint8_t* const into = JobRoom(out, &room);
    if (into == nullptr) break;  // the window stops
    ZSTD_inBuffer in{piece.Next, piece.Left, 0};
    ZSTD_outBuffer output{into, room, 0};
    hint = ZSTD_decompressStream(context, &output, &in);
    piece.Next += in.pos;
    piece.Left -= in.pos;
    if (ZSTD_isError(hint)) {
      outcome = TextBreaks("zstd: corrupt data (%s)", ZSTD_getErrorName(hint));
      break;
    }
    CommitJobBytes(out, output.pos);
    outputFull = output.pos == output.size;
  }
  ZSTD_freeDCtx(context);
  return outcome;
}

}  // namespace wispmark::stream_decoders
