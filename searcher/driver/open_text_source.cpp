#include "searcher/driver/open_text_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "searcher/driver/refusal.h"
#include "searcher/ring/cold_probe.h"
#include "searcher/ring/read_path.h"

namespace wispmark {

namespace {

// The descriptor that a name for one of this process's own descriptors stands for (/dev/stdin,
// /dev/fd/N, /proc/self/fd/N); -1 for any other name.
int DescriptorNamed(const char* name) {
  const std::string_view path(name);
  if (path == "/dev/stdin") return 0;
  for (const std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(prefix) || path.size() == prefix.size() || path.size() > prefix.size() + 9) continue;
    int descriptor = 0;
    for (const char digit : path.substr(prefix.size())) {
      if (digit < '0' || digit > '9') return -1;
      descriptor = descriptor * 10 + (digit - '0');
    }
    return descriptor;
  }
  return -1;
}

struct Opened {
  int File;
  bool Shared;  // a copy of a descriptor the caller holds: its file status flags are the owner's too
};

// Opens the textual file: a description of its own, whose flags are ours. A socket cannot be
// opened by name, even through /dev/stdin (ENXIO): there the descriptor itself is copied, when it
// is still the socket the name showed, and the copy shares its flags with the caller's.
Opened OpenTextual(const char* name, int flags, const struct stat& named, bool namedKnown) {
  const int file = open(name, flags);
  if (file >= 0 || errno != ENXIO || !namedKnown || !S_ISSOCK(named.st_mode)) return {file, false};
  const int descriptor = DescriptorNamed(name);
  struct stat held;
  if (descriptor < 0 || fstat(descriptor, &held) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    errno = ENXIO;
    return {-1, false};
  }
  return {fcntl(descriptor, F_DUPFD_CLOEXEC, 3), true};
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A regular file with a format's suffix and magic is decoded; anything else is plain bytes.
const CompressedFormat* FormatOf(int file, const char* name) {
  if (!HasCompressedSuffix(name)) return nullptr;
  uint8_t head[8];
  const ssize_t got = pread(file, head, sizeof head, 0);
  return DetectCompressedFormat(name, std::span<const uint8_t>(head, got > 0 ? static_cast<size_t>(got) : 0));
}

SourceRefusal Refused(OpenedText& text, SourceProblem problem, int error = 0, std::string_view detail = {}) {
  CloseTextSource(text);
  return {problem, error, detail};
}

}  // namespace

SourceRefusal OpenTextSource(const SourceRequest& request, OpenedText& text) {
  text.Kind = SourceKind::RegularFile;
  text.File = -1;
  text.Size = 0;
  text.Format = nullptr;
  text.Source = TextSource{};
  text.Stream = StreamInput{&text.File, request.Interrupt};
  text.Range.File = -1;
  text.Range.Start = 0;
  text.Range.Delivered.store(0, std::memory_order_relaxed);
  text.Decoded = nullptr;
  text.Share = nullptr;
  text.Sniffed = nullptr;
  text.Direct = DirectFile{-1, -1, 0};
  text.Streamed = StreamedFile{};

  // Looked at before the open, which waits for a FIFO's writer.
  struct stat named;
  const bool namedKnown = stat(request.Name, &named) == 0;
  const bool fifo = namedKnown && S_ISFIFO(named.st_mode);
  struct stat dump;
  const bool dumpExists = request.DumpName != nullptr && stat(request.DumpName, &dump) == 0;
  if (fifo && dumpExists && SameFile(dump, named))
    return Refused(text, SourceProblem::TextIsTheDump, 0, request.DumpName);
  if (request.Share != nullptr && namedKnown && IsStream(named.st_mode))
    return Refused(text, SourceProblem::StreamNotShared);

  // Non-blocking, so that opening a device waits for nothing; a FIFO is opened blocking, as its
  // reader waits for its writer.
  const Opened opened = OpenTextual(request.Name, O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK), named, namedKnown);
  if (opened.File < 0) return Refused(text, SourceProblem::CannotOpen, errno);
  text.File = opened.File;
  struct stat textual;
  if (fstat(text.File, &textual) != 0) return Refused(text, SourceProblem::CannotTakeSize, errno);
  if (S_ISDIR(textual.st_mode)) return Refused(text, SourceProblem::CannotOpen, EISDIR);
  const bool stream = IsStream(textual.st_mode);
  if (!S_ISREG(textual.st_mode) && !stream) return Refused(text, SourceProblem::NotFileOrStream);
  if (stream && request.Share != nullptr) return Refused(text, SourceProblem::StreamNotShared);
  // A stream is read blocking: each read waits for its bytes. A shared copy keeps its owner's
  // flags; its reads wait in poll all the same.
  if (stream && !opened.Shared) fcntl(text.File, F_SETFL, fcntl(text.File, F_GETFL) & ~O_NONBLOCK);
  if (dumpExists && SameFile(dump, textual)) return Refused(text, SourceProblem::TextIsTheDump, 0, request.DumpName);

  if (stream) {
    // Freed by CloseTextSource, as a compressed file's decoders are.
    text.Sniffed = new (std::nothrow) StreamDecoding{};
    if (text.Sniffed == nullptr) return Refused(text, SourceProblem::NoMemory);
    text.Kind = SourceKind::Stream;
    text.Source = DecodedStreamSource(*text.Sniffed, &text.Stream, request.Decoders);
    return {};
  }
  text.Size = static_cast<uint64_t>(textual.st_size);
  if (const CompressedFormat* format = FormatOf(text.File, request.Name)) {
    // A share of its compressed bytes would be searched as raw bytes: refused before a decoder
    // starts, unless the finder shares out its units.
    const ShareFinder* finder = request.Share;
    if (finder != nullptr && finder->FindCompressed == nullptr)
      return Refused(text, SourceProblem::CompressedShared, 0, format->Name);
    // Freed by CloseTextSource; a program that ends on a stop leaves it, its decoders still running.
    text.Decoded = new (std::nothrow) CompressedSource{};
    if (text.Decoded == nullptr) return Refused(text, SourceProblem::NoMemory);
    text.Kind = SourceKind::Compressed;
    text.Format = format;
    if (finder != nullptr) {
      text.Share = new (std::nothrow) DecodedShare{};
      if (text.Share == nullptr) return Refused(text, SourceProblem::NoMemory);
      const CompressedShare share = finder->FindCompressed(finder->Context, text.Size);
      if (!OpenCompressedShare(*text.Share, *text.Decoded, *format, text.File, text.Size, request.Decoders, share))
        return Refused(text, SourceProblem::CannotDecode, errno);
      text.Source = DecodedShareSource(*text.Share);
      return {};
    }
    if (!OpenCompressedSource(*text.Decoded, *format, text.File, text.Size, request.Decoders))
      return Refused(text, SourceProblem::CannotDecode, errno);
    text.Source = CompressedTextSource(*text.Decoded);
    return {};
  }
  if (request.Share != nullptr) {
    const ByteShare share = request.Share->Find(request.Share->Context, text.File, text.Size);
    text.Kind = SourceKind::ByteRange;
    text.Range.File = text.File;
    text.Range.Start = share.Begin;
    text.Source = RangeSource(text.Range, share.ReadBytes);
    return {};
  }
  text.Source = RegularFileSource(&text.File, text.Size);
  // A file the cache does not hold is read around it or streamed through it, whichever the device
  // does faster now (read_path.cpp, cold_probe.cpp); where the file system refuses O_DIRECT, streamed.
  ReadPath path = ChooseReadPath(text.File, text.Size, PhysicalMemoryBytes());
  if (path == ReadPath::Direct) {
    const int direct = OpenDirect(text.File, request.Name);
    path = direct >= 0 ? ChooseColdPath(text.File, direct, text.Size) : ReadPath::Streamed;
    if (path == ReadPath::Direct) {
      text.Direct = DirectFile{direct, text.File, text.Size};
      text.Source = DirectFileSource(&text.Direct);
    } else if (direct >= 0) {
      close(direct);
    }
  }
  if (path == ReadPath::Streamed) {
    text.Streamed = StreamedFile{text.File, text.Size};
    AdviseStreamed(text.Streamed);
    text.Source = StreamedFileSource(&text.Streamed);
  }
  return {};
}

void CloseTextSource(OpenedText& text) {
  if (text.Decoded != nullptr) {
    CloseCompressedSource(*text.Decoded);
    delete text.Decoded;
    text.Decoded = nullptr;
  }
  delete text.Share;
  text.Share = nullptr;
  if (text.Sniffed != nullptr) {
    CloseStreamDecoding(*text.Sniffed);
    delete text.Sniffed;
    text.Sniffed = nullptr;
  }
  if (text.Direct.Direct >= 0) close(text.Direct.Direct);
  text.Direct = DirectFile{-1, -1, 0};
  text.Streamed = StreamedFile{};
  if (text.File >= 0) close(text.File);
  text.File = -1;
  text.Range.File = -1;
  text.Source = TextSource{};
}

void PrintSourceRefusal(const char* name, const SourceRefusal& refusal) {
  const auto detailLength = static_cast<int>(refusal.Detail.size());
  switch (refusal.Problem) {
    case SourceProblem::None:
      return;
    case SourceProblem::TextIsTheDump:
      std::printf("Wispmark: %s file is %.*s itself, which would be overwritten by the dump.\n", name, detailLength,
                  refusal.Detail.data());
      return;
    case SourceProblem::CannotOpen:
      PrintCantOpen(name, refusal.Error);
      return;
    case SourceProblem::CannotTakeSize:
      std::printf("Wispmark: Can't take the size of %s file (%s).\n", name, std::strerror(refusal.Error));
      return;
    case SourceProblem::NotFileOrStream:
      std::printf("Wispmark: %s is neither a regular file nor a pipe, FIFO, character device or socket.\n", name);
      return;
    case SourceProblem::StreamNotShared:
      std::printf("Wispmark: %s is not a regular file; Wispmark-mpi searches regular files only.\n", name);
      return;
    case SourceProblem::CompressedShared:
      std::printf(
          "Wispmark: %s is compressed (%.*s); Wispmark-mpi does not share out compressed files yet: search it "
          "with Wispmark, or decompress it first.\n",
          name, detailLength, refusal.Detail.data());
      return;
    case SourceProblem::CannotDecode:
      std::printf("Wispmark: Can't decode %s file (%s).\n", name, std::strerror(refusal.Error));
      return;
    case SourceProblem::NoMemory:
      std::printf("\nWispmark: Needed memory allocation denied!\n\n");
      return;
  }
}

void RefuseSource(const char* name, const SourceRefusal& refusal) {
  PrintSourceRefusal(name, refusal);
  std::exit(1);
}

}  // namespace wispmark
