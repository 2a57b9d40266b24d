// gzip as a stream: member after member, each header read as a compressed file's are (its FHCRC
// checked) and its deflate data inflated by ISA-L, its CRC-32 and length checked from the trailer;
// zeros behind the last member are padding, as gzip takes them. The failures are told in the
// compressed files' words.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "searcher/decode/gzip_member.h"
#include "searcher/decode/gzip_unit_decode.h"
#include "searcher/decode/stream/stream_decoders.h"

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

}  // namespace

JobOutcome DecodeGzipStream(StreamFeed& feed, JobWriter& out) {
  // Some 50 KiB with its tables and history: on the heap.
  const std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (!state) return TextBreaks("%s", "gzip: out of memory");
  GzipInput in;
  for (;;) {  // the stream starts with a member's magic
    if (const char* refused = SkipHeader(feed, in, out)) return StreamEnded(feed, TextBreaks("%s", refused));
    const JobOutcome member = InflateMember(feed, in, out, *state);
    if (member.After != TextAfter::GoesOn) return member;
    JobOutcome ended{};
    if (!MemberFollows(feed, in, out, &ended)) return ended;
  }
}

}  // namespace wispmark::stream_decoders
