// gzip as a stream: member after member, each header read as a compressed file's are (its FHCRC
// checked) and its deflate data inflated by ISA-L, its CRC-32 and length checked from the trailer;
// zeros behind the last member are padding, as gzip takes them. A large member that arrives fast
// is decoded in batches on the window's workers instead, each batch cut at guessed deflate blocks
// into chunks as a named file's member is (gzip_chunks.h). The failures are told in the
// compressed files' words.
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "searcher/gzip/gzip_chunks.h"
#include "searcher/gzip/gzip_member.h"
#include "searcher/gzip/gzip_unit_decode.h"
#include "searcher/inflate/inflate_markers.h"
#include "searcher/stream/stream_decoders.h"

namespace wispmark::stream_decoders {

namespace {

constexpr const char* kCutReason = "gzip: the file is cut short";
constexpr const char* kBehindMember = "gzip: bytes behind a member that are no gzip member";
// A member header (its name and comment may run on) longer than this is refused, so that the
// bytes in hand stay bounded.
constexpr size_t kLongestHeader = size_t{16} << 20;
// Consumed bytes kept in front of the unconsumed ones: ISA-L holds up to 8 bytes it has taken but
// not used, and the trailer may start among them.
constexpr size_t kKeptBehind = 8;

// The compressed bytes in hand: [Begin, End) of Bytes not yet used.
struct GzipInput {
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(kKeptBehind + kFeedPieceBytes);
  size_t Begin = kKeptBehind;
  size_t End = kKeptBehind;

  [[nodiscard]] size_t Left() const { return End - Begin; }
  [[nodiscard]] std::span<const uint8_t> Unused() const { return {Bytes.data() + Begin, Left()}; }
};

// Reads more bytes behind those in hand, first handing on the text decoded so far when the read
// would wait; false at the stream's end.
bool ReadMore(StreamFeed& feed, GzipInput& in, JobWriter& out) {
  if (FeedWouldWait(feed)) PublishJobBytes(out);
  if (FeedDone(feed)) return false;
  if (in.Begin > kKeptBehind) {  // move the unused bytes (and a few used ones) to the front
    const size_t from = in.Begin - kKeptBehind;
    std::memmove(in.Bytes.data(), in.Bytes.data() + from, in.End - from);
    in.Begin -= from;
    in.End -= from;
  }
  if (in.Bytes.size() < in.End + kFeedPieceBytes) in.Bytes.resize(in.End + kFeedPieceBytes);
  in.End += ReadFeed(feed, in.Bytes.data() + in.End, kFeedPieceBytes);
  return true;
}

// Whether at least `count` bytes are in hand, reading on for them.
bool Have(StreamFeed& feed, GzipInput& in, JobWriter& out, size_t count) {
  while (in.Left() < count)
    if (!ReadMore(feed, in, out)) return false;
  return true;
}

// Skips the member header in front; a reason when there is none.
const char* SkipHeader(StreamFeed& feed, GzipInput& in, JobWriter& out) {
  for (;;) {
    bool cut = false;
    const uint64_t data = SkipGzipHeader(in.Unused(), 0, cut);
    if (data != 0) {
      in.Begin += data;
      return nullptr;
    }
    if (!cut || in.Left() > kLongestHeader) return "gzip: corrupt member header";
    if (!ReadMore(feed, in, out)) return kCutReason;
  }
}

// What follows a member: another member (true), or zeros to the stream's end, which are padding,
// or the stream's end (false, *outcome says how).
bool MemberFollows(StreamFeed& feed, GzipInput& in, JobWriter& out, JobOutcome* outcome) {
  if (!Have(feed, in, out, 1)) {
    *outcome = StreamEnded(feed, TextEnds());
    return false;
  }
  if (in.Bytes[in.Begin] == 0) {
    for (;;) {
      while (in.Left() > 0 && in.Bytes[in.Begin] == 0) ++in.Begin;
      if (in.Left() > 0) {
        *outcome = TextBreaks("%s", kBehindMember);
        return false;
      }
      if (!ReadMore(feed, in, out)) {
        *outcome = StreamEnded(feed, TextEnds());
        return false;
      }
    }
  }
  const bool magic = Have(feed, in, out, 2) && in.Bytes[in.Begin] == 0x1f && in.Bytes[in.Begin + 1] == 0x8b;
  if (!magic) *outcome = StreamEnded(feed, TextBreaks("%s", kBehindMember));
  return magic;
}

// One member's deflate data and trailer, from the bytes in hand on.
JobOutcome InflateMember(StreamFeed& feed, GzipInput& in, JobWriter& out, inflate_state& state) {
  isal_inflate_init(&state);
  state.crc_flag = ISAL_GZIP_NO_HDR;
  uint64_t memberBytes = 0;
  bool outputFull = false;  // the last inflate filled its room: it may hold more
  while (state.block_state != ISAL_BLOCK_FINISH) {
    if (in.Left() == 0 && !outputFull && !ReadMore(feed, in, out))
      return StreamEnded(feed, TextBreaks("%s", kCutReason));
    size_t room = 0;
    uint8_t* const into = JobRoom(out, &room);
    if (into == nullptr) return TextEnds();  // the window stops
    state.next_in = in.Bytes.data() + in.Begin;
    state.avail_in = static_cast<uint32_t>(std::min<size_t>(in.Left(), 1u << 30));
    state.next_out = into;
    state.avail_out = static_cast<uint32_t>(std::min<size_t>(room, 1u << 30));
    const uint32_t offered = state.avail_out;
    const int status = isal_inflate(&state);
    in.Begin = static_cast<size_t>(state.next_in - in.Bytes.data());
    const size_t got = offered - state.avail_out;
    CommitJobBytes(out, got);
    memberBytes += got;
    outputFull = state.avail_out == 0;
    if (status < 0) return TextBreaks("gzip: corrupt data (%s)", IsalFailure(status));
  }
  // The bytes ISA-L took but did not use (the final block's padding, and what follows) are the
  // trailer's.
  in.Begin -= static_cast<size_t>(state.read_in_length / 8);
  if (!Have(feed, in, out, 8)) return StreamEnded(feed, TextBreaks("%s", kCutReason));
  const uint8_t* trailer = in.Bytes.data() + in.Begin;
  in.Begin += 8;
  if (GzipWord32(trailer) != state.crc) return TextBreaks("gzip: corrupt data (%s)", "incorrect data check");
  if (GzipWord32(trailer + 4) != static_cast<uint32_t>(memberBytes))
    return TextBreaks("gzip: corrupt data (%s)", "incorrect length check");
  return {TextAfter::GoesOn, 0, {}};
}

// A batch: its compressed bytes per decoder (at least kFewestBatchBytes, at most kMostBatchBytes)
// and the read-ahead behind its end (a quarter of it, at least 1 MiB), where the block that holds
// its end finishes. A unit is some kUnitBytes, as a named file's are. In hand at once: the bytes
// of two batches being decoded and of one whose chunks still hand on their text, and the bytes
// read for the next two, so at most some 5 x (batch + read-ahead): 5 x 37.5 MiB with 15 decoders.
constexpr uint64_t kBatchBytesPerDecoder = 2 << 20;
constexpr uint64_t kFewestBatchBytes = 4 << 20;
constexpr uint64_t kMostBatchBytes = 64 << 20;
constexpr uint64_t kFewestReadAheadBytes = 1 << 20;
constexpr uint64_t kUnitBytes = 1 << 20;
constexpr uint64_t kFewestUnitBytes = 16 << 10;
// A member smaller than this (or than a batch) is inflated whole by ISA-L: chunks pay only over
// some MB.
constexpr uint64_t kFewestChunkedBytes = 1 << 20;
// A member whose bytes pause this long, or whose first batch has not come after kSlowStream,
// arrives slowly: ISA-L keeps up with it, and hands its text on as it comes.
constexpr auto kStalledStream = std::chrono::milliseconds(250);
constexpr auto kSlowStream = std::chrono::seconds(2);
// Tests and perf/ set the batch's bytes, so that a small member spans many batches.
constexpr const char* kBatchVariable = "WISPMARK_STREAM_GZIP_BATCH";

uint64_t BatchBytes(int32_t decoders) {
  if (const char* forced = std::getenv(kBatchVariable)) {
    const uint64_t bytes = std::strtoull(forced, nullptr, 10);
    if (bytes >= 1024) return bytes;
  }
  return std::clamp<uint64_t>(kBatchBytesPerDecoder * static_cast<uint64_t>(decoders), kFewestBatchBytes,
                              kMostBatchBytes);
}

uint64_t ReadAheadBytes(uint64_t batchBytes) { return std::max(kFewestReadAheadBytes, batchBytes / 4); }

// The compressed bytes of batches that ended, kept for the next batches: a fresh buffer's pages
// fault on first touch, on the feeder's path. A buffer comes back only when its batch is gone
// (the last of its jobs, on a worker, drops it), so the buffers in use and kept never outnumber
// the batches that were in hand at once. Lock guards Kept.
struct BatchBuffers {
  std::mutex Lock;
  std::vector<std::vector<uint8_t>> Kept;
};

// A batch whose bytes come from `buffers` and go back there when the batch is gone; null when
// memory runs out.
std::shared_ptr<GzipStreamBatch> NewBatch(const std::shared_ptr<BatchBuffers>& buffers) {
  auto* batch = new (std::nothrow) GzipStreamBatch;
  if (batch == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> hold(buffers->Lock);
    if (!buffers->Kept.empty()) {
      batch->Bytes = std::move(buffers->Kept.back());
      buffers->Kept.pop_back();
    }
  }
  return std::shared_ptr<GzipStreamBatch>(batch, [buffers](GzipStreamBatch* gone) {
    std::vector<uint8_t> bytes = std::move(gone->Bytes);
    delete gone;  // its layout first: the buffer outlives what points into it
    std::lock_guard<std::mutex> hold(buffers->Lock);
    buffers->Kept.push_back(std::move(bytes));
  });
}

// The feeder: its own job (the text ISA-L decodes) while it has one, the jobs it has posted.
struct GzipFeeder {
  StreamFeed& Feed;
  StreamWindow& Window;
  int32_t Decoders;
  GzipInput In;
  int64_t NextJob = 0;
  JobWriter Out{};
  bool Stopped = false;
  std::shared_ptr<BatchBuffers> Buffers;  // shared with the batches, which outlive the feeder
};

// Opens the feeder's own job; false once the window stops.
bool BeginOwn(GzipFeeder& f) {
  StreamJobSlot* slot = AwaitFreeSlot(f.Window, f.NextJob);
  if (slot == nullptr) return !(f.Stopped = true);
  f.Out = BeginOwnJob(f.Window, *slot);
  ++f.NextJob;
  return true;
}

// Whether the member whose deflate data are in hand from In.Begin on goes to the workers: it is
// large, and its first batch arrives fast (or it all has). Reads on for that batch meanwhile.
bool ArrivesLargeAndFast(GzipFeeder& f, uint64_t batchBytes) {
  if (f.Decoders < 2) return false;
  const auto began = std::chrono::steady_clock::now();
  while (f.In.Left() < batchBytes + ReadAheadBytes(batchBytes)) {
    if (FeedWouldWait(f.Feed) &&
        !AwaitFeedUntil(f.Feed, std::min(std::chrono::steady_clock::now() + kStalledStream, began + kSlowStream)))
      return false;
    if (!ReadMore(f.Feed, f.In, f.Out)) break;
  }
  return f.In.Left() >= std::min(kFewestChunkedBytes, batchBytes);
}

// Posts one job per unit of the batch; false once the window stops.
bool PostBatch(GzipFeeder& f, const std::shared_ptr<GzipStreamBatch>& batch) {
  const size_t units = batch->Layout.Units.size();
  for (size_t unit = 0; unit < units; ++unit) {
    StreamJobSlot* slot = AwaitFreeSlot(f.Window, f.NextJob);
    if (slot == nullptr) {
      StopGzipUnits(batch->Layout);
      return !(f.Stopped = true);
    }
    StreamJobInput input;
    input.Gzip = batch;
    input.GzipUnit = static_cast<uint32_t>(unit);
    input.Then = {TextAfter::GoesOn, 0, {}};
    PostWorkerJob(*slot, std::move(input));
    ++f.NextJob;
    // A window that stopped after it looked at this slot leaves the chain to its poster.
    if (f.Window.Stopping.load(std::memory_order_relaxed)) {
      StopGzipUnits(batch->Layout);
      return !(f.Stopped = true);
    }
  }
  return true;
}

// Reads on while bytes come without a wait, up to `most` in hand.
void ReadWhileFast(GzipFeeder& f, uint64_t most) {
  while (f.In.Left() < most && !FeedWouldWait(f.Feed))
    if (!ReadMore(f.Feed, f.In, f.Out)) return;
}

// How a member's batches ended: behind its trailer (In is behind it), by a failure their jobs
// tell or the window's stop, or at a block longer than a batch with its read-ahead, which no batch
// can end (the rest of the member from there is the feeder's).
enum class BatchesEnd { MemberEnded, Stopped, LongBlock };

GzipChain& ChainOf(const GzipStreamBatch& batch) { return *static_cast<GzipChain*>(batch.Layout.FormatRecords.get()); }

// A batch laid out from byte `from` of the bytes in hand on, from `startBit` of that byte, with
// `seed` (null: it comes later), and posted; null once the window stops. Reads on first for the
// batch and its read-ahead.
std::shared_ptr<GzipStreamBatch> PostBatchFrom(GzipFeeder& f, uint64_t batchBytes, uint64_t from, uint64_t startBit,
                                               const GzipSeed* seed) {
  while (f.In.Left() < from + batchBytes + ReadAheadBytes(batchBytes))
    if (!ReadMore(f.Feed, f.In, f.Out)) break;
  if (f.Feed.Error != 0) {  // the read failed: the text stops behind the batches posted before
    if (BeginOwn(f)) FinishJob(f.Out, ReadFailed(f.Feed.Error));
    f.Stopped = true;
    return nullptr;
  }
  const bool last = f.In.Left() < from + batchBytes + ReadAheadBytes(batchBytes);
  std::shared_ptr<GzipStreamBatch> batch = NewBatch(f.Buffers);
  if (!batch) {
    if (BeginOwn(f)) FinishJob(f.Out, TextBreaks("%s", "gzip: out of memory"));
    f.Stopped = true;
    return nullptr;
  }
  const std::span<const uint8_t> inHand = f.In.Unused().subspan(from);
  batch->Bytes.assign(inHand.begin(), inHand.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(
                                                           inHand.size(), batchBytes + ReadAheadBytes(batchBytes))));
  // Some two units per decoder in a batch, four in the stream's last bytes: at most kUnitBytes.
  const uint64_t decoders = static_cast<uint64_t>(std::max(1, f.Decoders));
  const uint64_t spacing = std::clamp<uint64_t>(
      last ? batch->Bytes.size() / (4 * decoders) : batchBytes / (2 * decoders), kFewestUnitBytes, kUnitBytes);
  batch->Layout =
      GzipBatchLayout(batch->Bytes, startBit, last ? UINT64_MAX : batchBytes, !last, seed, f.Decoders, spacing);
  if (!PostBatch(f, batch)) return nullptr;
  return batch;
}

// The member whose deflate data are in hand from In.Begin on, batch after batch on the workers:
// each batch's chain ends at a block start at or past its stop (the next batch starts there, with
// the window and the CRC-32 and length so far) or behind the member's trailer (In is then behind
// it). The next batch is posted before the one in front of it has ended, at the guessed start
// where that one stops; it is cancelled (and laid out again where it did end) when that one ends
// elsewhere. The units check the trailer; a failure is their job's to tell, and ends the batches.
BatchesEnd DecodeInBatches(GzipFeeder& f, uint64_t batchBytes, uint64_t& startBit, GzipSeed& seed, uint64_t& skip) {
  const GzipSeed first{{}, 0, 0};
  std::shared_ptr<GzipStreamBatch> batch = PostBatchFrom(f, batchBytes, 0, 0, &first);
  seed = first;
  for (;;) {
    if (!batch) return BatchesEnd::Stopped;
    GzipChain& chain = ChainOf(*batch);
    std::shared_ptr<GzipStreamBatch> next;
    const bool ahead = chain.BytesGoOn && chain.StopGuessed;
    if (ahead) next = PostBatchFrom(f, batchBytes, chain.StopBit / 8, chain.StopBit % 8, nullptr);
    if (ahead && !next) return BatchesEnd::Stopped;
    ReadWhileFast(f, 2 * (batchBytes + ReadAheadBytes(batchBytes)));
    const int64_t end = LastTrueUnit(chain);
    uint64_t endBit = 0;
    bool inside = false, failed = end < 0;
    if (end >= 0) {
      std::lock_guard<std::mutex> hold(chain.Lock);
      const ChunkLink& link = chain.Links[static_cast<size_t>(end)];
      endBit = link.EndBit;
      inside = link.InsideMember;
      failed = link.Failed;
      skip = link.HandedOn;
    }
    // The last unit ended where it started: a block longer than the batch's bytes from there.
    const bool noHeadway = end >= 0 && endBit == chain.Starts[static_cast<size_t>(end)].Bit;
    if (!failed && inside && (!noHeadway || end > 0 || skip > 0)) {
      seed.Window.resize(inflate::kWindowBytes);
      const int64_t windowLength = TakeWindow(chain, end, seed.Window.data());
      failed = windowLength < 0 || !MemberThrough(chain, end, seed.Crc, seed.Length);
      if (!failed) seed.Window.resize(static_cast<size_t>(windowLength));
    }
    if (next && (failed || !inside || endBit != chain.StopBit)) CancelChain(ChainOf(*next));
    if (failed) return BatchesEnd::Stopped;
    f.In.Begin += endBit / 8;
    startBit = endBit % 8;
    if (!inside) return BatchesEnd::MemberEnded;
    if (noHeadway) return BatchesEnd::LongBlock;  // with the window and sums there (unit 0: the batch's seed)
    if (next && endBit == chain.StopBit) {
      SetSeed(ChainOf(*next), seed);
      batch = std::move(next);
      continue;
    }
    batch = PostBatchFrom(f, batchBytes, 0, startBit, &seed);
  }
}

// The rest of the member from bit `startBit` of the byte at In.Begin on, with the text before it
// as `seed` says, through zlib's raw inflate (which starts at any bit) into the feeder's own job,
// and its trailer checked; In is then behind the trailer.
JobOutcome InflateRestWithZlib(GzipFeeder& f, uint64_t startBit, const GzipSeed& seed, uint64_t skip) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return TextBreaks("%s", "gzip: out of memory");
  if (startBit != 0) {
    if (!Have(f.Feed, f.In, f.Out, 1)) return inflateEnd(&zs), StreamEnded(f.Feed, TextBreaks("%s", kCutReason));
    inflatePrime(&zs, static_cast<int>(8 - startBit), f.In.Bytes[f.In.Begin] >> startBit);
    ++f.In.Begin;
  }
  if (!seed.Window.empty()) inflateSetDictionary(&zs, seed.Window.data(), static_cast<uInt>(seed.Window.size()));
  uint32_t crc = seed.Crc;
  uint64_t length = seed.Length;
  JobOutcome outcome{TextAfter::GoesOn, 0, {}};
  for (int status = Z_OK; status != Z_STREAM_END;) {
    if (f.In.Left() == 0 && !ReadMore(f.Feed, f.In, f.Out)) {
      outcome = StreamEnded(f.Feed, TextBreaks("%s", kCutReason));
      break;
    }
    size_t room = 0;
    uint8_t* const into = JobRoom(f.Out, &room);
    if (into == nullptr) {
      outcome = TextEnds();  // the window stops
      break;
    }
    zs.next_in = f.In.Bytes.data() + f.In.Begin;
    zs.avail_in = static_cast<uInt>(std::min<size_t>(f.In.Left(), 1u << 30));
    zs.next_out = into;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
    const uInt offered = zs.avail_out;
    status = ::inflate(&zs, Z_NO_FLUSH);
    f.In.Begin = static_cast<size_t>(zs.next_in - f.In.Bytes.data());
    const size_t got = offered - zs.avail_out;
    crc = static_cast<uint32_t>(crc32(crc, into, static_cast<uInt>(got)));
    length += got;
    // The text that the unit which ran out handed on already is not handed on again.
    const size_t again = static_cast<size_t>(std::min<uint64_t>(skip, got));
    if (again > 0) std::memmove(into, into + again, got - again);
    skip -= again;
    CommitJobBytes(f.Out, got - again);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      outcome = TextBreaks("gzip: corrupt data (%s)", zs.msg != nullptr ? zs.msg : "invalid deflate data");
      break;
    }
  }
  inflateEnd(&zs);
  if (outcome.After != TextAfter::GoesOn) return outcome;
  if (!Have(f.Feed, f.In, f.Out, 8)) return StreamEnded(f.Feed, TextBreaks("%s", kCutReason));
  const uint8_t* trailer = f.In.Bytes.data() + f.In.Begin;
  f.In.Begin += 8;
  if (GzipWord32(trailer) != crc) return TextBreaks("gzip: corrupt data (%s)", "incorrect data check");
  if (GzipWord32(trailer + 4) != static_cast<uint32_t>(length))
    return TextBreaks("gzip: corrupt data (%s)", "incorrect length check");
  return outcome;
}

}  // namespace

void SplitGzipStream(StreamFeed& feed, StreamWindow& window, int32_t decoders) {
  GzipFeeder f{feed, window, decoders, {}, 0, {}, false, {}};
  f.Buffers = std::make_shared<BatchBuffers>();
  const uint64_t batchBytes = BatchBytes(decoders);
  // Some 50 KiB with its tables and history: on the heap.
  const std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (!BeginOwn(f)) return;
  if (!state) return FinishJob(f.Out, TextBreaks("%s", "gzip: out of memory"));
  for (;;) {  // the stream starts with a member's magic
    if (const char* refused = SkipHeader(feed, f.In, f.Out))
      return FinishJob(f.Out, StreamEnded(feed, TextBreaks("%s", refused)));
    if (ArrivesLargeAndFast(f, batchBytes)) {
      FinishJob(f.Out, {TextAfter::GoesOn, 0, {}});
      uint64_t startBit = 0, skip = 0;
      GzipSeed seed{};
      const BatchesEnd batches = DecodeInBatches(f, batchBytes, startBit, seed, skip);
      if (batches == BatchesEnd::Stopped || !BeginOwn(f)) return;
      if (batches == BatchesEnd::LongBlock) {
        const JobOutcome rest = InflateRestWithZlib(f, startBit, seed, skip);
        if (rest.After != TextAfter::GoesOn) return FinishJob(f.Out, rest);
      }
    } else {
      const JobOutcome member = InflateMember(feed, f.In, f.Out, *state);
      if (member.After != TextAfter::GoesOn) return FinishJob(f.Out, member);
    }
    JobOutcome ended{};
    if (!MemberFollows(feed, f.In, f.Out, &ended)) return FinishJob(f.Out, ended);
  }
}

namespace {

// The job's sink as a DecodedSink: its context is the worker's JobWriter.
uint8_t* RoomOfJob(void* writer, size_t* length) { return JobRoom(*static_cast<JobWriter*>(writer), length); }
void CommitToJob(void* writer, size_t length) { CommitJobBytes(*static_cast<JobWriter*>(writer), length); }

}  // namespace

UnitDecoded DecodeGzipJob(const StreamJobInput& input, UnitSink sink) {
  const GzipStreamBatch& batch = *input.Gzip;
  const UnitEnd end =
      DecodeGzipUnit(batch.Bytes, batch.Layout, input.GzipUnit, DecodedSink{sink, RoomOfJob, CommitToJob});
  // A unit that proved false hands on nothing: its job is empty, the text goes on.
  GzipChain& chain = *static_cast<GzipChain*>(batch.Layout.FormatRecords.get());
  if (IsCancelled(chain) || (end.Decoded.Abandoned && FateOf(chain, input.GzipUnit) == ChunkFate::False))
    return {true, false, 0, {}};
  return end.Decoded;
}

}  // namespace wispmark::stream_decoders
