// The one front door to a textual file: opens it by name and picks the ring's source for it, a
// regular file, a stream (a pipe, FIFO, character device or socket), the decoded text of a
// compressed file, or one process's byte range of a regular file. A refusal comes back as a
// value that the caller prints when and where it likes: the door neither prints nor exits. Re-entrant for
// different records: a program may open one file after another (and close each), or several at
// once. Main thread only: the record is filled and closed by one thread.
//
// Never touches the dump, and never changes a descriptor's flags that anyone else shares (a
// socket taken from the caller's descriptor keeps its O_NONBLOCK as its owner set it).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "searcher/decode/compressed_formats.h"
#include "searcher/decode/compressed_source.h"
#include "searcher/driver/byte_range_source.h"
#include "searcher/ring/direct_read.h"
#include "searcher/ring/streamed_read.h"
#include "searcher/ring/text_source.h"
#include "searcher/stream/stream_decode.h"

namespace wispmark {

enum class SourceKind : uint8_t {
  RegularFile,  // read by pread, any slice from any thread; around the page cache where it is not resident
  Stream,       // read in order until it ends; decoded when its first bytes are a format's magic
  Compressed,   // decoded by threads of its own, delivered in order
  ByteRange,    // one process's share of a regular file
};

// Where one process's share of a regular file lies. Find is called once the file is open and known
// to be a regular, uncompressed file, with its descriptor and size; it may wait for the other
// processes (Wispmark-mpi exchanges its line starts there). It returns the first byte of the share
// and how many bytes the ring reads from there.
struct ByteShare {
  uint64_t Begin;
  uint64_t ReadBytes;
};
// A compressed file is shared by its units instead: FindCompressed (null: such a file is refused)
// gives the compressed bytes whose units the share decodes; it too may wait for the others.
struct ShareFinder {
  ByteShare (*Find)(void* context, int file, uint64_t fileSize);
  void* Context;
  CompressedShare (*FindCompressed)(void* context, uint64_t fileSize) = nullptr;
};

struct SourceRequest {
  const char* Name;                   // the textual file's name as typed
  const char* DumpName;               // a file the search writes, which the text must not be; null: none
  int32_t Decoders;                   // threads for a compressed file's units, at least 1
  const std::atomic<int>* Interrupt;  // a stream's waiting reads end once it is set; null: never
  const ShareFinder* Share;           // null: the whole text; else a share of a regular file
};

enum class SourceProblem : uint8_t {
  None,
  TextIsTheDump,     // the name (or what it opens) is the dump file itself
  CannotOpen,        // Error: why (a folder: EISDIR)
  CannotTakeSize,    // Error: why fstat failed
  NotFileOrStream,   // a block device, ...
  StreamNotShared,   // a share was asked of a stream
  CompressedShared,  // a share was asked of a compressed file that the finder cannot share; Detail: its format
  CannotDecode,      // Error: why the mapping or the decoders failed
  NoMemory,          // the compressed source's record could not be allocated
};

struct SourceRefusal {
  SourceProblem Problem;
  int Error;                // errno, where the problem has one
  std::string_view Detail;  // the dump's name (TextIsTheDump) or the format's (CompressedShared)
};

// What the door opened. Pinned: the source reads through the record's fields, so it stays where it
// was filled until CloseTextSource (or the process's end).
struct OpenedText {
  SourceKind Kind;
  int File;                        // the descriptor; -1 when nothing is open
  uint64_t Size;                   // bytes of the file as opened: a regular or compressed file's size; 0 for a stream
  const CompressedFormat* Format;  // Compressed: its format; else null
  TextSource Source;               // what the ring reads
  // What the source reads through, as its kind needs.
  StreamInput Stream;
  RangeBytes Range;
  DirectFile Direct;          // RegularFile read around the cache: its O_DIRECT descriptor; else Direct == -1
  StreamedFile Streamed;      // RegularFile read through the cache with advice: File >= 0; else File == -1
  CompressedSource* Decoded;  // Compressed: its decoders, started; else null
  DecodedShare* Share;        // Compressed, with a share: the lines of that share; else null
  StreamDecoding* Sniffed;    // Stream: plain or decoded as its first bytes say; else null
};

// Opens request.Name and fills `text`; on a refusal nothing stays open (no descriptor, no
// decoder), and `text` holds no source. A compressed file's decoders start here, before the
// first read; nothing else of a file is read but a compressed file's first bytes and a share's
// line starts (by the caller's Find). A stream's first bytes are looked at by its first read,
// which waits for them as every read of a stream does, and its decoders start there.
[[nodiscard]] SourceRefusal OpenTextSource(const SourceRequest& request, OpenedText& text);

// Stops the decoders, unmaps, closes the descriptor. Safe on a record that holds nothing.
void CloseTextSource(OpenedText& text);

// The refusal's message on standard output, as Wispmark says it ("Wispmark: ...", exit code 1).
void PrintSourceRefusal(const char* name, const SourceRefusal& refusal);

// The message, then the process ends with exit code 1.
[[noreturn]] void RefuseSource(const char* name, const SourceRefusal& refusal);

}  // namespace wispmark
