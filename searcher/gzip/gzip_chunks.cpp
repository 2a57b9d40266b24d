#include "searcher/gzip/gzip_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "searcher/decode/compressed_formats.h"
#include "searcher/inflate/inflate_markers.h"

namespace wispmark {

size_t FirstUnitFrom(const GzipChain& chain, uint64_t bit) {
  return static_cast<size_t>(
      std::lower_bound(chain.Starts.begin(), chain.Starts.end(), bit,
                       [](const GzipUnitStart& start, uint64_t value) { return start.Bit < value; }) -
      chain.Starts.begin());
}

int64_t UnitStartingAt(const GzipChain& chain, uint64_t bit, GzipStartKind kind) {
  const size_t found = FirstUnitFrom(chain, bit);
  if (found == chain.Starts.size() || chain.Starts[found].Bit != bit || chain.Starts[found].Kind != kind) return -1;
  return static_cast<int64_t>(found);
}

namespace {

void Signal(GzipChain& chain, int64_t unit) { chain.Signals[static_cast<size_t>(unit)].notify_all(); }

// From a True unit that has ended on: the units it passed are False, the one at its end True.
// Under the lock.
void Propagate(GzipChain& chain, int64_t unit) {
  for (;;) {
    const ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
    if (link.Fate != ChunkFate::True || !link.Ended || link.Failed) return;
    // A unit always ends past its start; one that did not (no end found, or a stream's batch
    // that ends where it starts) has no successor.
    const bool pastStart = link.EndBit > chain.Starts[static_cast<size_t>(unit)].Bit;
    const size_t next = pastStart ? FirstUnitFrom(chain, link.EndBit) : static_cast<size_t>(unit) + 1;
    for (size_t passed = static_cast<size_t>(unit) + 1; passed < next; ++passed)
      if (chain.Links[passed].Fate == ChunkFate::Unknown) {
        chain.Links[passed].Fate = ChunkFate::False;
        Signal(chain, static_cast<int64_t>(passed));
      }
    if (!pastStart || next == chain.Starts.size() || chain.Starts[next].Bit != link.EndBit) {
      // The True units end here (a file's end, a batch's end, a member's end in a stream's batch).
      for (size_t behind = next; behind < chain.Starts.size(); ++behind)
        if (chain.Links[behind].Fate == ChunkFate::Unknown) {
          chain.Links[behind].Fate = ChunkFate::False;
          Signal(chain, static_cast<int64_t>(behind));
        }
      return;
    }
    chain.Links[next].Fate = ChunkFate::True;
    chain.Links[next].Before = unit;
    Signal(chain, static_cast<int64_t>(next));
    unit = static_cast<int64_t>(next);
  }
}

}  // namespace

namespace {

// The True unit that starts where `unit` ended, or -1. Under the lock.
int64_t SuccessorOf(const GzipChain& chain, int64_t unit) {
  const ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  if (!link.Ended || link.Failed) return -1;
  const size_t next = FirstUnitFrom(chain, link.EndBit);
  if (next == chain.Starts.size() || chain.Links[next].Fate != ChunkFate::True || chain.Links[next].Before != unit)
    return -1;
  return static_cast<int64_t>(next);
}

// The window behind a tail: the window before it (`joined`) with the tail's symbols resolved onto
// it, its last 32 KiB into `window`; false when a marker reaches before that window.
bool WindowBehind(std::vector<uint8_t> joined, std::span<const uint16_t> tail, std::unique_ptr<uint8_t[]>& window,
                  size_t& length) {
  const size_t windowLength = joined.size();
  joined.resize(windowLength + tail.size());
  const bool resolved = inflate::ResolveMarkers(tail, joined.data(), static_cast<uint32_t>(windowLength),
                                                joined.data() + windowLength) == tail.size();
  window = std::make_unique<uint8_t[]>(inflate::kWindowBytes);
  length = std::min<size_t>(joined.size(), inflate::kWindowBytes);
  if (length > 0) std::memcpy(window.get(), joined.data() + joined.size() - length, length);
  return resolved;
}

// A window is freed once its successor has copied it and has a window of its own.
void FreeWindowIfDone(GzipChain& chain, int64_t unit) {
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  const int64_t next = SuccessorOf(chain, unit);
  if (link.WindowTaken && next >= 0 && chain.Links[static_cast<size_t>(next)].WindowReady) link.Window.reset();
}

// From `unit` on along the True units: every successor whose tail waits for the window before it
// gets its window, the last 32 KiB of that window and its tail resolved. Called under the lock,
// which it lets go while it resolves (a successor being resolved is claimed, so that no two
// threads resolve it; the claimant goes on along the chain behind it).
// The walk passes over a link that has no window, and goes on to the chain's known end: one end
// can make a run of units True at once, and a window and tail that both waited further down (a
// member's window, the chunk's tail behind it, past a unit that ended where that member begins and
// so never has a window) meet only then. A walk that stopped at the first gap left that chunk's
// successor waiting for its window for ever.
void ResolveWindowsFrom(GzipChain& chain, int64_t unit, std::unique_lock<std::mutex>& hold) {
  while (unit >= 0) {
    const int64_t next = SuccessorOf(chain, unit);
    if (next < 0) return;
    if (!chain.Links[static_cast<size_t>(next)].WindowReady) {
      ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
      ChunkLink& successor = chain.Links[static_cast<size_t>(next)];
      if (!link.WindowReady || !successor.Tail || successor.Resolving) {
        // Whoever publishes the missing window or tail, or finishes the claim, resolves this link.
        unit = next;
        continue;
      }
      successor.Resolving = true;
      std::vector<uint8_t> joined(link.Window.get(), link.Window.get() + link.WindowLength);
      const std::unique_ptr<uint16_t[]> tail = std::move(successor.Tail);
      const uint32_t tailLength = successor.TailLength;
      hold.unlock();
      std::unique_ptr<uint8_t[]> window;
      size_t length = 0;
      const bool resolved = WindowBehind(std::move(joined), std::span(tail.get(), tailLength), window, length);
      hold.lock();
      ChunkLink& resolvedLink = chain.Links[static_cast<size_t>(next)];
      resolvedLink.Resolving = false;
      if (!resolved) {
        resolvedLink.Failed = true;  // its own decoder finds the fault too, and reports it
        Signal(chain, next);
        return;
      }
      resolvedLink.Window = std::move(window);
      resolvedLink.WindowLength = static_cast<uint32_t>(length);
      resolvedLink.WindowReady = true;
      Signal(chain, next);
    }
    FreeWindowIfDone(chain, unit);
    unit = next;
  }
}

// Waits until the chain's seed is known: false when it was cancelled or the source stops. Under
// the lock.
bool AwaitSeed(GzipChain& chain, std::unique_lock<std::mutex>& hold) {
  chain.SeedChanged.wait(hold, [&] { return chain.Stopping || chain.SeedKnown || chain.Cancelled; });
  return chain.SeedKnown && !chain.Stopping;
}

// Unit 0 of a seeded batch left a tail: its window follows from the seed's at once (nothing else
// could resolve it, no unit being before it). Under the lock, which it lets go while it resolves.
void ResolveFromSeed(GzipChain& chain, std::unique_lock<std::mutex>& hold) {
  ChunkLink& first = chain.Links[0];
  if (!chain.SeedKnown || first.WindowReady || !first.Tail || first.Resolving) return;
  first.Resolving = true;
  const std::unique_ptr<uint16_t[]> tail = std::move(first.Tail);
  const uint32_t tailLength = first.TailLength;
  hold.unlock();
  std::unique_ptr<uint8_t[]> window;
  size_t length = 0;
  const bool resolved = WindowBehind(chain.SeedWindow, std::span(tail.get(), tailLength), window, length);
  hold.lock();
  first.Resolving = false;
  if (!resolved) {
    first.Failed = true;
    Signal(chain, 0);
    return;
  }
  first.Window = std::move(window);
  first.WindowLength = static_cast<uint32_t>(length);
  first.WindowReady = true;
  Signal(chain, 0);
  ResolveWindowsFrom(chain, 0, hold);
}

}  // namespace

void NoteEnded(GzipChain& chain, int64_t unit, uint64_t endBit, bool failed, bool insideMember) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  link.Ended = true;
  link.EndBit = endBit;
  link.InsideMember = insideMember;
  link.Failed = failed;
  // A unit before this one may be True already, this one waiting for it to be found.
  Propagate(chain, unit);
  Signal(chain, unit);
  if (link.Fate == ChunkFate::True) ResolveWindowsFrom(chain, link.Before >= 0 ? link.Before : unit, hold);
}

void NoteRanOut(GzipChain& chain, int64_t unit, uint64_t handedOn) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  chain.Links[static_cast<size_t>(unit)].RanOut = true;
  chain.Links[static_cast<size_t>(unit)].HandedOn = handedOn;
}

void MarkFailed(GzipChain& chain, int64_t unit) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  chain.Links[static_cast<size_t>(unit)].Failed = true;
  Signal(chain, unit);
}

ChunkFate WaitForFate(GzipChain& chain, int64_t unit, int64_t& before) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  chain.Signals[static_cast<size_t>(unit)].wait(hold,
                                                [&] { return chain.Stopping || link.Fate != ChunkFate::Unknown; });
  before = link.Before;
  return chain.Stopping ? ChunkFate::Unknown : link.Fate;
}

void PublishWindow(GzipChain& chain, int64_t unit, std::span<const uint8_t> lastBytes) {
  auto window = std::make_unique<uint8_t[]>(inflate::kWindowBytes);
  const size_t length = std::min<size_t>(lastBytes.size(), inflate::kWindowBytes);
  std::memcpy(window.get(), lastBytes.data() + lastBytes.size() - length, length);
  std::unique_lock<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  link.Window = std::move(window);
  link.WindowLength = static_cast<uint32_t>(length);
  link.WindowReady = true;
  if (link.Before >= 0) FreeWindowIfDone(chain, link.Before);
  Signal(chain, unit);
  ResolveWindowsFrom(chain, unit, hold);
}

void PublishTail(GzipChain& chain, int64_t unit, std::span<const uint16_t> lastSymbols) {
  const size_t length = std::min<size_t>(lastSymbols.size(), inflate::kWindowBytes);
  auto tail = std::make_unique<uint16_t[]>(length);
  std::memcpy(tail.get(), lastSymbols.data() + lastSymbols.size() - length, length * sizeof(uint16_t));
  std::unique_lock<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  link.Tail = std::move(tail);
  link.TailLength = static_cast<uint32_t>(length);
  if (link.Fate == ChunkFate::True && link.Before >= 0) ResolveWindowsFrom(chain, link.Before, hold);
  if (unit == 0 && chain.Seeded) ResolveFromSeed(chain, hold);
}

void PublishSegment(GzipChain& chain, int64_t unit, uint32_t crc, uint64_t length, bool memberBeganHere) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  link.SegmentCrc = crc;
  link.SegmentLength = length;
  link.MemberBeganHere = memberBeganHere;
  link.SegmentReady = true;
  Signal(chain, unit);
}

int64_t TakeWindow(GzipChain& chain, int64_t unit, uint8_t* window) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  if (unit < 0) {  // the seed: constant once known
    if (!AwaitSeed(chain, hold)) return -1;
    hold.unlock();
    if (!chain.SeedWindow.empty()) std::memcpy(window, chain.SeedWindow.data(), chain.SeedWindow.size());
    return static_cast<int64_t>(chain.SeedWindow.size());
  }
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  chain.Signals[static_cast<size_t>(unit)].wait(hold,
                                                [&] { return chain.Stopping || link.WindowReady || link.Failed; });
  if (chain.Stopping || !link.WindowReady) return -1;
  std::memcpy(window, link.Window.get(), link.WindowLength);
  link.WindowTaken = true;
  FreeWindowIfDone(chain, unit);
  return link.WindowLength;
}

namespace {

// The member's parts from `at`'s own back to the unit it began in (or to the seed), combined.
bool CombineParts(GzipChain& chain, int64_t at, uint32_t& crc, uint64_t& length) {
  struct Segment {
    uint32_t Crc;
    uint64_t Length;
  };
  std::vector<Segment> parts;
  {
    std::unique_lock<std::mutex> hold(chain.Lock);
    bool beganInAUnit = false;
    while (at >= 0) {
      const ChunkLink& link = chain.Links[static_cast<size_t>(at)];
      chain.Signals[static_cast<size_t>(at)].wait(hold,
                                                  [&] { return chain.Stopping || link.SegmentReady || link.Failed; });
      if (chain.Stopping || !link.SegmentReady) return false;
      parts.push_back({link.SegmentCrc, link.SegmentLength});
      if (link.MemberBeganHere) {
        beganInAUnit = true;
        break;
      }
      at = link.Before;
    }
    if (!beganInAUnit && chain.Seeded) {
      if (!AwaitSeed(chain, hold)) return false;
      parts.push_back({chain.SeedCrc, chain.SeedLength});
    }
  }
  crc = 0;
  length = 0;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    crc = static_cast<uint32_t>(crc32_combine(crc, part->Crc, static_cast<z_off_t>(part->Length)));
    length += part->Length;
  }
  return true;
}

}  // namespace

bool MemberBefore(GzipChain& chain, int64_t unit, uint32_t& crc, uint64_t& length) {
  int64_t before;
  {
    std::lock_guard<std::mutex> hold(chain.Lock);
    before = chain.Links[static_cast<size_t>(unit)].Before;
  }
  return CombineParts(chain, before, crc, length);
}

bool MemberThrough(GzipChain& chain, int64_t unit, uint32_t& crc, uint64_t& length) {
  return CombineParts(chain, unit, crc, length);
}

int64_t LastTrueUnit(GzipChain& chain) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  for (int64_t unit = 0;;) {
    const ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
    chain.Signals[static_cast<size_t>(unit)].wait(hold, [&] { return chain.Stopping || link.Ended || link.Failed; });
    if (chain.Stopping) return -1;
    const int64_t next = link.Failed ? -1 : SuccessorOf(chain, unit);
    if (next < 0) return unit;
    unit = next;
  }
}

void SetSeed(GzipChain& chain, const GzipSeed& seed) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  chain.SeedWindow = seed.Window;
  chain.SeedCrc = seed.Crc;
  chain.SeedLength = seed.Length;
  chain.SeedKnown = true;
  chain.SeedChanged.notify_all();
  ResolveFromSeed(chain, hold);
}

void CancelChain(GzipChain& chain) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  chain.Cancelled = true;
  for (size_t unit = 0; unit < chain.Links.size(); ++unit) {
    if (chain.Links[unit].Fate == ChunkFate::Unknown) chain.Links[unit].Fate = ChunkFate::False;
    chain.Signals[unit].notify_all();
  }
  chain.SeedChanged.notify_all();
}

bool IsCancelled(GzipChain& chain) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  return chain.Cancelled;
}

ChunkFate FateOf(GzipChain& chain, int64_t unit) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  return chain.Links[static_cast<size_t>(unit)].Fate;
}

void StopGzipUnits(const UnitLayout& layout) {
  if (!layout.FormatRecords) return;
  GzipChain& chain = *static_cast<GzipChain*>(layout.FormatRecords.get());
  std::lock_guard<std::mutex> hold(chain.Lock);
  chain.Stopping = true;
  for (size_t unit = 0; unit < chain.Links.size(); ++unit) chain.Signals[unit].notify_all();
  chain.SeedChanged.notify_all();
}

void BeginGzipUnitsAt(const UnitLayout& layout, int64_t unit) {
  if (!layout.FormatRecords) return;
  GzipChain& chain = *static_cast<GzipChain*>(layout.FormatRecords.get());
  std::lock_guard<std::mutex> hold(chain.Lock);
  if (unit < 0 || static_cast<size_t>(unit) >= chain.Links.size()) return;
  chain.Links[static_cast<size_t>(unit)].Fate = ChunkFate::True;
  Signal(chain, unit);
}

}  // namespace wispmark
