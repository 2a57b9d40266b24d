#include "searcher/decode/compressed_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/grouped_decimal.h"

namespace wispmark {

namespace {

// Decoded text queued for units that wait for the reader behind those being decoded.
constexpr uint64_t kSlackBytes = 64 << 20;

// Chunks enough for a held block (DecodedSink::Hold), and for the decoder's last ask for room.
constexpr int32_t kMostHeldChunks = static_cast<int32_t>(kMostHeldBytes / kChunkBytes) + 1;

// One decoder's view of the unit it decodes: the chunk it fills and how far, or the chunks of
// the block it holds, taken from the pool before the slot has room for them.
struct SinkState {
  CompressedSource* Source;
  UnitSlot* Slot;
  int64_t Unit;      // the unit decoded: its chunks wait until the slot holds it
  int64_t Chunk;     // index of the chunk being filled (Written when it was begun)
  uint8_t* Bytes;    // its memory
  uint32_t Filled;   // bytes in it
  bool HasChunk;     // room for Chunk has been granted
  bool Holding;      // between Hold and Release: Room and Commit fill Held
  bool OutOfMemory;  // no chunk for a held block: the unit fails, "xz: out of memory" as before
  int32_t HeldCount;
  uint8_t* Held[kMostHeldChunks];
  uint32_t HeldLengths[kMostHeldChunks];
};

// Room for what the unit decodes to, as far as its headers tell, within the bounds.
int32_t RoomFor(const CompressedUnit& unit) {
  const uint64_t expected = unit.ExpectedBytes != 0 ? unit.ExpectedBytes : (unit.End - unit.Start) * 4;
  return static_cast<int32_t>(
      std::clamp<uint64_t>(expected / kChunkBytes + 1, kFewestChunksPerUnit, kMostChunksPerUnit));
}

void Publish(SinkState& state) {
  UnitSlot& slot = *state.Slot;
  std::lock_guard<std::mutex> hold(slot.Lock);
  slot.Lengths[state.Chunk % kMostChunksPerUnit] = state.Filled;
  slot.Written = state.Chunk + 1;
  slot.Changed.notify_all();
}

// Waits, under the slot's lock, until the slot holds the unit and has room for its next chunk;
// false when the unit is abandoned or the source closes.
bool AwaitRoom(SinkState& state, std::unique_lock<std::mutex>& hold) {
  const CompressedSource& source = *state.Source;
  UnitSlot& slot = *state.Slot;
  slot.Changed.wait(hold, [&] {
    return source.Stopping.load(std::memory_order_relaxed) ||
           (slot.Unit == state.Unit && (slot.Abandoned || slot.Written - slot.Consumed < slot.Room));
  });
  return !slot.Abandoned && !source.Stopping.load(std::memory_order_relaxed);
}

// Waits for room for the next chunk of the unit and takes one from the pool; false when the
// unit is abandoned or the source closes.
bool BeginChunk(SinkState& state) {
  CompressedSource& source = *state.Source;
  UnitSlot& slot = *state.Slot;
  std::unique_lock<std::mutex> hold(slot.Lock);
  if (!AwaitRoom(state, hold)) return false;
  state.Chunk = slot.Written;
  hold.unlock();
  state.Bytes = TakeChunk(source.Chunks, kChunkBytes);
  hold.lock();
  slot.Chunks[state.Chunk % kMostChunksPerUnit] = state.Bytes;
  state.Filled = 0;
  state.HasChunk = true;
  return true;
}

uint8_t* RoomForDecoded(void* context, size_t* length) {
  SinkState& state = *static_cast<SinkState*>(context);
  if (state.Holding) {
    if (state.HeldCount == 0 || state.HeldLengths[state.HeldCount - 1] == kChunkBytes) {
      // Never full: a held block fills at most kMostHeldChunks - 1 chunks.
      if (state.HeldCount == kMostHeldChunks) return nullptr;
      uint8_t* chunk = TryTakeChunk(state.Source->Chunks, kChunkBytes);
      if (chunk == nullptr) {
        state.OutOfMemory = true;
        return nullptr;
      }
      state.Held[state.HeldCount] = chunk;
      state.HeldLengths[state.HeldCount++] = 0;
    }
    const uint32_t filled = state.HeldLengths[state.HeldCount - 1];
    *length = kChunkBytes - filled;
    return state.Held[state.HeldCount - 1] + filled;
  }
  if (!state.HasChunk && !BeginChunk(state)) return nullptr;
  *length = kChunkBytes - state.Filled;
  return state.Bytes + state.Filled;
}

void CommitDecoded(void* context, size_t length) {
  SinkState& state = *static_cast<SinkState*>(context);
  if (state.Holding) {
    state.HeldLengths[state.HeldCount - 1] += static_cast<uint32_t>(length);
    return;
  }
  state.Filled += static_cast<uint32_t>(length);
  if (state.Filled == kChunkBytes) {
    Publish(state);
    state.HasChunk = false;
  }
}

bool TakeDecoded(void* context, const uint8_t* bytes, size_t length) {
  SinkState& state = *static_cast<SinkState*>(context);
  while (length > 0) {
    if (!state.HasChunk && !BeginChunk(state)) return false;
    const auto take = static_cast<uint32_t>(std::min<uint64_t>(length, kChunkBytes - state.Filled));
    std::memcpy(state.Bytes + state.Filled, bytes, take);
    bytes += take;
    length -= take;
    CommitDecoded(&state, take);
  }
  return true;
}

// The chunk begun before the hold is handed on as it stands, so that the held bytes follow it.
void HoldDecoded(void* context) {
  SinkState& state = *static_cast<SinkState*>(context);
  if (state.HasChunk && state.Filled > 0) {
    Publish(state);
  } else if (state.HasChunk) {
    GiveBack(state.Source->Chunks, state.Bytes);
  }
  state.HasChunk = false;
  state.Holding = true;
  state.HeldCount = 0;
}

// The held chunks join the slot's queue, each as room frees (keep), or go back to the pool.
bool ReleaseDecoded(void* context, bool keep) {
  SinkState& state = *static_cast<SinkState*>(context);
  UnitSlot& slot = *state.Slot;
  bool open = true;
  for (int32_t c = 0; c < state.HeldCount; ++c) {
    if (keep && open && state.HeldLengths[c] > 0) {
      std::unique_lock<std::mutex> hold(slot.Lock);
      open = AwaitRoom(state, hold);
      if (open) {
        slot.Chunks[slot.Written % kMostChunksPerUnit] = state.Held[c];
        slot.Lengths[slot.Written % kMostChunksPerUnit] = state.HeldLengths[c];
        ++slot.Written;
        slot.Changed.notify_all();
        continue;
      }
    }
    GiveBack(state.Source->Chunks, state.Held[c]);
  }
  state.Holding = false;
  state.HeldCount = 0;
  return open;
}

// The next unit a decoder takes, waiting while a share's reader has not let it go that far;
// -1 when none is left.
int64_t TakeNextUnit(CompressedSource& source) {
  std::unique_lock<std::mutex> hold(source.NextLock);
  source.NextChanged.wait(hold, [&] {
    return source.NextUnit < source.DecodeEnd || source.NextUnit >= source.EndUnit ||
           source.Stopping.load(std::memory_order_relaxed);
  });
  if (source.NextUnit >= source.EndUnit || source.Stopping.load(std::memory_order_relaxed)) return -1;
  return source.NextUnit++;
}

void DecodeUnits(CompressedSource& source) {
  for (;;) {
    const int64_t unit = TakeNextUnit(source);
    if (unit < 0) {
      // No unit left: wait for the source to close, so that no decoder has ended unjoined when a
      // stop ends the process without closing it (StopDecoders notifies every slot).
      UnitSlot& any = source.Slots[0];
      std::unique_lock<std::mutex> hold(any.Lock);
      any.Changed.wait(hold, [&] { return source.Stopping.load(std::memory_order_relaxed); });
      return;
    }
    // The unit is decoded before its slot is free (the reader still reads the unit Window places
    // before it): a decoder that holds its blocks until their checks pass is never idle behind
    // the reader. Its first chunk waits for the slot.
    UnitSlot& slot = source.Slots[unit % source.Window];
    SinkState state{&source, &slot, unit, 0, nullptr, 0, false, false, false, 0, {}, {}};
    UnitEnd end = source.Format->DecodeUnit(
        source.Compressed, source.Layout, static_cast<size_t>(unit),
        DecodedSink{UnitSink{&state, TakeDecoded}, RoomForDecoded, CommitDecoded, HoldDecoded, ReleaseDecoded});
    if (state.Holding) static_cast<void>(ReleaseDecoded(&state, false));
    if (state.OutOfMemory) {
      end.Decoded = UnitDecoded{false, false, end.Decoded.DecodedBytes, {}};
      std::snprintf(end.Decoded.Reason, sizeof end.Decoded.Reason, "%.*s: out of memory",
                    static_cast<int>(source.Format->Name.size()), source.Format->Name.data());
    }
    if (state.HasChunk && state.Filled > 0 && !end.Decoded.Abandoned) {
      Publish(state);
    } else if (state.HasChunk) {
      GiveBack(source.Chunks, state.Bytes);
    }
    std::unique_lock<std::mutex> hold(slot.Lock);
    slot.Changed.wait(hold, [&] { return slot.Unit == unit || source.Stopping.load(std::memory_order_relaxed); });
    if (slot.Unit != unit) return;
    slot.Outcome = end;
    slot.Done = true;
    slot.Changed.notify_all();
  }
}

// The reader is done with `unit`: its slot takes the unit Window places on. Chunks it did not
// read (a dropped unit's) go back to the pool.
void FreeSlot(CompressedSource& source, int64_t unit) {
  UnitSlot& slot = source.Slots[unit % source.Window];
  std::lock_guard<std::mutex> hold(slot.Lock);
  for (int64_t c = slot.Consumed; c < slot.Written; ++c) GiveBack(source.Chunks, slot.Chunks[c % kMostChunksPerUnit]);
  slot.Unit = unit + source.Window;
  if (slot.Unit < source.EndUnit) slot.Room = RoomFor(source.Layout.Units[static_cast<size_t>(slot.Unit)]);
  slot.Written = 0;
  slot.Consumed = 0;
  slot.Done = false;
  slot.Abandoned = false;
  slot.Changed.notify_all();
}

// A unit that the one before covered (its start was a guess): its decoder stops, its bytes are dropped.
void DropUnit(CompressedSource& source, int64_t unit) {
  UnitSlot& slot = source.Slots[unit % source.Window];
  {
    std::unique_lock<std::mutex> hold(slot.Lock);
    slot.Changed.wait(hold, [&] { return slot.Unit == unit; });
    slot.Abandoned = true;
    slot.Changed.notify_all();
    slot.Changed.wait(hold, [&] { return slot.Done; });
  }
  FreeSlot(source, unit);
}

// Decoders still at work (behind a break) stop at their next chunk; all of them are joined.
void StopDecoders(CompressedSource& source) {
  source.Stopping.store(true, std::memory_order_relaxed);
  if (source.Layout.StopUnits != nullptr) source.Layout.StopUnits(source.Layout);
  {
    std::lock_guard<std::mutex> hold(source.NextLock);
    source.NextChanged.notify_all();
  }
  for (int32_t s = 0; s < source.Window && source.Slots; ++s) {
    std::lock_guard<std::mutex> hold(source.Slots[s].Lock);
    source.Slots[s].Changed.notify_all();
  }
  for (std::thread& decoder : source.Decoders) decoder.join();
  source.Decoders.clear();
}

SourceRead ReadDecodedText(void* context, uint8_t* destination, uint64_t length, uint64_t /*offset*/) {
  return ReadDecoded(*static_cast<CompressedSource*>(context), destination, length);
}

// Every decoded byte handed on was made from the file's own bytes: none of the mapping's pages
// was lost, and the file kept its length. Else the text ends here.
bool StillIntact(CompressedSource& source) {
  if (MappingIntact(source.Mapped)) return true;
  source.Ended = true;
  source.Break = TextEnd::Shrank;
  return false;
}

void NoteFailure(CompressedSource& source, const char* reason) {
  std::snprintf(source.FailureReason, sizeof source.FailureReason, "%s", reason);
  source.FailureByte = source.Delivered;
  common::GroupedDecimalBuffer digits;
  std::snprintf(source.FailureText, sizeof source.FailureText, "%s at decoded byte %s", reason,
                common::GroupedDecimal(source.Delivered, digits));
  source.Break = TextEnd::Failed;
}

// What a read that delivered `bytes` says: the break, once the text broke; else its end, or more.
SourceRead ReadOutcome(const CompressedSource& source, uint64_t bytes, uint64_t length) {
  if (source.Break == TextEnd::Failed) return {bytes, TextEnd::Failed, 0, source.FailureText};
  if (source.Break == TextEnd::Shrank) return {bytes, TextEnd::Shrank, 0, nullptr};
  return {bytes, bytes < length ? TextEnd::Ended : TextEnd::More, 0, nullptr};
}

}  // namespace

uint64_t UnitGroupBytes(uint64_t compressedBytes, int threads) {
  return std::clamp<uint64_t>(compressedBytes / (4 * static_cast<uint64_t>(std::max(1, threads))), 1, kUnitGroupBytes);
}

namespace {

// Starts the decoders of units [first, end) of the source's layout, of which they take those
// below decodeEnd until the reader raises it.
bool StartUnits(CompressedSource& source, int threads, int64_t first, int64_t end, int64_t decodeEnd) {
  const auto units = static_cast<int32_t>(std::min<int64_t>(end - first, INT32_MAX));
  // As many decoders as the team, also for units that wait for the one before them (a gzip
  // member's chunks, for their windows): their waits are short, and more decoders than cores took
  // the cores from the team's reader (searches of one member 12 % slower at load 25).
  const int32_t decoders = std::max(1, std::min(threads, units));
  // Slots beyond the decoders' own let a decoder done with its unit start the next ones before
  // the reader has finished the unit in front, which smooths a busy machine's scheduling: as
  // many as kSlackBytes of the first unit's room hold, at least one, at most one per decoder.
  const int32_t slack = static_cast<int32_t>(std::clamp<uint64_t>(
      kSlackBytes / (static_cast<uint64_t>(
                         RoomFor(units == 0 ? CompressedUnit{} : source.Layout.Units[static_cast<size_t>(first)])) *
                     kChunkBytes),
      1, static_cast<uint64_t>(decoders)));
  source.Window = std::max(1, std::min(decoders + slack, units));
  source.Slots.reset(new UnitSlot[static_cast<size_t>(source.Window)]);
  for (int32_t s = 0; s < source.Window; ++s) {
    UnitSlot& slot = source.Slots[(first + s) % source.Window];
    slot.Unit = first + s;
    slot.Written = slot.Consumed = 0;
    slot.Room = first + s < end ? RoomFor(source.Layout.Units[static_cast<size_t>(first + s)]) : kFewestChunksPerUnit;
    slot.Done = slot.Abandoned = false;
    slot.Outcome = UnitEnd{};
  }
  source.FirstUnit = first;
  source.EndUnit = end;
  source.NextUnit = first;
  source.DecodeEnd = decodeEnd;
  source.RaisedTo = decodeEnd;
  source.Stopping.store(false, std::memory_order_relaxed);
  source.ReadingUnit = first;
  source.ChunkOffset = 0;
  source.Delivered = 0;
  source.Ended = false;
  source.Break = TextEnd::More;
  source.FailureText[0] = '\0';
  source.FailureReason[0] = '\0';
  source.FailureByte = 0;
  // As many decoders as the system will start, one at least; the units wait for whoever is free.
  for (int32_t d = 0; d < (units > 0 ? decoders : 0); ++d) {
    try {
      source.Decoders.emplace_back(DecodeUnits, std::ref(source));
    } catch (const std::system_error& refused) {
      errno = refused.code().value();
      break;
    }
  }
  return units == 0 || !source.Decoders.empty();
}

}  // namespace

bool StartCompressedSource(CompressedSource& source, const CompressedFormat& format,
                           std::span<const uint8_t> compressed, int threads, uint64_t groupBytes) {
  threads = std::max(1, threads);
  source.Format = &format;
  source.Compressed = compressed;
  source.Layout = format.FindUnits(compressed, threads, groupBytes);
  const auto units = static_cast<int64_t>(source.Layout.Units.size());
  return StartUnits(source, threads, 0, units, units);
}

bool OpenCompressedSource(CompressedSource& source, const CompressedFormat& format, int file, uint64_t size,
                          int threads) {
  if (!MapGuarded(source.Mapped, file, size)) return false;
  return StartCompressedSource(source, format, source.Mapped.Bytes, threads, UnitGroupBytes(size, threads));
}

namespace {

// Lets the decoders go on to `unit` and the one behind it (a share's reader, past its own units).
void RaiseDecodeEnd(CompressedSource& source, int64_t unit) {
  std::lock_guard<std::mutex> hold(source.NextLock);
  if (source.DecodeEnd > unit + 1) return;
  source.DecodeEnd = std::min(source.EndUnit, unit + 2);
  source.NextChanged.notify_all();
}

// The next decoded bytes, up to `length`; fewer only at the end of the text or its break, or
// where the units below `limitUnit` end.
uint64_t ReadUnits(CompressedSource& source, uint8_t* destination, uint64_t length, int64_t limitUnit) {
  const int64_t units = source.EndUnit;
  uint64_t got = 0;
  while (got < length && !source.Ended) {
    if (source.ReadingUnit >= limitUnit && limitUnit < units) break;
    if (source.ReadingUnit >= units) {
      source.Ended = true;
      if (!source.Layout.Good) {
        if (!StillIntact(source)) return got;
        NoteFailure(source, source.Layout.Reason);
        return got;
      }
      break;
    }
    if (source.ReadingUnit + 1 >= source.RaisedTo) {
      RaiseDecodeEnd(source, source.ReadingUnit);
      source.RaisedTo = source.ReadingUnit + 2;
    }
    UnitSlot& slot = source.Slots[source.ReadingUnit % source.Window];
    std::unique_lock<std::mutex> hold(slot.Lock);
    slot.Changed.wait(hold,
                      [&] { return slot.Unit == source.ReadingUnit && (slot.Written > slot.Consumed || slot.Done); });
    if (slot.Written > slot.Consumed) {
      // Checked once per chunk, after it was published: a page lost before the decoder read it
      // shows by now.
      if (source.ChunkOffset == 0 && !StillIntact(source)) return got;
      const int64_t chunk = slot.Consumed % kMostChunksPerUnit;
      const uint32_t chunkLength = slot.Lengths[chunk];
      uint8_t* const chunkBytes = slot.Chunks[chunk];
      hold.unlock();
      const uint8_t* bytes = chunkBytes + source.ChunkOffset;
      const uint64_t take = std::min<uint64_t>(chunkLength - source.ChunkOffset, length - got);
      std::memcpy(destination + got, bytes, take);
      got += take;
      source.Delivered += take;
      source.ChunkOffset += static_cast<uint32_t>(take);
      if (source.ChunkOffset == chunkLength) {
        GiveBack(source.Chunks, chunkBytes);
        hold.lock();
        // Only a full queue has a decoder waiting for room; a wake at every chunk would also stir
        // the decoder that waits, a unit ahead, for the slot.
        if (slot.Written - slot.Consumed == slot.Room) slot.Changed.notify_all();
        ++slot.Consumed;
        source.ChunkOffset = 0;
      }
      continue;
    }
    const UnitEnd end = slot.Outcome;
    hold.unlock();
    FreeSlot(source, source.ReadingUnit);
    ++source.ReadingUnit;
    if (!end.Decoded.Good) {
      if (!StillIntact(source)) return got;
      source.Ended = true;
      NoteFailure(source, end.Decoded.Reason);
      return got;
    }
    while (source.ReadingUnit < units && source.Layout.Units[source.ReadingUnit].Start < end.EndByte) {
      RaiseDecodeEnd(source, source.ReadingUnit);
      DropUnit(source, source.ReadingUnit++);
    }
  }
  return got;
}

}  // namespace

SourceRead ReadDecoded(CompressedSource& source, uint8_t* destination, uint64_t length) {
  const uint64_t got = source.Ended ? 0 : ReadUnits(source, destination, length, source.EndUnit);
  // At the text's end, or its break, no decoder has anything left to give.
  if (source.Ended && !source.Decoders.empty()) StopDecoders(source);
  return ReadOutcome(source, got, length);
}

TextSource CompressedTextSource(CompressedSource& source) {
  return TextSource{SourceOrder::InOrder, kUnknownSize, &source, ReadDecodedText};
}

bool StartCompressedShare(DecodedShare& share, CompressedSource& source, const CompressedFormat& format,
                          std::span<const uint8_t> compressed, int threads, const CompressedShare& request) {
  source.Format = &format;
  source.Compressed = compressed;
  source.Layout = format.FindUnits(compressed, std::max(1, request.LayoutThreads), request.GroupBytes);
  const std::vector<CompressedUnit>& units = source.Layout.Units;
  // A share begins only at a unit that is decoded on its own: a gzip member's chunks stay in the
  // share where the member begins.
  const auto startsBefore = [&](uint64_t at) {
    auto unit =
        std::partition_point(units.begin(), units.end(), [&](const CompressedUnit& unit) { return unit.Start < at; });
    while (unit != units.end() && unit->FollowsTheOneBefore) ++unit;
    return static_cast<int64_t>(unit - units.begin());
  };
  const int64_t first = request.First ? 0 : startsBefore(request.Begin);
  const int64_t ownEnd = std::max(first, startsBefore(request.End));
  const auto end = static_cast<int64_t>(units.size());
  if (first > 0 && first < end && source.Layout.BeginAt != nullptr) source.Layout.BeginAt(source.Layout, first);
  share.Source = &source;
  share.OwnEndUnit = ownEnd;
  share.LookaheadBytes = std::max(request.LookaheadBytes, 0);
  share.At = request.First ? DecodedShare::Phase::Own : DecodedShare::Phase::Head;
  share.LookaheadLeft = share.LookaheadBytes;
  share.OwnBytes.store(0, std::memory_order_relaxed);
  // Its own units and the next share's first, which its last line most often runs into.
  return StartUnits(source, std::max(1, threads), first, end, std::min(end, ownEnd + 1));
}

bool OpenCompressedShare(DecodedShare& share, CompressedSource& source, const CompressedFormat& format, int file,
                         uint64_t size, int threads, const CompressedShare& request) {
  if (!MapGuarded(source.Mapped, file, size)) return false;
  return StartCompressedShare(share, source, format, source.Mapped.Bytes, threads, request);
}

namespace {

// The share's reads, phase by phase. Head: its first bytes up to the first line feed belong to the
// share before (HeadPastOwn: that line feed lies past its own units, which then hold no line of
// its own). Own: its units' text. Tail: on to the first line feed. Lookahead: the bytes behind it.
uint64_t ReadShareBytes(DecodedShare& share, uint8_t* destination, uint64_t length) {
  using Phase = DecodedShare::Phase;
  CompressedSource& source = *share.Source;
  uint64_t delivered = 0;
  while (delivered < length && share.At != Phase::Done && !source.Ended) {
    uint8_t* const room = destination + delivered;
    const uint64_t ask = length - delivered;
    const bool own = share.At == Phase::Head || share.At == Phase::Own;
    const uint64_t got = ReadUnits(source, room, ask, own ? share.OwnEndUnit : source.EndUnit);
    if (own) share.OwnBytes.fetch_add(got, std::memory_order_relaxed);
    const auto* lineFeed = static_cast<const uint8_t*>(
        share.At == Phase::Own || share.At == Phase::Lookahead ? nullptr : std::memchr(room, '\n', got));
    switch (share.At) {
      case Phase::Head:
      case Phase::HeadPastOwn:
        if (lineFeed != nullptr) {
          const uint64_t rest = got - static_cast<uint64_t>(lineFeed + 1 - room);
          if (share.At == Phase::HeadPastOwn) {
            share.At = Phase::Done;
            break;
          }
          std::memmove(room, lineFeed + 1, rest);
          delivered += rest;
          share.At = Phase::Own;
        } else if (got < ask && !source.Ended) {
          share.At = Phase::HeadPastOwn;
        }
        break;
      case Phase::Own:
        delivered += got;
        if (got < ask && !source.Ended) share.At = Phase::Tail;
        break;
      case Phase::Tail:
        if (lineFeed == nullptr) {
          delivered += got;
          break;
        }
        {
          const auto through = static_cast<uint64_t>(lineFeed + 1 - room);
          const uint64_t behind = std::min<uint64_t>(got - through, static_cast<uint64_t>(share.LookaheadLeft));
          delivered += through + behind;
          share.LookaheadLeft -= static_cast<int32_t>(behind);
          // Short of its look-ahead only where the text ended or broke: the loop ends there.
          share.At = share.LookaheadLeft == 0 ? Phase::Done : Phase::Lookahead;
        }
        break;
      case Phase::Lookahead: {
        const uint64_t behind = std::min<uint64_t>(got, static_cast<uint64_t>(share.LookaheadLeft));
        delivered += behind;
        share.LookaheadLeft -= static_cast<int32_t>(behind);
        if (share.LookaheadLeft == 0) share.At = Phase::Done;
        break;
      }
      case Phase::Done:
        break;
    }
  }
  return delivered;
}

SourceRead ReadShareText(void* context, uint8_t* destination, uint64_t length, uint64_t /*offset*/) {
  return ReadDecodedShare(*static_cast<DecodedShare*>(context), destination, length);
}

}  // namespace

SourceRead ReadDecodedShare(DecodedShare& share, uint8_t* destination, uint64_t length) {
  CompressedSource& source = *share.Source;
  const uint64_t got = ReadShareBytes(share, destination, length);
  // The share's last line is read: the decoders past it have nothing more to give, and a break
  // behind it is the next share's to tell.
  const bool complete = share.At == DecodedShare::Phase::Done;
  if ((complete || source.Ended) && !source.Decoders.empty()) StopDecoders(source);
  if (complete) return {got, TextEnd::Ended, 0, nullptr};
  if (source.Break != TextEnd::More) return ReadOutcome(source, got, length);
  return {got, source.Ended ? TextEnd::Ended : TextEnd::More, 0, nullptr};
}

TextSource DecodedShareSource(DecodedShare& share) {
  return TextSource{SourceOrder::InOrder, kUnknownSize, &share, ReadShareText};
}

void CloseCompressedSource(CompressedSource& source) {
  StopDecoders(source);
  FreeChunkPool(source.Chunks);
  UnmapGuarded(source.Mapped);
}

}  // namespace wispmark
