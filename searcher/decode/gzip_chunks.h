// The units of a gzip file and what each leaves for the one behind it. A unit starts at a member's
// header or at a guessed deflate block inside a member (a chunk); a chunk needs the member's last
// 32 KiB before it (its window) to replace its markers, and the member's CRC-32 and length so far
// to check the trailer. Every unit decodes until a block or member boundary at or past the next
// unit's start where some unit starts; that unit, and only it, then starts for real (True); the
// units it passed are False. Unit 0 is True.
//
// Shared state, all under Lock (one chain per file; a unit's decoder thread writes its own link):
//   Starts: set when the layout is made, read-only after.
//   Links[u].Ended, EndBit, Failed: written once by u's decoder (NoteEnded).
//   Links[u].Fate, Before: written once, under Lock, by whichever decoder propagates an end.
//   Links[u].Window*, Sums*: written once by u's decoder; read by the decoder of the unit behind
//     it, which frees the window when it has copied it.
//   Stopping: set by StopGzipUnits (the source closes); every wait then returns at once.
// Waits are only for units before the waiter, whose decoders never wait for later ones: no cycle.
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
  bool Failed = false;  // it ended by a failure or was abandoned: nothing starts true behind it
  uint64_t EndBit = 0;
  // The member being decoded at EndBit: its last bytes (at most 32 KiB; fewer when it began less
  // than that before) and its CRC-32 and length from its start.
  bool WindowReady = false;
  uint32_t WindowLength = 0;
  std::unique_ptr<uint8_t[]> Window;
  bool SumsReady = false;
  uint32_t Crc = 0;
  uint64_t Length = 0;
};

struct GzipChain {
  std::vector<GzipUnitStart> Starts;
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<ChunkLink> Links;
  bool Stopping = false;
};

// The unit that starts exactly at `bit` with this kind, or -1.
[[nodiscard]] int64_t UnitStartingAt(const GzipChain& chain, uint64_t bit, GzipStartKind kind);
// The first unit whose start is at or past `bit`, or Starts.size().
[[nodiscard]] size_t FirstUnitFrom(const GzipChain& chain, uint64_t bit);

// Unit `unit` stopped at endBit (failed: by a failure, or abandoned); fates follow from it.
void NoteEnded(GzipChain& chain, int64_t unit, uint64_t endBit, bool failed);

// The unit found a failure after it ended (or was abandoned): whoever waits for its window or sums
// stops waiting.
void MarkFailed(GzipChain& chain, int64_t unit);

// Waits until the unit's fate is known; Unknown when the source stops. `before` gets the unit
// that ended where a True one starts.
[[nodiscard]] ChunkFate WaitForFate(GzipChain& chain, int64_t unit, int64_t& before);

// Publishes the member's last bytes at the unit's end (copied), or its CRC-32 and length so far.
void PublishWindow(GzipChain& chain, int64_t unit, std::span<const uint8_t> lastBytes);
void PublishSums(GzipChain& chain, int64_t unit, uint32_t crc, uint64_t length);

// Waits for `unit`'s window and moves it into `window` (kWindowBytes long); its length, or -1
// when the unit failed or the source stops.
[[nodiscard]] int64_t TakeWindow(GzipChain& chain, int64_t unit, uint8_t* window);
// Waits for `unit`'s sums; false when it failed or the source stops.
[[nodiscard]] bool WaitForSums(GzipChain& chain, int64_t unit, uint32_t& crc, uint64_t& length);

// The source closes: every wait returns.
void StopGzipUnits(const UnitLayout& layout);

// The layout of units at these starts (sorted, at most one per byte; the first must be the file's
// first member), for tests that choose the guesses; gzip_units.cpp.
[[nodiscard]] UnitLayout GzipLayoutFromStarts(std::span<const uint8_t> compressed,
                                              std::span<const GzipUnitStart> starts);

}  // namespace wispmark
