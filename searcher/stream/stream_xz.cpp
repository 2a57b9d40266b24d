// xz as a stream, cut into its blocks as they arrive: a block whose header carries its sizes (as
// `xz -T0` writes them) is posted whole to the window's workers, which decode blocks at once and
// hold each, up to 32 MiB, until its check has passed, as a compressed file's decoder does; a
// block without them is decoded by the feeder itself as it comes. Each stream's index is checked
// against its blocks, and its footer against its header; stream padding and concatenated streams
// follow. The failures are told in the compressed files' words.
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "searcher/stream/stream_bytes.h"
#include "searcher/stream/stream_decoders.h"

namespace wispmark::stream_decoders {

namespace {

constexpr const char* kCutReason = "xz: the file is cut short";
constexpr const char* kCorruptReason = "xz: corrupt data";
constexpr uint64_t kStreamHeaderBytes = LZMA_STREAM_HEADER_SIZE;
// A block that decodes to at most this many bytes (as its header says) is held until its check has
// passed, so that no byte of a damaged block is searched; a larger one is handed on as it decodes.
constexpr uint64_t kMostHeldBytes = 32 << 20;
// A block posted whole takes at most this many compressed bytes; a larger one is decoded by the
// feeder as it comes, so that the bytes in hand stay bounded.
constexpr uint64_t kMostPostedBytes = 64 << 20;

// A block header decoded: its options, and the filters' options it owns.
struct BlockHeader {
  lzma_filter Filters[LZMA_FILTERS_MAX + 1];
  lzma_block Options;
  bool Decoded;

  BlockHeader(const uint8_t* header, lzma_check check) : Options{} {
    Filters[0].id = LZMA_VLI_UNKNOWN;
    Options.version = 1;
    Options.check = check;
    Options.filters = Filters;
    Options.header_size = lzma_block_header_size_decode(header[0]);
    Decoded = lzma_block_header_decode(&Options, nullptr, header) == LZMA_OK;
  }
  ~BlockHeader() {
    for (int i = 0; Decoded && Filters[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(Filters[i].options);
  }
  BlockHeader(const BlockHeader&) = delete;
  BlockHeader& operator=(const BlockHeader&) = delete;
};

// The bytes a block with known sizes takes, its header to its check.
uint64_t BlockBytes(const lzma_block& block) {
  return (block.header_size + block.compressed_size + 3) / 4 * 4 + lzma_check_size(block.check);
}

// The decoder thread's buffer for a held block, grown to the largest it held.
struct HeldBlock {
  std::unique_ptr<uint8_t[]> Bytes;
  uint64_t Capacity = 0;
};
thread_local HeldBlock ThreadHeld;

// Runs the block decoder over `input` to the block's end, handing its output on through `out`
// (a room to write into and a commit); a reason when it fails, or when `out` gives no room.
template <typename Room, typename Commit>
const char* DrainBlock(lzma_stream& z, const uint8_t* input, size_t length, Room room, Commit commit) {
  z.next_in = input;
  z.avail_in = length;
  for (;;) {
    size_t space = 0;
    uint8_t* into = room(&space);
    if (into == nullptr) return "";
    z.next_out = into;
    z.avail_out = space;
    const lzma_ret status = lzma_code(&z, LZMA_FINISH);
    commit(space - z.avail_out);
    if (status == LZMA_STREAM_END) return nullptr;
    if (status != LZMA_OK) return XzReason(status);
  }
}

// The splitter's state: the bytes in hand, the stream's check and its index so far.
struct XzSplitter {
  BytesInHand In;
  StreamWindow& Window;
  int64_t NextJob = 0;
  bool Stopped = false;
  lzma_stream_flags Flags = {};
  lzma_index_hash* Index = nullptr;
  std::vector<uint8_t> Held = {};  // a block decoded by the feeder, until its check passes
};

StreamJobSlot* NextSlot(XzSplitter& s) {
  StreamJobSlot* slot = AwaitFreeSlot(s.Window, s.NextJob);
  if (slot == nullptr) s.Stopped = true;
  return slot;
}

// The last job: how the text ends behind the blocks before it.
void PostEnd(XzSplitter& s, const JobOutcome& outcome) {
  StreamJobSlot* slot = NextSlot(s);
  if (slot == nullptr) return;
  JobWriter writer = BeginOwnJob(s.Window, *slot);
  FinishJob(writer, outcome);
  ++s.NextJob;
}

JobOutcome Breaks(const XzSplitter& s, const char* reason) { return StreamEnded(*s.In.Feed, TextBreaks("%s", reason)); }

// Posts the block of `bytes` stream bytes at `at` to the workers; the cut one at the input's end
// too, whose decoder says how it ends.
void PostBlock(XzSplitter& s, uint64_t at, uint64_t bytes, uint64_t decodedBytes, const JobOutcome& then) {
  StreamJobSlot* slot = NextSlot(s);
  if (slot == nullptr) return;
  StreamJobInput input;
  input.Bytes.assign(s.In.Pointer(at), s.In.Pointer(at) + bytes);
  input.Block = Bzip2Unit{};
  input.XzCheck = static_cast<uint32_t>(s.Flags.check);
  input.XzDecodedBytes = decodedBytes;
  input.Then = then;
  PostWorkerJob(*slot, std::move(input));
  ++s.NextJob;
}

// The text of a block decoded on the feeder: held until its check passes, as long as it stays
// within kMostHeldBytes, else handed on as it decodes from there.
struct FeederText {
  JobWriter& Out;
  std::vector<uint8_t>& Held;
  size_t Filled = 0;
  bool Holding = true;

  // Room for the decoder's next bytes; null once the window stops.
  uint8_t* Room(size_t* length) {
    if (Holding && Filled == kMostHeldBytes) {
      Holding = false;
      if (!TakeJobBytes(&Out, Held.data(), Filled)) return nullptr;
    }
    if (!Holding) return JobRoom(Out, length);
    if (Held.size() == Filled) Held.resize(std::min<size_t>(kMostHeldBytes, Filled + kStreamChunkBytes));
    *length = Held.size() - Filled;
    return Held.data() + Filled;
  }
  void Commit(size_t length) {
    if (Holding) {
      Filled += length;
    } else {
      CommitJobBytes(Out, length);
    }
  }
  // The block checked: what is held goes on; false once the window stops.
  bool Release() { return !Holding || Filled == 0 || TakeJobBytes(&Out, Held.data(), Filled); }
};

// Decodes the block whose header is at `at` on the feeder, into `held` while it may; *next is the
// byte behind it. False when the text broke there (its end posted).
bool DecodeOnTheFeeder(XzSplitter& s, uint64_t at, std::vector<uint8_t>& held, uint64_t* next) {
  StreamJobSlot* slot = NextSlot(s);
  if (slot == nullptr) return false;
  ++s.NextJob;
  JobWriter out = BeginOwnJob(s.Window, *slot);
  FeederText text{out, held};
  BlockHeader header(s.In.Pointer(at), s.Flags.check);
  lzma_stream z = LZMA_STREAM_INIT;
  const lzma_ret started = lzma_block_decoder(&z, &header.Options);
  if (started != LZMA_OK) {
    lzma_end(&z);
    FinishJob(out, TextBreaks("%s", XzReason(started)));
    return false;
  }
  uint64_t from = at + header.Options.header_size;
  const char* failed = nullptr;
  bool outputFull = false;  // the last call filled its room: it may hold more
  for (;;) {
    s.In.KeepFrom = from;
    if (from == s.In.End() && !outputFull) {
      if (!text.Holding && FeedWouldWait(*s.In.Feed)) PublishJobBytes(out);
      if (!ReadMore(s.In) || from == s.In.End()) {
        failed = kCutReason;
        break;
      }
    }
    const size_t length = static_cast<size_t>(s.In.End() - from);
    z.next_in = s.In.Pointer(from);
    z.avail_in = length;
    size_t room = 0;
    uint8_t* into = text.Room(&room);
    if (into == nullptr) {
      failed = "";
      break;
    }
    z.next_out = into;
    z.avail_out = room;
    const lzma_ret status = lzma_code(&z, LZMA_RUN);
    text.Commit(room - z.avail_out);
    outputFull = z.avail_out == 0;
    from += length - z.avail_in;
    if (status == LZMA_STREAM_END) break;
    if (status != LZMA_OK) {
      failed = XzReason(status);
      break;
    }
  }
  lzma_end(&z);
  // A cut block hands on what it decoded, as a cut file's stream decoder does.
  if ((failed == nullptr || failed == kCutReason) && !text.Release()) failed = "";
  if (failed != nullptr) {
    FinishJob(out, *failed == '\0' ? TextEnds() : Breaks(s, failed));
    return false;
  }
  if (lzma_index_hash_append(s.Index, lzma_block_unpadded_size(&header.Options), header.Options.uncompressed_size) !=
      LZMA_OK) {
    FinishJob(out, TextBreaks("%s", kCorruptReason));
    return false;
  }
  FinishJob(out, JobOutcome{TextAfter::GoesOn, 0, {}});
  *next = from;
  return true;
}

// The blocks of the stream whose first block (or index) is at `at`, then its index and footer;
// *next is the byte behind the footer. False when the text ended inside the stream (its end
// posted) or the window stops.
bool SplitBlocks(XzSplitter& s, uint64_t at, uint64_t* next) {
  for (;;) {
    s.In.KeepFrom = at;
    if (!Await(s.In, at + 1)) return PostEnd(s, Breaks(s, kCutReason)), false;
    if (s.In.At(at) == 0) break;  // the index
    const uint64_t headerBytes = lzma_block_header_size_decode(s.In.At(at));
    if (!Await(s.In, at + headerBytes)) return PostEnd(s, Breaks(s, kCutReason)), false;
    BlockHeader header(s.In.Pointer(at), s.Flags.check);
    if (!header.Decoded) return PostEnd(s, TextBreaks("%s", "xz: corrupt block header")), false;
    const lzma_block& block = header.Options;
    const bool sized = block.compressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != LZMA_VLI_UNKNOWN;
    if (!sized || BlockBytes(block) > kMostPostedBytes) {
      if (!DecodeOnTheFeeder(s, at, s.Held, &at)) return false;
      continue;
    }
    const uint64_t bytes = BlockBytes(block);
    if (!Await(s.In, at + bytes)) {  // cut: decoded as far as it goes, as a cut file is
      PostBlock(s, at, s.In.End() - at, UINT64_MAX, Breaks(s, kCutReason));
      return false;
    }
    if (lzma_index_hash_append(s.Index, lzma_block_unpadded_size(&block), block.uncompressed_size) != LZMA_OK) {
      PostEnd(s, TextBreaks("%s", kCorruptReason));
      return false;
    }
    PostBlock(s, at, bytes, block.uncompressed_size, JobOutcome{TextAfter::GoesOn, 0, {}});
    if (s.Stopped) return false;
    at += bytes;
  }
  // The index, checked against the blocks, as it comes.
  const uint64_t indexStart = at;
  for (;;) {
    s.In.KeepFrom = at;
    if (!Await(s.In, at + 1)) return PostEnd(s, Breaks(s, kCutReason)), false;
    size_t position = 0;
    const auto length = static_cast<size_t>(s.In.End() - at);
    const lzma_ret status = lzma_index_hash_decode(s.Index, s.In.Pointer(at), &position, length);
    at += position;
    if (status == LZMA_STREAM_END) break;
    if (status != LZMA_OK) return PostEnd(s, TextBreaks("%s", XzReason(status))), false;
  }
  if (!Await(s.In, at + LZMA_STREAM_HEADER_SIZE)) return PostEnd(s, Breaks(s, kCutReason)), false;
  lzma_stream_flags footer;
  const bool sound = lzma_stream_footer_decode(&footer, s.In.Pointer(at)) == LZMA_OK &&
                     lzma_stream_flags_compare(&s.Flags, &footer) == LZMA_OK && footer.backward_size == at - indexStart;
  if (!sound) return PostEnd(s, TextBreaks("%s", kCorruptReason)), false;
  *next = at + LZMA_STREAM_HEADER_SIZE;
  return true;
}

// Stream padding (zeros, four at a time) behind a stream at `at`: the byte behind it, the stream's
// end or a reason.
const char* SkipPadding(XzSplitter& s, uint64_t* at) {
  const uint64_t start = *at;
  for (;;) {
    s.In.KeepFrom = *at;
    if (!Await(s.In, *at + 1)) return (*at - start) % 4 == 0 ? nullptr : kCorruptReason;
    if (s.In.At(*at) != 0) return (*at - start) % 4 == 0 ? nullptr : kCorruptReason;
    ++*at;
  }
}

// Every stream of the input, one after another; the end or the break posted last.
void SplitStreams(XzSplitter& s) {
  uint64_t stream = 0;
  for (bool firstStream = true;; firstStream = false) {
    if (!firstStream) {
      if (const char* bad = SkipPadding(s, &stream)) return PostEnd(s, TextBreaks("%s", bad));
      s.In.KeepFrom = stream;
      if (!Await(s.In, stream + 1)) return PostEnd(s, StreamEnded(*s.In.Feed, TextEnds()));
    }
    if (!Await(s.In, stream + kStreamHeaderBytes)) return PostEnd(s, Breaks(s, kCutReason));
    const lzma_ret header = lzma_stream_header_decode(&s.Flags, s.In.Pointer(stream));
    if (header != LZMA_OK) return PostEnd(s, TextBreaks("%s", firstStream ? XzReason(header) : kCorruptReason));
    s.Index = lzma_index_hash_init(s.Index, nullptr);
    if (s.Index == nullptr) return PostEnd(s, TextBreaks("%s", "xz: out of memory"));
    if (!SplitBlocks(s, stream + kStreamHeaderBytes, &stream)) return;
  }
}

}  // namespace

void SplitXzStream(StreamFeed& feed, StreamWindow& window) {
  XzSplitter s{BytesInHand{&feed}, window};
  SplitStreams(s);
  lzma_index_hash_end(s.Index, nullptr);
}

UnitDecoded DecodeXzJob(const StreamJobInput& input, UnitSink sink) {
  UnitDecoded decoded{false, false, 0, {}};
  auto fail = [&](const char* reason) {
    std::snprintf(decoded.Reason, sizeof decoded.Reason, "%s", reason);
    return decoded;
  };
  BlockHeader header(input.Bytes.data(), static_cast<lzma_check>(input.XzCheck));
  if (!header.Decoded) return fail("xz: corrupt block header");
  lzma_stream z = LZMA_STREAM_INIT;
  if (const lzma_ret started = lzma_block_decoder(&z, &header.Options); started != LZMA_OK) {
    lzma_end(&z);
    return fail(XzReason(started));
  }
  const uint8_t* data = input.Bytes.data() + header.Options.header_size;
  const size_t length = input.Bytes.size() - header.Options.header_size;
  const char* failed = nullptr;
  if (input.XzDecodedBytes > kMostHeldBytes) {  // handed on as it decodes, through a piece of its own
    std::vector<uint8_t> piece(kStreamChunkBytes);
    bool taken = true;
    failed = DrainBlock(
        z, data, length, [&](size_t* space) { return taken ? (*space = piece.size(), piece.data()) : nullptr; },
        [&](size_t bytes) {
          taken = bytes == 0 || sink.Take(sink.Context, piece.data(), bytes);
          decoded.DecodedBytes += taken ? bytes : 0;
        });
  } else {
    // liblzma stops the block at the size its header gives, so the buffer never overflows; one
    // byte more gives an empty block's room an address.
    HeldBlock& held = ThreadHeld;
    const uint64_t room = input.XzDecodedBytes + 1;
    if (held.Capacity < room) {
      held.Bytes.reset(new (std::nothrow) uint8_t[room]);
      held.Capacity = held.Bytes ? room : 0;
    }
    if (!held.Bytes) {
      lzma_end(&z);
      return fail("xz: out of memory");
    }
    uint64_t filled = 0;
    failed = DrainBlock(
        z, data, length,
        [&](size_t* space) {
          *space = held.Capacity - filled;
          return held.Bytes.get() + filled;
        },
        [&](size_t bytes) { filled += bytes; });
    if (failed == nullptr && filled > 0) {
      if (sink.Take(sink.Context, held.Bytes.get(), filled)) {
        decoded.DecodedBytes = filled;
      } else {
        failed = "";
      }
    }
  }
  lzma_end(&z);
  if (failed != nullptr && *failed == '\0') {
    decoded.Abandoned = true;
    return decoded;
  }
  if (failed != nullptr) return fail(failed);
  decoded.Good = true;
  return decoded;
}

}  // namespace wispmark::stream_decoders
