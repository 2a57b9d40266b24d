// The units of a gzip file and what each leaves for the one behind it. A unit starts at a member's
// header or at a guessed deflate block inside a member (a chunk); a chunk needs the member's last
// 32 KiB before it (its window) to replace its markers, and the member's CRC-32 and length before
// it to check the trailer. Every unit decodes until a block or member boundary at or past the next
// unit's start where some unit starts; that unit, and only it, then starts for real (True); the
// units it passed are False, and so is every unit behind a True one that ended where none starts.
// Unit 0 is True.
//
// Windows pass along the chain without a thread's wake-up per unit: a unit whose last 32 KiB
// still hold markers leaves them (its tail), and whichever thread completes a link (a window
// published, a tail left, a fate found) resolves every window it can behind it (claiming each,
// the lock let go while it resolves).
// CRC-32s are not chained: each unit leaves the CRC-32 and length of its part of the member it
// ends in, and the unit that meets the member's trailer combines the parts back to the member's start.
//
// Shared state, all under Lock (one chain per file; a unit's decoder thread writes its own link):
//   Starts: set when the layout is made, read-only after.
//   Links[u].Ended, EndBit, InsideMember, RanOut, HandedOn, Failed: written by u's decoder (NoteEnded, MarkFailed).
//   Links[u].Fate, Before: written once by whichever thread propagates an end.
//   Links[u].Tail: written by u's decoder; taken by whoever claims u's window (Resolving).
//   Links[u].Window: written by u's decoder or by whoever resolves it; read by u's True successor
//     (TakeWindow) and by whoever resolves that successor's window; freed when both are done.
//   Links[u].Segment*: written once by u's decoder; read by the unit that checks a trailer.
//   Stopping: set by StopGzipUnits (the source closes); every wait then returns at once.
//   StopBit, StopGuessed, StopsAtMemberEnd, BytesGoOn, Seeded: set when the layout is made (a stream's batch),
//     read-only after. SeedWindow, SeedCrc, SeedLength: written once before SeedKnown is set
//     (at the layout, or by SetSeed), read after it was seen set. SeedKnown, Cancelled: under Lock.
// Waits are only for units before the waiter, whose decoders never wait for later ones: no cycle.
// Every field is read and written under Lock (no atomics); a wait rechecks its condition under it.
//
// A unit's decoder, in order: NoteEnded; then, if it ended inside a member, PublishWindow (its
// last 32 KiB are bytes) or PublishTail (they may hold markers); then WaitForFate and TakeWindow
// of the unit before (a chunk), MemberBefore (at a trailer), PublishSegment. These events of
// different units come in any order. A link's window becomes ready once it is published, or
// once the True unit before it has a window ready, it has a tail and the two are joined. Every
// event that can complete such a pair (an end that makes units True, a window, a tail, a
// resolution just done) walks the True units from there to the chain's known end, past links
// that have no window (a unit that ended where a member begins has none): a run of units made True
// at once can hold a window and a tail that waited far behind the end that found them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace wispmark {

struct UnitLayout;

enum class GzipStartKind : uint8_t { Member, Block };

struct GzipUnitStart {
  uint64_t Bit;  // a member's header byte × 8, or the first bit of a block header
  GzipStartKind Kind;
};

enum class ChunkFate : uint8_t { Unknown, True, False };

struct ChunkLink {
  ChunkFate Fate = ChunkFate::Unknown;
  int64_t Before = -1;  // True: the unit that ended where this one starts
  bool Ended = false;
  bool Failed = false;  // it failed or was abandoned: nothing behind it waits for it in vain
  uint64_t EndBit = 0;
  bool InsideMember = false;  // it stopped at a block start, not behind a member's trailer
  // A stream's batch ran out inside a block: the unit ended at its own start, its window and
  // sums are those there, and it had handed on HandedOn bytes of its text.
  bool RanOut = false;
  uint64_t HandedOn = 0;
  // The member at EndBit: its last bytes (at most 32 KiB; fewer when it began less than that
  // before), once known; or, while they are not, the unit's last symbols (markers among them).
  bool WindowReady = false;
  bool WindowTaken = false;
  uint32_t WindowLength = 0;
  std::unique_ptr<uint8_t[]> Window;
  std::unique_ptr<uint16_t[]> Tail;
  uint32_t TailLength = 0;
  bool Resolving = false;  // a thread resolves its window from its tail, the lock let go
  // The unit's part of the member at EndBit: its CRC-32 and length, and whether it began there.
  bool SegmentReady = false;
  bool MemberBeganHere = false;
  uint32_t SegmentCrc = 0;
  uint64_t SegmentLength = 0;
};

// The member's text before a stream's batch: its last 32 KiB (fewer when it began less than that
// before), and its CRC-32 and length so far.
struct GzipSeed {
  std::vector<uint8_t> Window;  // at most 32 KiB
  uint32_t Crc;
  uint64_t Length;
};

struct GzipChain {
  std::vector<GzipUnitStart> Starts;
  // A stream's batch of compressed bytes ends here: a unit stops at the first block start at or
  // past it, as at a unit's start. A file's chain runs to its end.
  uint64_t StopBit = UINT64_MAX;
  bool StopGuessed = false;  // StopBit is a guessed block start, where the next batch may start
  // A stream's batch: a unit stops behind its member's trailer (what follows is the stream's).
  bool StopsAtMemberEnd = false;
  // The compressed bytes go on past the span (a stream's batch, not its last): a unit that
  // reaches the span's end ran past the batch's read-ahead, which is no cut.
  bool BytesGoOn = false;
  // A batch that starts inside a member: the member's text before unit 0 (its last 32 KiB, and
  // its CRC-32 and length), as a unit -1 before it would leave them. A batch laid out before the
  // one in front of it has ended gets its seed later (SeedKnown), or is cancelled: it started
  // where that one did not end, and every unit of it is False.
  bool Seeded = false;
  bool SeedKnown = false;
  bool Cancelled = false;
  std::vector<uint8_t> SeedWindow;
  uint32_t SeedCrc = 0;
  uint64_t SeedLength = 0;
  std::condition_variable SeedChanged;
  std::mutex Lock;
  std::vector<ChunkLink> Links;
  // One per link, with Lock: a waiter waits on the link it waits for, and is woken by that link's
  // changes alone (a chain of hundreds of units would otherwise wake every waiter at each change).
  std::unique_ptr<std::condition_variable[]> Signals;
  bool Stopping = false;
};

// The unit that starts exactly at `bit` with this kind, or -1.
[[nodiscard]] int64_t UnitStartingAt(const GzipChain& chain, uint64_t bit, GzipStartKind kind);
// The first unit whose start is at or past `bit`, or Starts.size().
[[nodiscard]] size_t FirstUnitFrom(const GzipChain& chain, uint64_t bit);

// Unit `unit` stopped at endBit (failed: by a failure, or abandoned), inside a member or behind
// one's trailer; fates follow from it.
void NoteEnded(GzipChain& chain, int64_t unit, uint64_t endBit, bool failed, bool insideMember);
inline void NoteEnded(GzipChain& chain, int64_t unit, uint64_t endBit, bool failed) {
  NoteEnded(chain, unit, endBit, failed, true);
}

// The unit ran out of its batch's bytes after handing on `handedOn` bytes; before NoteEnded.
void NoteRanOut(GzipChain& chain, int64_t unit, uint64_t handedOn);

// The unit found a failure after it ended (or was abandoned): whoever waits for its window or sums
// stops waiting.
void MarkFailed(GzipChain& chain, int64_t unit);

// Waits until the unit's fate is known; Unknown when the source stops. `before` gets the unit
// that ended where a True one starts.
[[nodiscard]] ChunkFate WaitForFate(GzipChain& chain, int64_t unit, int64_t& before);

// The member's last bytes at the unit's end (copied), known; or its last symbols (at most 32 KiB
// of them, markers among them), from which the window follows once the window before is known.
void PublishWindow(GzipChain& chain, int64_t unit, std::span<const uint8_t> lastBytes);
void PublishTail(GzipChain& chain, int64_t unit, std::span<const uint16_t> lastSymbols);

// The unit's part of the member it ends inside: CRC-32, length, and whether the member began in it.
void PublishSegment(GzipChain& chain, int64_t unit, uint32_t crc, uint64_t length, bool memberBeganHere);

// Waits for `unit`'s window and copies it into `window` (kWindowBytes long); its length, or -1
// when the unit failed or the source stops. Unit -1 is the seed's, when the chain has one.
[[nodiscard]] int64_t TakeWindow(GzipChain& chain, int64_t unit, uint8_t* window);

// The CRC-32 and length of the member `unit` began inside, from the member's start to `unit`'s
// start: the parts of the True units before it, combined. False when one failed or the source stops.
[[nodiscard]] bool MemberBefore(GzipChain& chain, int64_t unit, uint32_t& crc, uint64_t& length);

// The CRC-32 and length of the member `unit` ends inside, from the member's start to `unit`'s
// end; false as MemberBefore.
[[nodiscard]] bool MemberThrough(GzipChain& chain, int64_t unit, uint32_t& crc, uint64_t& length);

// Waits until the chain's True units have all ended, and gives the last: the one that stopped at
// the batch's end, behind its member's trailer, or failed; -1 when the source stops.
[[nodiscard]] int64_t LastTrueUnit(GzipChain& chain);

// The seed of a batch laid out without one: its units may go on (unit 0's window and sums wait
// for it). Or the batch is cancelled: its units are all False, every wait for the seed fails.
void SetSeed(GzipChain& chain, const GzipSeed& seed);
void CancelChain(GzipChain& chain);

// Whether the chain was cancelled.
[[nodiscard]] bool IsCancelled(GzipChain& chain);

// The unit's fate as known now.
[[nodiscard]] ChunkFate FateOf(GzipChain& chain, int64_t unit);

// The source closes: every wait returns.
void StopGzipUnits(const UnitLayout& layout);

// A decode starts at `unit` (a member's start), not at the file's first: that unit is True, so
// that the chunks behind it learn their fates from it.
void BeginGzipUnitsAt(const UnitLayout& layout, int64_t unit);

// A stream's batch of one member's compressed bytes, from `startBit` (a block start: the member's
// first, or where the batch before stopped) on: units there and at guessed block starts about every
// `spacing` bytes, found by `threads` threads. The batch ends (StopBit) at the first guessed start
// from byte `stopFrom` on, where the next batch may start before this one has ended; at that
// byte, when none is found; nowhere (UINT64_MAX) for the stream's last bytes. `seed` is the
// member's text before startBit as the chain's Seed* say, null when it comes later (SetSeed);
// `bytesGoOn` as the chain's. gzip_units.cpp.
[[nodiscard]] UnitLayout GzipBatchLayout(std::span<const uint8_t> batch, uint64_t startBit, uint64_t stopFrom,
                                         bool bytesGoOn, const GzipSeed* seed, int threads, uint64_t spacing);

// The layout of units at these starts (sorted, at most one per byte; the first must be the file's
// first member), for tests that choose the guesses; gzip_units.cpp.
[[nodiscard]] UnitLayout GzipLayoutFromStarts(std::span<const uint8_t> compressed,
                                              std::span<const GzipUnitStart> starts);

}  // namespace wispmark
