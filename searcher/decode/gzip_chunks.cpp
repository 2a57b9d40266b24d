/*
 * Settles which guessed units of a gzip file are real and hands member state from each real one to
 * its successor. A decoder reports its end, which may decide the fate of units behind it; a True
 * unit then takes the window and sums of the unit before it. All waits share one condition
 * variable, so each change wakes every waiter and each checks its own link again.
 */
#include "searcher/decode/gzip_chunks.h"

#include <algorithm>
#include <cstring>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/inflate_markers.h"

namespace wispmark {

size_t FirstUnitFrom(const GzipChain& chain, uint64_t bit) {
  return static_cast<size_t>(
      std::lower_bound(chain.Starts.begin(), chain.Starts.end(), bit,
                       [](const GzipUnitStart& start, uint64_t value) { return start.Bit < value; }) -
      chain.Starts.begin());
}

// Starts holds at most one unit per position, so the first one found is the only one that can
// match.
int64_t UnitStartingAt(const GzipChain& chain, uint64_t bit, GzipStartKind kind) {
  const size_t found = FirstUnitFrom(chain, bit);
  if (found == chain.Starts.size() || chain.Starts[found].Bit != bit || chain.Starts[found].Kind != kind) return -1;
  return static_cast<int64_t>(found);
}

namespace {

// From a True unit that has ended on: the units it passed are False, the one at its end True.
// Under the lock.
void Propagate(GzipChain& chain, int64_t unit) {
  for (;;) {
    const ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
    // A unit still decoding stops the walk here; its own NoteEnded takes it up again.
    if (link.Fate != ChunkFate::True || !link.Ended || link.Failed) return;
    // A unit always ends past its start; one that did not (no end found) has no successor.
    if (link.EndBit <= chain.Starts[static_cast<size_t>(unit)].Bit) return;
    const size_t next = FirstUnitFrom(chain, link.EndBit);
    // With starts at bits 0, 800 and 1600, unit 0 ending at 1600 makes unit 1 False and unit 2
    // True, and the walk goes on from unit 2 if that has ended too.
    for (size_t passed = static_cast<size_t>(unit) + 1; passed < next; ++passed)
      if (chain.Links[passed].Fate == ChunkFate::Unknown) chain.Links[passed].Fate = ChunkFate::False;
    if (next == chain.Starts.size() || chain.Starts[next].Bit != link.EndBit) return;
    chain.Links[next].Fate = ChunkFate::True;
    chain.Links[next].Before = unit;
    unit = static_cast<int64_t>(next);
  }
}

}  // namespace

void NoteEnded(GzipChain& chain, int64_t unit, uint64_t endBit, bool failed) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  // All three are set before Propagate, which reads them; if this unit's fate is still Unknown,
  // they wait for a later walk from an earlier unit.
  link.Ended = true;
  link.EndBit = endBit;
  link.Failed = failed;
  // A unit before this one may be True already, this one waiting for it to be found.
  Propagate(chain, unit);
  chain.Changed.notify_all();
}

// Fates already given stay as they are: a True unit behind learns of the failure when its wait for
// the window or sums ends without them.
void MarkFailed(GzipChain& chain, int64_t unit) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  chain.Links[static_cast<size_t>(unit)].Failed = true;
  chain.Changed.notify_all();
}

ChunkFate WaitForFate(GzipChain& chain, int64_t unit, int64_t& before) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  // The reference is held while the wait lets go of the lock, so Links must not be resized once
  // decoders run.
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  chain.Changed.wait(hold, [&] { return chain.Stopping || link.Fate != ChunkFate::Unknown; });
  before = link.Before;
  return chain.Stopping ? ChunkFate::Unknown : link.Fate;
}

void PublishWindow(GzipChain& chain, int64_t unit, std::span<const uint8_t> lastBytes) {
  // Allocated and copied before the lock is taken, so that other units are not held up. Of 40000
  // bytes the last 32768 are kept, from offset 7232; a shorter span is kept whole.
  auto window = std::make_unique<uint8_t[]>(inflate::kWindowBytes);
  const size_t length = std::min<size_t>(lastBytes.size(), inflate::kWindowBytes);
  std::memcpy(window.get(), lastBytes.data() + lastBytes.size() - length, length);
  std::lock_guard<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  link.Window = std::move(window);
  link.WindowLength = static_cast<uint32_t>(length);
  link.WindowReady = true;
  chain.Changed.notify_all();
}

void PublishSums(GzipChain& chain, int64_t unit, uint32_t crc, uint64_t length) {
  std::lock_guard<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  link.Crc = crc;
  link.Length = length;
  link.SumsReady = true;
  chain.Changed.notify_all();
}

int64_t TakeWindow(GzipChain& chain, int64_t unit, uint8_t* window) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  chain.Changed.wait(hold, [&] { return chain.Stopping || link.WindowReady || link.Failed; });
  // A window published before the failure is still handed over.
  if (chain.Stopping || !link.WindowReady) return -1;
  std::memcpy(window, link.Window.get(), link.WindowLength);
  // WindowReady stays set although the bytes are gone, so a window can be taken only once; the
  // sums can be read again.
  link.Window.reset();
  return link.WindowLength;
}

bool WaitForSums(GzipChain& chain, int64_t unit, uint32_t& crc, uint64_t& length) {
  std::unique_lock<std::mutex> hold(chain.Lock);
  ChunkLink& link = chain.Links[static_cast<size_t>(unit)];
  chain.Changed.wait(hold, [&] { return chain.Stopping || link.SumsReady || link.Failed; });
  if (chain.Stopping || !link.SumsReady) return false;
  crc = link.Crc;
  length = link.Length;
  return true;
}

void StopGzipUnits(const UnitLayout& layout) {
  if (!layout.Gzip) return;
  GzipChain& chain = *layout.Gzip;
  std::lock_guard<std::mutex> hold(chain.Lock);
  // Set under the lock, so that no waiter can miss it between testing its condition and going to
  // sleep.
  chain.Stopping = true;
  chain.Changed.notify_all();
}

}  // namespace wispmark
