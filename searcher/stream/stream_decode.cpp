#include "searcher/stream/stream_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "searcher/stream/quiet_thread.h"
#include "searcher/stream/stream_decoders.h"

namespace wispmark {

namespace {

using namespace stream_decoders;

// bzip2's blocks in flight: two per worker, so that a worker done with one finds the next
// posted, and two for the jobs that only say how the text ends. Each may queue two chunks: a
// block decodes to 900 kB at most but where runs of one byte make it more.
constexpr int32_t kBlockRoom = 2;

// xz blocks decode to 24 MiB at xz -T0's default level: each is held by its worker until its
// check passes, so a few chunks ahead of the reader suffice.
constexpr int32_t kXzBlockRoom = 4;

// A gzip member's chunks: two batches of some two units per decoder in flight (four in the
// stream's last bytes: the feeder then waits for slots), and the jobs around them; each chunk's
// text, some MB, queues ahead of the reader in 4 chunks of the window, then waits in its
// decoder's own buffers (24 MiB), then for the reader.
constexpr int32_t kGzipChunkRoom = 4;
int32_t GzipChunkSlots(int32_t decoders) { return 4 * decoders + 4; }

bool DecodesByBlocks(const CompressedFormat& format) { return &format == &kBzip2Format || &format == &kXzFormat; }

void Feed(StreamDecoding& decoding) {
  if (decoding.Format == &kBzip2Format) return SplitBzip2Stream(decoding.Feed, decoding.Window);
  if (decoding.Format == &kXzFormat) return SplitXzStream(decoding.Feed, decoding.Window);
  if (decoding.Format == &kGzipFormat) return SplitGzipStream(decoding.Feed, decoding.Window, decoding.Decoders);
  StreamJobSlot* slot = AwaitFreeSlot(decoding.Window, 0);
  if (slot == nullptr) return;
  JobWriter out = BeginOwnJob(decoding.Window, *slot);
  FinishJob(out, DecodeZstdStream(decoding.Feed, out));
}

void RunFeeder(StreamDecoding& decoding) {
  Feed(decoding);
  AwaitStreamWindowStop(decoding.Window);
}

// Ends the feeder's and the workers' waits and joins them; the chunks stay until the close.
void StopDecoding(StreamDecoding& decoding) {
  if (!decoding.Started) return;
  WakeFeed(decoding.Feed);
  StopStreamWindow(decoding.Window);
  if (decoding.Feeder.joinable()) decoding.Feeder.join();
  StopFeed(decoding.Feed);
}

// Starts the window and the feeder for a stream of `format`; 0, or the errno of a thread that
// could not start.
int StartDecoding(StreamDecoding& decoding, const CompressedFormat& format) {
  decoding.Format = &format;
  if (const int error = StartFeed(decoding.Feed, decoding.Stream->File, decoding.Head, decoding.HeadLength)) {
    StopFeed(decoding.Feed);
    return error;
  }
  const bool blocks = DecodesByBlocks(format);
  const bool xz = &format == &kXzFormat;
  const bool gzipChunks = &format == &kGzipFormat && decoding.Decoders > 1;
  const int32_t workers = blocks || gzipChunks ? decoding.Decoders : 0;
  // bzip2 blocks are small: two per worker in flight. An xz block's compressed bytes are some MB:
  // one per worker and two more. A gzip batch's chunks: all of one batch, and the jobs around it.
  const int32_t slots = gzipChunks ? GzipChunkSlots(workers) : !blocks ? 1 : xz ? workers + 2 : 2 * workers + 2;
  const int32_t room = gzipChunks ? kGzipChunkRoom : !blocks ? kMostStreamRoom : xz ? kXzBlockRoom : kBlockRoom;
  const StreamJobDecoder decode = gzipChunks ? DecodeGzipJob : xz ? DecodeXzJob : DecodeBzip2Job;
  if (!StartStreamWindow(decoding.Window, slots, room, workers, decode)) {
    const int error = errno;
    CloseStreamWindow(decoding.Window);
    StopFeed(decoding.Feed);
    return error;
  }
  if (const int error = StartQuietThread(decoding.Feeder, RunFeeder, std::ref(decoding))) {
    CloseStreamWindow(decoding.Window);
    StopFeed(decoding.Feed);
    return error;
  }
  decoding.Started = true;
  decoding.Mode = StreamMode::Decoded;
  return 0;
}

// Reads the stream's first bytes until they tell plain from compressed. A failed read is
// returned as it is (the bytes read so far are kept: a later call goes on from them).
SourceRead LookAtHead(StreamDecoding& decoding) {
  while (decoding.HeadLength < kLongestStreamMagic) {
    const SourceRead read =
        decoding.Plain.Read(decoding.Plain.Context, decoding.Head + decoding.HeadLength, 1, decoding.HeadLength);
    decoding.HeadLength += read.Bytes;
    if (read.End == TextEnd::Failed || read.End == TextEnd::Shrank) return {0, read.End, read.Error, read.Reason};
    if (read.End == TextEnd::Ended) {  // it ended before a magic was whole
      decoding.PlainEnded = true;
      break;
    }
    const StreamHeadVerdict verdict = ClassifyStreamHead({decoding.Head, decoding.HeadLength});
    if (verdict.Head == StreamHead::Plain) break;
    if (verdict.Head == StreamHead::Compressed) {
      decoding.StartError = StartDecoding(decoding, *verdict.Format);
      if (decoding.StartError != 0) decoding.Mode = StreamMode::Failed;
      return {0, TextEnd::More, 0, nullptr};
    }
  }
  decoding.Mode = StreamMode::Plain;
  return {0, TextEnd::More, 0, nullptr};
}

// A plain stream: the head's bytes first, then the stream's own reads.
SourceRead ReadPlain(StreamDecoding& decoding, uint8_t* destination, uint64_t length, uint64_t offset) {
  const uint64_t fromHead = std::min<uint64_t>(length, decoding.HeadLength - decoding.HeadDelivered);
  if (fromHead > 0) std::memcpy(destination, decoding.Head + decoding.HeadDelivered, fromHead);
  decoding.HeadDelivered += fromHead;
  if (decoding.PlainEnded && decoding.HeadDelivered == decoding.HeadLength)
    return {fromHead, TextEnd::Ended, 0, nullptr};
  if (fromHead == length) return {fromHead, TextEnd::More, 0, nullptr};
  const SourceRead rest =
      decoding.Plain.Read(decoding.Plain.Context, destination + fromHead, length - fromHead, offset + fromHead);
  return {fromHead + rest.Bytes, rest.End, rest.Error, rest.Reason};
}

SourceRead ReadStream(void* context, uint8_t* destination, uint64_t length, uint64_t offset) {
  StreamDecoding& decoding = *static_cast<StreamDecoding*>(context);
  if (decoding.Mode == StreamMode::Unread && length > 0) {
    if (const SourceRead looked = LookAtHead(decoding); looked.End != TextEnd::More) return looked;
  }
  if (decoding.Mode == StreamMode::Failed) return {0, TextEnd::Failed, decoding.StartError, nullptr};
  if (decoding.Mode == StreamMode::Decoded) {
    const SourceRead read = ReadStreamWindow(decoding.Window, destination, length, decoding.Stream->Interrupt);
    // At the text's end, or its break, no thread has anything left to give.
    if (decoding.Window.Ended) StopDecoding(decoding);
    return read;
  }
  if (decoding.Mode == StreamMode::Unread) return {0, TextEnd::More, 0, nullptr};  // a read of no bytes
  return ReadPlain(decoding, destination, length, offset);
}

}  // namespace

TextSource DecodedStreamSource(StreamDecoding& decoding, StreamInput* stream, int32_t decoders) {
  decoding.Stream = stream;
  decoding.Plain = StreamSource(stream);
  decoding.Decoders = std::max(1, decoders);
  decoding.Mode = StreamMode::Unread;
  decoding.HeadLength = decoding.HeadDelivered = 0;
  decoding.PlainEnded = false;
  decoding.Format = nullptr;
  decoding.StartError = 0;
  decoding.Started = false;
  return TextSource{SourceOrder::InOrder, kUnknownSize, &decoding, ReadStream};
}

void CloseStreamDecoding(StreamDecoding& decoding) {
  if (!decoding.Started) return;
  StopDecoding(decoding);
  CloseStreamWindow(decoding.Window);
  decoding.Started = false;
}

}  // namespace wispmark
