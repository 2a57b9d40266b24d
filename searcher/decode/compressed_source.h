// A compressed textual file as a source of its decoded text, read in order. Decoder threads of
// its own (as many as the team) each take the next unit of the file, decode it into that unit's
// queue of output chunks and wait while the queue is full; the reader takes the chunks in file
// order. A decoder begins its unit before the unit's slot is free, and its first chunk waits for
// the slot, so that a decoder which holds a block until its check has passed works on while the
// reader is behind. Memory is bounded whatever a unit decodes to: at most Window units hold
// slots, each queueing at most kMostChunksPerUnit chunks (32 MiB), plus every decoder's own state
// and the chunks of the block it holds (DecodedSink::Hold, at most kMostHeldBytes). A unit is
// given room for what its headers say it decodes to, so that the decoders of the units behind
// the one being read need not wait for the reader.
//
// Shared state, per unit slot (unit u lives in slot u % Window), all under the slot's lock:
//   - Unit, Room: the unit the slot holds and the chunks it may queue; set by the reader when it
//     frees the slot. A decoder of another unit of the slot waits until Unit is its own.
//   - Written, Lengths, Chunks[Written % kMostChunksPerUnit], Done, Outcome: set by the slot's
//     decoder; the reader reads them.
//   - Consumed, Abandoned: set by the reader; the decoder reads them.
//   - the bytes of a chunk: written by the decoder before it publishes the chunk (Written + 1),
//     read by the reader after it saw Written; the lock's handover orders them.
// The chunk pool is under its own lock; a chunk belongs to the pool, to a decoder that
// fills it, or to a slot's queue until the reader gives it back.
//
// A source may decode a range of the layout's units only (one process's share of the file,
// DecodedShare below): the decoders take units [FirstUnit, DecodeEnd), and the reader raises
// DecodeEnd (under NextLock, with NextChanged) as it comes near it, so that no decoder works far
// past the share on bytes that the next share's process decodes anyway.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "searcher/decode/chunk_pool.h"
#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/guarded_mapping.h"
#include "searcher/ring/text_source.h"

namespace wispmark {

inline constexpr uint32_t kChunkBytes = 1 << 20;
inline constexpr int32_t kFewestChunksPerUnit = 4;
inline constexpr int32_t kMostChunksPerUnit = 32;

struct UnitSlot {
  std::mutex Lock;
  std::condition_variable Changed;
  int64_t Unit;      // the unit this slot holds now
  int64_t Written;   // chunks published by the decoder
  int64_t Consumed;  // chunks the reader is done with
  int32_t Room;      // chunks the unit may queue, from its expected size
  bool Done;         // the decoder has finished the unit (Outcome set)
  bool Abandoned;    // the reader wants no more of it
  UnitEnd Outcome;
  uint8_t* Chunks[kMostChunksPerUnit];
  uint32_t Lengths[kMostChunksPerUnit];
};

struct CompressedSource {
  const CompressedFormat* Format;
  std::span<const uint8_t> Compressed;  // the mapped file, or memory in hand
  GuardedMapping Mapped;
  UnitLayout Layout;
  int32_t Window;
  std::unique_ptr<UnitSlot[]> Slots;
  ChunkPool Chunks;  // freed by CloseCompressedSource
  std::vector<std::thread> Decoders;
  std::mutex NextLock;
  std::condition_variable NextChanged;  // DecodeEnd raised, or Stopping; under NextLock
  int64_t NextUnit;                     // the next unit a decoder takes; under NextLock
  int64_t DecodeEnd;                    // decoders take units below it; under NextLock
  // Constant after the start: the units this source reads, [FirstUnit, EndUnit) of the layout.
  int64_t FirstUnit;
  int64_t EndUnit;
  // Set by CloseCompressedSource, then every slot is notified under its lock: the decoders leave.
  std::atomic<bool> Stopping;

  // The reader's alone.
  int64_t ReadingUnit;     // the unit being read
  int64_t RaisedTo;        // DecodeEnd as the reader last set it
  uint32_t ChunkOffset;    // bytes of the current chunk already delivered
  uint64_t UnitStartByte;  // decoded offset where ReadingUnit's bytes begin
  uint64_t Delivered;      // decoded bytes delivered so far
  bool Ended;              // no decoded byte follows: the text's end, or its break
  TextEnd Break;           // More; Failed once a unit or the layout broke; Shrank once the file lost bytes
  char FailureText[160];   // Failed: "xz: corrupt data at decoded byte 1,234,567"
  // Failed: the same in parts, so that it can be copied and told again from another origin: the
  // format's reason ("xz: corrupt data") and the decoded byte counted from FirstUnit's text.
  char FailureReason[96];
  uint64_t FailureByte;
};

// How large units are grouped for a file: up to kUnitGroupBytes, smaller when the file is
// small, so that every decoder still gets a few units.
[[nodiscard]] uint64_t UnitGroupBytes(uint64_t compressedBytes, int threads);

// Maps the file behind `file` (of `size` bytes) and starts `threads` decoders, or as many as
// the system starts. False, with errno set, when it cannot map the file or start any decoder.
[[nodiscard]] bool OpenCompressedSource(CompressedSource& source, const CompressedFormat& format, int file,
                                        uint64_t size, int threads);

// Decoded bytes from memory already in hand (tests, and a file mapped by the caller); false, with
// errno set, when not one decoder thread could start.
[[nodiscard]] bool StartCompressedSource(CompressedSource& source, const CompressedFormat& format,
                                         std::span<const uint8_t> compressed, int threads,
                                         uint64_t groupBytes = kUnitGroupBytes);

// The next `length` decoded bytes, as the ring's seam reads them (text_source.h): all of them
// with More; fewer with Ended at the end of the text; the good bytes before the break with Failed
// (Reason: FailureText, the format's reason at the decoded byte where the text broke) or Shrank
// (the file lost bytes: none delivered was made from them). Every later read delivers nothing and
// says the same again. One caller at a time.
[[nodiscard]] SourceRead ReadDecoded(CompressedSource& source, uint8_t* destination, uint64_t length);

// The decoded text through the ring's reading seam: in order, its size known at its end.
[[nodiscard]] TextSource CompressedTextSource(CompressedSource& source);

// One process's share of a compressed file that several processes search together: it decodes
// the units that start in the compressed bytes [Begin, End), found by the format's own finder
// over the whole file with the same LayoutThreads and group size in every process (so that all
// find the same units), and reads on into the next units to finish its last line.
struct CompressedShare {
  uint64_t Begin, End;
  int32_t LayoutThreads;
  uint64_t GroupBytes;
  bool First;              // the share that starts the text: it has no line of an earlier share to skip
  int32_t LookaheadBytes;  // read past its last line feed
};

// The lines of a share, as the plain-file rule has them for decoded text: a share that is not
// the first gives the bytes up to and including the first line feed of its text to the share
// before it, and reads past its own units' text up to and including the first line feed there
// (plus LookaheadBytes, for a string with a line feed whose occurrence runs on into it). So each
// line belongs to exactly one share, whatever the units hold. Read in order by one caller; the
// counters are the reader's, OwnBytes also read (relaxed) by others for the progress line.
struct DecodedShare {
  CompressedSource* Source;
  int64_t OwnEndUnit;  // the first unit of the next share
  int32_t LookaheadBytes;
  enum class Phase : uint8_t { Head, HeadPastOwn, Own, Tail, Lookahead, Done } At;
  int32_t LookaheadLeft;
  // The decoded bytes of the share's own units read so far: at the end, their whole text.
  std::atomic<uint64_t> OwnBytes;
};

// Maps the file and starts the share's decoders, as OpenCompressedSource does for a whole file.
[[nodiscard]] bool OpenCompressedShare(DecodedShare& share, CompressedSource& source, const CompressedFormat& format,
                                       int file, uint64_t size, int threads, const CompressedShare& request);

// The share from memory in hand (tests), as StartCompressedSource.
[[nodiscard]] bool StartCompressedShare(DecodedShare& share, CompressedSource& source, const CompressedFormat& format,
                                        std::span<const uint8_t> compressed, int threads,
                                        const CompressedShare& request);

// The share's lines as the ring reads them: in order; Ended behind its last line (and its
// look-ahead); a break inside them as ReadDecoded says it.
[[nodiscard]] SourceRead ReadDecodedShare(DecodedShare& share, uint8_t* destination, uint64_t length);
[[nodiscard]] TextSource DecodedShareSource(DecodedShare& share);

// Stops the decoders and waits for them; frees the mapping. Safe at any point after the start.
void CloseCompressedSource(CompressedSource& source);

}  // namespace wispmark
