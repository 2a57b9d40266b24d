// xz as a stream: liblzma's threaded stream decoder, concatenated streams and their padding
// included. It decodes blocks that carry their sizes on its own threads, in order.
#include <lzma.h>

#include <algorithm>

#include "searcher/decode/stream/stream_decoders.h"

namespace wispmark::stream_decoders {

namespace {

// What the threaded decoder may hold per thread (a block's compressed and decoded bytes, its
// dictionary); a block that needs more is decoded by one thread, straight into the output.
constexpr uint64_t kMemoryPerThread = uint64_t{64} << 20;

// The words of the compressed files' xz decoder.
const char* XzWords(lzma_ret status) {
  switch (status) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      return "xz: out of memory";
    case LZMA_FORMAT_ERROR:
      return "xz: not xz data";
    case LZMA_OPTIONS_ERROR:
      return "xz: unsupported options";
    case LZMA_BUF_ERROR:
      return "xz: the file is cut short";
    default:
      return "xz: corrupt data";
  }
}

}  // namespace

JobOutcome DecodeXzStream(StreamFeed& feed, JobWriter& out, int threads) {
  lzma_stream z = LZMA_STREAM_INIT;
  lzma_mt options{};
  options.flags = LZMA_CONCATENATED;
  options.threads = static_cast<uint32_t>(std::max(1, threads));
  options.memlimit_threading = kMemoryPerThread * options.threads;
  options.memlimit_stop = UINT64_MAX;
  if (const lzma_ret started = lzma_stream_decoder_mt(&z, &options); started != LZMA_OK) {
    lzma_end(&z);
    return TextBreaks("%s", XzWords(started));
  }
  FeedPiece piece;
  lzma_action action = LZMA_RUN;
  bool outputFull = false;  // the last call filled its room: it may hold more
  JobOutcome outcome{};
  for (;;) {
    if (piece.Left == 0 && !outputFull && action == LZMA_RUN && !NextPiece(feed, piece, out)) {
      if (feed.Error != 0) {
        outcome = ReadFailed(feed.Error);
        break;
      }
      action = LZMA_FINISH;
    }
    size_t room = 0;
    uint8_t* const into = JobRoom(out, &room);
    if (into == nullptr) break;  // the window stops
    z.next_in = piece.Next;
    z.avail_in = piece.Left;
    z.next_out = into;
    z.avail_out = room;
    const lzma_ret status = lzma_code(&z, action);
    piece.Next = z.next_in;
    piece.Left = z.avail_in;
    CommitJobBytes(out, room - z.avail_out);
    outputFull = z.avail_out == 0;
    if (status == LZMA_STREAM_END) {
      outcome = TextEnds();
      break;
    }
    if (status != LZMA_OK) {
      outcome = TextBreaks("%s", XzWords(status));
      break;
    }
  }
  lzma_end(&z);
  return outcome;
}

}  // namespace wispmark::stream_decoders
