// Each format's feeder of a compressed stream: it reads the compressed bytes in order (StreamFeed)
// and either decodes them itself into one job of the window, the whole text through the
// library's streaming decoder (gzip, zstd), or cuts them into units for the window's workers
// (bzip2 blocks, xz blocks; an xz block without its sizes it decodes itself, as a job of its
// own). For stream_decode.cpp and the format files stream_*.cpp alone.
//
// Each returns, or posts as its last job, how the text ended: well, broken (in the words the
// compressed files' decoders use, so that a stream and a file fail alike), or by a failed read.
// A window that stops ends a feeder at its next wait; what it returns then is never read.
#pragma once

#include <cstdio>
#include <vector>

#include "searcher/stream/stream_feed.h"
#include "searcher/stream/stream_window.h"

namespace wispmark::stream_decoders {

// gzip members one after another, each header read as a compressed file's are; a small or slowly
// arriving member's deflate data through ISA-L's inflate into jobs of its own, a large one that
// arrives fast in batches of chunks posted to the workers (with `decoders` of them); CRC-32 and
// length checked; zeros behind the last taken as padding, as gzip takes them. Posts the end last.
void SplitGzipStream(StreamFeed& feed, StreamWindow& window, int32_t decoders);
// A gzip job: one chunk of a batch (StreamJobInput::Gzip), through the named files' unit decoder.
[[nodiscard]] UnitDecoded DecodeGzipJob(const StreamJobInput& input, UnitSink sink);
// xz: cuts each stream into its blocks and posts those whose headers carry their sizes to the
// workers (decoding any other itself), checks each index and footer, posts the end last.
void SplitXzStream(StreamFeed& feed, StreamWindow& window);
// An xz job: its block through liblzma's block decoder, held until its check passes (up to 32 MiB).
[[nodiscard]] UnitDecoded DecodeXzJob(const StreamJobInput& input, UnitSink sink);
// zstd frames one after another through ZSTD_decompressStream, skippable frames skipped.
[[nodiscard]] JobOutcome DecodeZstdStream(StreamFeed& feed, JobWriter& out);
// bzip2: cuts each stream into its blocks and posts one job per block; posts the end last.
void SplitBzip2Stream(StreamFeed& feed, StreamWindow& window);
// A bzip2 job: its block through the compressed files' block decoder, checked by its CRC.
[[nodiscard]] UnitDecoded DecodeBzip2Job(const StreamJobInput& input, UnitSink sink);

inline JobOutcome TextEnds() { return {TextAfter::Ends, 0, {}}; }

inline JobOutcome ReadFailed(int error) { return {TextAfter::Fails, error, {}}; }

inline JobOutcome TextBreaks(const char* format, const char* detail = "") {
  JobOutcome outcome{TextAfter::Breaks, 0, {}};
  std::snprintf(outcome.Reason, sizeof outcome.Reason, format, detail);
  return outcome;
}

// The end of the stream: a failed read, else `atEnd`.
inline JobOutcome StreamEnded(const StreamFeed& feed, const JobOutcome& atEnd) {
  return feed.Error != 0 ? ReadFailed(feed.Error) : atEnd;
}

// The compressed bytes a serial decoder has in hand: [Next, Next + Left) of one piece.
struct FeedPiece {
  std::vector<uint8_t> Bytes;
  const uint8_t* Next = nullptr;
  size_t Left = 0;
};

// Reads the next piece once the last is used up, the text decoded so far first handed on when
// the read would wait; false at the stream's end.
inline bool NextPiece(StreamFeed& feed, FeedPiece& piece, JobWriter& out) {
  if (FeedWouldWait(feed)) PublishJobBytes(out);
  if (FeedDone(feed)) return false;
  piece.Bytes.resize(kFeedPieceBytes);
  piece.Left = ReadFeed(feed, piece.Bytes.data(), piece.Bytes.size());
  piece.Next = piece.Bytes.data();
  return piece.Left > 0;
}

}  // namespace wispmark::stream_decoders
