// One gzip unit decoded: members by ISA-L straight into the sink; a chunk (a unit that starts at a
// guessed block) and a member that chunks cut by our own inflate into buffers of the decoder
// thread, with markers until the chunk's window comes from the unit before it.
#include "searcher/gzip/gzip_unit_decode.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "searcher/decode/unit_decoding.h"
#include "searcher/gzip/gzip_chunks.h"
#include "searcher/gzip/gzip_member.h"
#include "searcher/inflate/inflate_markers.h"

namespace wispmark {

namespace {

using namespace unit_decoding;

// What a unit buffers before it hands its text on: markers while its window is unknown (then it
// waits for that window), and bytes. A unit whose text is known hands it on in kStreamBytes.
constexpr size_t kHeadSymbols = 4 << 20;
constexpr size_t kBufferedBytes = 24 << 20;
constexpr size_t kStreamBytes = 4 << 20;

using inflate::kWindowBytes;

}  // namespace

const char* IsalFailure(int status) {
  switch (status) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    default:
      return "invalid deflate data";
  }
}

namespace {

uint32_t Crc32(uint32_t crc, const uint8_t* bytes, size_t length) { return crc32_gzip_refl(crc, bytes, length); }

// Per decoder thread: what a unit decodes into, kept for its next units (pages are touched only
// as far as a unit fills them).
struct UnitBuffers {
  std::unique_ptr<inflate::Inflater> Inflater{new inflate::Inflater};
  // The head's symbols, replaced in place by their bytes once the window is known (byte i is
  // written before symbol i + 1 is read, so no symbol is overwritten before its time).
  std::unique_ptr<uint16_t[]> Head{new uint16_t[kHeadSymbols]};
  std::unique_ptr<uint8_t[]> Bytes{new uint8_t[kBufferedBytes]};
  std::unique_ptr<uint8_t[]> Window{new uint8_t[kWindowBytes]};
  std::unique_ptr<inflate_state> Isal{new inflate_state};
};

UnitBuffers& ThreadBuffers() {
  thread_local std::unique_ptr<UnitBuffers> buffers;
  if (!buffers) buffers = std::make_unique<UnitBuffers>();
  return *buffers;
}

struct MemberEnd {
  uint64_t Output;  // the unit's decoded offset where the member's text ends
  uint32_t StoredCrc;
  uint32_t StoredSize;
};

// One unit's decoding. Its text: the head (a chunk's first symbols, with markers, in Head), then
// Bytes[BytesFrom..Produced), whose first byte is the unit's decoded byte BytesOutput.
struct UnitRun {
  std::span<const uint8_t> Compressed;
  GzipChain& Chain;
  int64_t Unit;
  uint64_t LimitBit;  // the next unit's start
  DecodedSink Sink;
  UnitBuffers& B;
  bool FromBlock;  // the unit starts inside a member: its head waits for the window
  bool Known;      // its text is known (not FromBlock, or the window came)
  size_t HeadLength = 0;
  size_t Produced = 0;
  size_t BytesFrom = 0;
  size_t HistoryFrom = 0;  // back-references reach no lower: the member's first byte in Bytes
  uint64_t BytesOutput = 0;
  uint64_t Output = 0;     // decoded so far
  uint64_t Finalized = 0;  // CRCs taken and trailers checked up to here
  uint64_t Delivered = 0;
  std::vector<MemberEnd> Ends = {};
  size_t EndsChecked = 0;
  bool Continuing = false;  // the member at Finalized began before the unit
  uint32_t SegmentCrc = 0;
  uint64_t SegmentLength = 0;
  bool HavePrior = false;
  uint32_t PriorCrc = 0;
  uint64_t PriorLength = 0;
  int64_t Before = -1;
  uint32_t PriorWindowLength = 0;
  uint64_t EndBit = 0;
  // The last block start it passed, and its decoded offset there: a batch of a stream whose bytes
  // end inside a block stops the unit there instead.
  uint64_t BoundaryBit = 0;
  uint64_t BoundaryOutput = 0;
  bool InMember = false;  // it stopped inside a member, at a block start
  // A batch's bytes ended inside a block past text it had handed on: it stops at its own start,
  // as if it had decoded nothing, and the feeder decodes the member on from there.
  bool RanOut = false;
  uint64_t StartBit = 0;
  bool DecodeBroke = false;  // the decoding itself failed
  bool Broke = false;
  bool Abandoned = false;
  uint64_t FailedAt = UINT64_MAX;
  char Reason[96] = {};
};

void Break(UnitRun& run, uint64_t at, const char* format, const char* detail = "") {
  if (at >= run.FailedAt) return;
  run.FailedAt = at;
  run.Broke = true;
  SetReason(run.Reason, format, detail);
}

uint8_t* HeadBytes(const UnitRun& run) { return reinterpret_cast<uint8_t*>(run.B.Head.get()); }

// The unit's decoded bytes [from, to) where they are buffered, in at most two pieces.
const uint8_t* TextAt(const UnitRun& run, uint64_t from) {
  if (from < run.HeadLength) return HeadBytes(run) + from;
  return run.B.Bytes.get() + run.BytesFrom + (from - run.BytesOutput);
}
uint64_t PieceEnd(const UnitRun& run, uint64_t from, uint64_t to) {
  return from < run.HeadLength ? std::min<uint64_t>(to, run.HeadLength) : to;
}

// The CRC-32 and length of the member the unit began inside, before the unit.
bool NeedPrior(UnitRun& run) {
  if (run.HavePrior) return true;
  if (!MemberBefore(run.Chain, run.Unit, run.PriorCrc, run.PriorLength)) return run.Abandoned = true, false;
  return run.HavePrior = true;
}

// CRCs over the decoded text up to `to`, checking each trailer met; stops at the first that fails.
void Finalize(UnitRun& run, uint64_t to) {
  to = std::min(to, run.FailedAt);
  for (;;) {
    // A member may end where the last one did, or where the text so far ends: its trailer is
    // checked all the same.
    const uint64_t pieceEnd = PieceEnd(run, run.Finalized, to);
    const bool memberEnds = run.EndsChecked < run.Ends.size() && run.Ends[run.EndsChecked].Output <= pieceEnd;
    const uint64_t end = memberEnds ? run.Ends[run.EndsChecked].Output : pieceEnd;
    if (end > run.Finalized) run.SegmentCrc = Crc32(run.SegmentCrc, TextAt(run, run.Finalized), end - run.Finalized);
    run.SegmentLength += end - run.Finalized;
    run.Finalized = end;
    if (!memberEnds) {
      if (run.Finalized >= to) return;
      continue;
    }
    if (run.Continuing && !NeedPrior(run)) return;
    const MemberEnd& member = run.Ends[run.EndsChecked++];
    const uint32_t crc = run.Continuing ? static_cast<uint32_t>(crc32_combine(run.PriorCrc, run.SegmentCrc,
                                                                              static_cast<z_off_t>(run.SegmentLength)))
                                        : run.SegmentCrc;
    const uint64_t length = (run.Continuing ? run.PriorLength : 0) + run.SegmentLength;
    if (member.StoredCrc != crc) return Break(run, end, "gzip: corrupt data (%s)", "incorrect data check");
    if (member.StoredSize != static_cast<uint32_t>(length))
      return Break(run, end, "gzip: corrupt data (%s)", "incorrect length check");
    run.Continuing = false;
    run.SegmentCrc = 0;
    run.SegmentLength = 0;
  }
}

// Hands the decoded text up to `to` (not past a failure) to the sink.
bool Deliver(UnitRun& run, uint64_t to) {
  to = std::min(to, run.FailedAt);
  while (run.Delivered < to) {
    const uint64_t end = PieceEnd(run, run.Delivered, to);
    if (!run.Sink.Copy.Take(run.Sink.Copy.Context, TextAt(run, run.Delivered), end - run.Delivered)) {
      run.Abandoned = true;
      return false;
    }
    run.Delivered = end;
  }
  return true;
}

// Whether the member's last 32 KiB at the unit's end are in Bytes: the member began in the unit, or
// the unit holds 32 KiB of it as bytes (its head's last 32 KiB, when the markers were gone).
bool WindowInBytes(const UnitRun& run) {
  return !run.FromBlock || !run.Ends.empty() || run.Produced - run.HistoryFrom >= kWindowBytes;
}

// What the unit behind needs of the member's last 32 KiB: those bytes, or the head's last symbols
// when they may hold markers (the chain resolves them once the window before this unit is known).
void PublishUnitWindow(UnitRun& run) {
  if (WindowInBytes(run)) {
    PublishWindow(run.Chain, run.Unit,
                  std::span<const uint8_t>(run.B.Bytes.get() + run.HistoryFrom, run.Produced - run.HistoryFrom));
    return;
  }
  const size_t tail = std::min<size_t>(run.HeadLength, kWindowBytes);
  PublishTail(run.Chain, run.Unit, std::span<const uint16_t>(run.B.Head.get() + run.HeadLength - tail, tail));
}

// The head's symbols [from, to) resolved into `bytes`; the index of the first that reaches too far
// back, or `to`.
size_t ResolveHead(UnitRun& run, size_t from, size_t to, uint8_t* bytes) {
  return from + inflate::ResolveMarkers(std::span(run.B.Head.get() + from, to - from), run.B.Window.get(),
                                        run.PriorWindowLength, bytes);
}

// A chunk's text becomes known: it waits to be found true and for the window the unit before it
// left, and replaces its markers. False when it proved false or the source stops.
bool MakeKnown(UnitRun& run) {
  if (run.Known) return true;
  if (WaitForFate(run.Chain, run.Unit, run.Before) != ChunkFate::True) return run.Abandoned = true, false;
  const int64_t window = TakeWindow(run.Chain, run.Before, run.B.Window.get());
  if (window < 0) return run.Abandoned = true, false;
  run.PriorWindowLength = static_cast<uint32_t>(window);
  const size_t bad = ResolveHead(run, 0, run.HeadLength, HeadBytes(run));
  if (bad < run.HeadLength) Break(run, bad, "gzip: corrupt data (%s)", "invalid distance too far back");
  run.Known = true;
  return true;
}

// Buffered text out, but the window's worth kept for the back-references to come.
bool Flush(UnitRun& run) {
  if (!MakeKnown(run)) return false;
  Finalize(run, run.Output);
  if (!Deliver(run, run.Output) || run.Broke) return false;
  const size_t keep = std::min<size_t>(kWindowBytes, run.Produced - run.HistoryFrom);
  const size_t shift = run.Produced - keep;
  std::memmove(run.B.Bytes.get(), run.B.Bytes.get() + shift, keep);
  run.HistoryFrom = run.HistoryFrom > shift ? run.HistoryFrom - shift : 0;
  run.Produced = keep;
  run.BytesFrom = keep;
  run.BytesOutput = run.Output;
  return true;
}

// Whether the unit stops at the block start at `bit`: past its limit, where a unit starts or
// where the batch ends.
bool StopsAt(const UnitRun& run, uint64_t bit) {
  return bit >= run.LimitBit && (bit >= run.Chain.StopBit || UnitStartingAt(run.Chain, bit, GzipStartKind::Block) >= 0);
}

// A batch's bytes ended inside a block: the unit stops at the block start it passed last, as at
// the batch's end, when its text there is still all in hand (none handed on or summed past it,
// and in the head or among the bytes, as that block start is). False when it is not.
bool StopAtLastBoundary(UnitRun& run) {
  if (!run.Chain.BytesGoOn || !run.Ends.empty() || run.BoundaryOutput < run.Delivered ||
      run.BoundaryOutput < run.Finalized)
    return false;
  if (run.BoundaryOutput >= run.BytesOutput) {  // among the bytes (or the head's end, in the head)
    run.Produced -= run.Output - run.BoundaryOutput;
  } else if (run.FromBlock && !run.Known && run.BoundaryOutput <= run.HeadLength) {
    // Back into the head of markers, which the change to bytes left as it was.
    run.HeadLength = run.BoundaryOutput;
    run.Produced = run.BytesFrom = run.HistoryFrom = 0;
    run.BytesOutput = run.HeadLength;
  } else {
    return false;
  }
  run.Output = run.BoundaryOutput;
  run.EndBit = run.BoundaryBit;
  run.InMember = true;
  return true;
}

void NoteBoundary(UnitRun& run, uint64_t bit) {
  run.BoundaryBit = bit;
  run.BoundaryOutput = run.Output;
}

// The compressed bytes ended inside the member: a cut, unless more come behind the batch.
void BreakAtCut(UnitRun& run) {
  if (run.Chain.BytesGoOn && !run.Broke) {
    run.RanOut = true;
    run.Output = run.Delivered;
    run.EndBit = run.StartBit;
    run.InMember = true;
    return;
  }
  run.DecodeBroke = true;
  Break(run, run.Output, "gzip: the file is cut short");
}

enum class RunEnd { UnitStop, MemberEnd, Stopped };

// The inflater on in bytes, into Bytes, until the unit stops, the member's stream ends or it fails.
RunEnd RunBytes(UnitRun& run, inflate::Inflater& inflater) {
  for (;;) {
    size_t produced = run.Produced;
    const inflate::Stop stop = Inflate(inflater, run.B.Bytes.get(), produced, kBufferedBytes, run.HistoryFrom);
    run.Output += produced - run.Produced;
    run.Produced = produced;
    switch (stop) {
      case inflate::Stop::BlockStart: {
        if (inflater.Phase == inflate::InflatePhase::StreamEnd) return RunEnd::MemberEnd;
        const uint64_t bit = BitPosition(inflater.Reader);
        if (StopsAt(run, bit)) {
          run.EndBit = bit;
          run.InMember = true;
          return RunEnd::UnitStop;
        }
        NoteBoundary(run, bit);
        if (run.Known && run.Produced - run.BytesFrom >= kStreamBytes && !Flush(run)) return RunEnd::Stopped;
        continue;
      }
      case inflate::Stop::OutputFull:
        if (!Flush(run)) return RunEnd::Stopped;
        continue;
      case inflate::Stop::MarkersGone:
        continue;
      case inflate::Stop::Failed:
        run.DecodeBroke = true;
        Break(run, run.Output, "gzip: corrupt data (%s)", inflater.Failure);
        return RunEnd::Stopped;
      case inflate::Stop::Cut:
        if (StopAtLastBoundary(run)) return RunEnd::UnitStop;
        BreakAtCut(run);
        return RunEnd::Stopped;
    }
  }
}

// No member follows: the unit stops (at the file's end, at a unit's start past its limit, or broken).
constexpr uint64_t kNoMember = UINT64_MAX;

// Behind a member's trailer: the byte where the next member begins, or kNoMember.
uint64_t NextMember(UnitRun& run, uint64_t at) {
  const uint64_t size = run.Compressed.size();
  // Zeros behind the last member are padding, as gzip takes them.
  bool restIsZero = true;
  for (uint64_t i = at; i < size && restIsZero; ++i) restIsZero = run.Compressed[i] == 0;
  if (restIsZero) {
    run.EndBit = size * 8;
    return kNoMember;
  }
  if (at * 8 >= run.LimitBit && UnitStartingAt(run.Chain, at * 8, GzipStartKind::Member) >= 0) {
    run.EndBit = at * 8;
    return kNoMember;
  }
  if (size - at < 2 || run.Compressed[at] != 0x1f || run.Compressed[at + 1] != 0x8b) {
    run.DecodeBroke = true;
    Break(run, run.Output, "gzip: bytes behind a member that are no gzip member");
    return kNoMember;
  }
  return at;
}

// The member's stream ended where the inflater stands: its trailer noted, the next member's byte.
uint64_t AfterStream(UnitRun& run, const inflate::Inflater& inflater) {
  const uint64_t trailer = (BitPosition(inflater.Reader) + 7) / 8;
  if (run.Compressed.size() - trailer < 8) {
    if (!StopAtLastBoundary(run)) BreakAtCut(run);
    return kNoMember;
  }
  const uint8_t* t = run.Compressed.data() + trailer;
  run.Ends.push_back({run.Output, GzipWord32(t), GzipWord32(t + 4)});
  if (run.Chain.StopsAtMemberEnd) {
    run.EndBit = (trailer + 8) * 8;
    return kNoMember;
  }
  return NextMember(run, trailer + 8);
}

// A whole member by ISA-L straight into the sink (its text known, nothing buffered before it);
// the next member's byte, or kNoMember.
uint64_t InflateMemberWithIsal(UnitRun& run, uint64_t data) {
  const uint64_t size = run.Compressed.size();
  inflate_state* state = run.B.Isal.get();
  isal_inflate_init(state);
  state->crc_flag = ISAL_GZIP_NO_HDR;
  const uint64_t available = size - data;
  state->next_in = const_cast<uint8_t*>(run.Compressed.data() + data);
  state->avail_in = static_cast<uint32_t>(std::min<uint64_t>(available, 1u << 30));
  uint64_t fed = state->avail_in;
  uint64_t memberBytes = 0;
  Output output;
  auto fail = [&](const char* format, const char* detail = "") {
    run.DecodeBroke = true;
    Break(run, run.Output, format, detail);
    return kNoMember;
  };
  while (state->block_state != ISAL_BLOCK_FINISH) {
    if (!NextRoom(run.Sink, output)) {
      run.Abandoned = true;
      return kNoMember;
    }
    state->next_out = output.Bytes;
    state->avail_out = static_cast<uint32_t>(std::min<size_t>(output.Length, 1u << 30));
    const uint32_t offered = state->avail_out;
    const int status = isal_inflate(state);
    const size_t got = offered - state->avail_out;
    memberBytes += got;
    uint64_t ignored = 0;
    Wrote(run.Sink, got, ignored);
    run.Output += got;
    run.Delivered = run.Finalized = run.Output;
    if (status < 0) return fail("gzip: corrupt data (%s)", IsalFailure(status));
    if (state->avail_in == 0 && fed < available) {
      const uint64_t more = std::min<uint64_t>(available - fed, 1u << 30);
      state->next_in = const_cast<uint8_t*>(run.Compressed.data() + data + fed);
      state->avail_in = static_cast<uint32_t>(more);
      fed += more;
      continue;
    }
    if (state->block_state != ISAL_BLOCK_FINISH && state->avail_in == 0 && got < offered)
      return fail("gzip: the file is cut short");
  }
  // The bits ISA-L holds but did not use: the final block's padding and what follows it.
  const uint64_t trailer =
      static_cast<uint64_t>(state->next_in - run.Compressed.data()) - static_cast<uint64_t>(state->read_in_length / 8);
  if (size - trailer < 8) return fail("gzip: the file is cut short");
  if (GzipWord32(run.Compressed.data() + trailer) != state->crc)
    return fail("gzip: corrupt data (%s)", "incorrect data check");
  if (GzipWord32(run.Compressed.data() + trailer + 4) != static_cast<uint32_t>(memberBytes))
    return fail("gzip: corrupt data (%s)", "incorrect length check");
  run.BytesOutput = run.Output;
  run.Produced = run.BytesFrom = run.HistoryFrom = 0;
  return NextMember(run, trailer + 8);
}

// Members from the header at `at` on, until the unit stops.
void DecodeMembers(UnitRun& run, uint64_t at) {
  while (at != kNoMember) {
    bool cut = false;
    const uint64_t data = SkipGzipHeader(run.Compressed, at, cut);
    if (data == 0) {
      run.DecodeBroke = true;
      Break(run, run.Output, cut ? "gzip: the file is cut short" : "gzip: corrupt member header");
      return;
    }
    // No chunk can start inside the member when the next unit after its header starts a member:
    // then ISA-L decodes it whole.
    const size_t next = FirstUnitFrom(run.Chain, at * 8 + 1);
    if (next == run.Chain.Starts.size() || run.Chain.Starts[next].Kind == GzipStartKind::Member) {
      if (!Flush(run)) return;
      at = InflateMemberWithIsal(run, data);
      continue;
    }
    inflate::Inflater& inflater = *run.B.Inflater;
    inflate::StartInflate(inflater, run.Compressed, data * 8);
    run.HistoryFrom = run.Produced;
    if (RunBytes(run, inflater) != RunEnd::MemberEnd) return;
    at = AfterStream(run, inflater);
  }
}

// A chunk from its guessed block on: markers while the window is unknown, bytes once the last
// 32 KiB hold none (or once the window came, when the markers filled the head).
void DecodeChunk(UnitRun& run, uint64_t bit) {
  inflate::Inflater& inflater = *run.B.Inflater;
  inflate::StartInflate(inflater, run.Compressed, bit);
  for (;;) {
    size_t produced = run.HeadLength;
    const inflate::Stop stop = Inflate(inflater, run.B.Head.get(), produced, kHeadSymbols, 0);
    run.Output = run.HeadLength = produced;
    run.BytesOutput = run.Output;
    switch (stop) {
      case inflate::Stop::BlockStart: {
        if (inflater.Phase == inflate::InflatePhase::StreamEnd) return DecodeMembers(run, AfterStream(run, inflater));
        const uint64_t at = BitPosition(inflater.Reader);
        if (StopsAt(run, at)) {
          run.EndBit = at;
          run.InMember = true;
          return;
        }
        NoteBoundary(run, at);
        continue;
      }
      case inflate::Stop::MarkersGone:
      case inflate::Stop::OutputFull: {
        // Bytes from here on, behind the last 32 KiB as their history.
        if (stop == inflate::Stop::OutputFull && (!MakeKnown(run) || run.Broke)) return;
        uint8_t* bytes = run.B.Bytes.get();
        const size_t from = run.HeadLength - kWindowBytes;
        if (run.Known) {
          std::memcpy(bytes, HeadBytes(run) + from, kWindowBytes);
        } else {
          for (size_t i = 0; i < kWindowBytes; ++i) bytes[i] = static_cast<uint8_t>(run.B.Head[from + i]);
        }
        run.Produced = run.BytesFrom = kWindowBytes;
        run.HistoryFrom = 0;
        if (RunBytes(run, inflater) != RunEnd::MemberEnd) return;
        return DecodeMembers(run, AfterStream(run, inflater));
      }
      case inflate::Stop::Failed:
        run.DecodeBroke = true;
        return Break(run, run.Output, "gzip: corrupt data (%s)", inflater.Failure);
      case inflate::Stop::Cut:
        if (StopAtLastBoundary(run)) return;
        return BreakAtCut(run);
    }
  }
}

}  // namespace

// Members from the unit's start on, until one ends at or past the next unit's start exactly
// where some unit starts (or at the file's end). Past its own end the unit goes on, so that a
// unit whose start was no member's covers what that unit would have. A unit that starts at a
// guessed block decodes with markers until its window is known; whole members go to ISA-L.
UnitEnd DecodeGzipUnit(std::span<const uint8_t> compressed, const UnitLayout& layout, size_t unit, DecodedSink sink) {
  GzipChain& chain = *static_cast<GzipChain*>(layout.FormatRecords.get());
  const GzipUnitStart start = chain.Starts[unit];
  const bool fromBlock = start.Kind == GzipStartKind::Block;
  UnitRun run{compressed,
              chain,
              static_cast<int64_t>(unit),
              unit + 1 < chain.Starts.size() ? chain.Starts[unit + 1].Bit : chain.StopBit,
              sink,
              ThreadBuffers(),
              fromBlock,
              !fromBlock};
  run.Continuing = fromBlock;
  run.BoundaryBit = run.StartBit = start.Bit;
  if (fromBlock) {
    DecodeChunk(run, start.Bit);
  } else {
    DecodeMembers(run, start.Bit / 8);
  }
  const bool inMember = run.InMember && !run.DecodeBroke && !run.Abandoned;
  if (run.RanOut) NoteRanOut(chain, run.Unit, run.Delivered);
  NoteEnded(chain, run.Unit, run.EndBit, run.DecodeBroke || run.Abandoned, inMember);
  if (run.RanOut) {  // the window and sums at its start, for the feeder that goes on from there
    if (MakeKnown(run)) {
      PublishWindow(chain, run.Unit, std::span<const uint8_t>(run.B.Window.get(), run.PriorWindowLength));
      PublishSegment(chain, run.Unit, 0, 0, false);
    }
  }
  // What the unit behind needs goes out before this unit's text, which may wait for the reader.
  if (inMember && !run.RanOut) PublishUnitWindow(run);
  if (!run.Abandoned && MakeKnown(run)) {
    Finalize(run, run.Output);
    if (inMember && !run.Broke && !run.RanOut)
      PublishSegment(chain, run.Unit, run.SegmentCrc, run.SegmentLength, !run.Continuing);
    if (run.Broke) MarkFailed(chain, run.Unit);
    Deliver(run, run.Output);
  }
  if (run.Abandoned) MarkFailed(chain, run.Unit);
  if (run.Abandoned) return {UnitDecoded{false, true, run.Delivered, {}}, run.EndBit / 8};
  UnitDecoded decoded{!run.Broke, false, run.Delivered, {}};
  std::memcpy(decoded.Reason, run.Reason, sizeof decoded.Reason);
  return {decoded, run.EndBit / 8};
}

}  // namespace wispmark
