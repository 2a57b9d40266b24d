// A stream (a pipe, FIFO, character device or socket) as a source of the ring, told by its first
// bytes: a stream that starts with a compressed format's magic (stream_magic.h) is decoded, any
// other is searched as its bytes. A stream has no name to go by, so no suffix is asked for.
//
// The first read looks at the stream's first bytes, one at a time until they decide (a plain
// stream is held up for no more than the magics' few bytes), and delivers them first: a plain
// stream reaches the ring byte for byte, every later read straight from the stream's own source.
// A compressed stream is read ahead by a thread of its feed's own (stream_feed.h), cut by a feeder
// thread and decoded through a bounded window of jobs (stream_window.h): bzip2 blocks and xz
// blocks that carry their sizes on `decoders` workers, a large gzip member that arrives fast in
// batches of chunks on them too (stream_gzip.cpp), other gzip members and zstd frames by one
// decoder on the feeder, xz blocks without their sizes on the feeder too. Its text ends and fails as a compressed
// file's does: at its break, every byte before it delivered, the read says Failed with the format's words ("bzip2:
// block CRC mismatch at decoded byte 1,234,567"); a cut stream fails too.
//
// Threads: the ring reads (one read at a time, any thread); the feeder and the workers run from
// the first read that finds a magic until the text ends or CloseStreamDecoding, which the opening
// thread calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "searcher/decode/compressed_formats.h"
#include "searcher/ring/text_source.h"
#include "searcher/stream/stream_feed.h"
#include "searcher/stream/stream_magic.h"
#include "searcher/stream/stream_window.h"

namespace wispmark {

enum class StreamMode : uint8_t {
  Unread,   // no byte looked at yet (or the look was interrupted: it goes on from Head)
  Plain,    // searched as its bytes
  Decoded,  // decoded by the feeder and the window
  Failed,   // its decoding could not start: every read fails with StartError
};

// Pinned: the source and the threads read through its fields.
struct StreamDecoding {
  // Set up by DecodedStreamSource, constant afterwards.
  StreamInput* Stream;  // the stream's descriptor and the run's stop flag
  TextSource Plain;     // the stream's own source
  int32_t Decoders;

  // The ring's reads alone.
  StreamMode Mode;
  uint8_t Head[kLongestStreamMagic];  // the first bytes, looked at
  size_t HeadLength;
  size_t HeadDelivered;            // Plain: how many of them the ring has had
  bool PlainEnded;                 // Plain: the stream ended while its head was looked at
  const CompressedFormat* Format;  // Decoded: which
  int StartError;                  // Failed: the errno of the thread that could not start

  // Decoded: the feeder's alone, but Feed.Stop; the window's as stream_window.h says.
  StreamFeed Feed;
  StreamWindow Window;
  std::thread Feeder;
  bool Started;  // the feeder and the window run; joined once the text ends, or by CloseStreamDecoding
};

// The stream behind `stream` (its descriptor, open for the run, and the run's stop flag), read
// through `decoding`: plain or decoded as its first bytes say.
[[nodiscard]] TextSource DecodedStreamSource(StreamDecoding& decoding, StreamInput* stream, int32_t decoders);

// Stops the feeder and the workers, waits for them and frees the window. Safe before the first
// read, on a plain stream, and twice; the descriptor is its owner's to close.
void CloseStreamDecoding(StreamDecoding& decoding);

}  // namespace wispmark
