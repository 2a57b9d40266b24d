// Loaded with LD_PRELOAD into Wispmark by the I/O failure tests: fails the n-th call of one kind
// on the textual file or on the dump, as a failing disk, a shrinking file or a full disk would.
//
//   WISPMARK_FAULT=kind:n:outcome    n counts from 1; "n+" fails the n-th call and every later one
//     kind     text-read   read, pread, pread64, readv, preadv, preadv64, fread on the textual file
//              dump-write  write, pwrite, pwrite64, writev, pwritev, copy_file_range, fwrite,
//                          fwrite_unlocked, fputs, and fflush with bytes pending, on Wispmark.txt
//              dump-close  close or fclose of Wispmark.txt (the file is closed, then the call fails)
//     outcome  an errno name (EIO, ENOSPC, EINTR, ...) or number: the call fails with it, moving no byte
//              eof       (reads) returns 0, as if the file had shrunk
//              short     (reads) delivers half the bytes asked for, which a reader must ask again for
//              partial   (writes) writes the first half of the bytes and returns their count, as a
//                        disk that fills up mid-write does; every later write fails with ENOSPC
//   WISPMARK_FAULT_TEXT=name         the textual file is the one whose path ends in "/name"; without
//                                    it, any regular file outside /proc, /sys and /dev opened read-only
//   WISPMARK_FAULT_LOG=path          appends "fired KIND N" when a fault fires, and at exit the calls
//                                    counted per kind ("text-read 12"), so that a test can aim at the
//                                    last call and know that its fault was met
//
// Thread-safe: the program reads and writes from many threads, so counters and the per-descriptor
// classification are atomics. glibc's stdio writes through internal calls that LD_PRELOAD can't
// see, which is why fwrite, fflush and fclose are intercepted themselves.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class Kind { TextRead, DumpWrite, DumpClose, Count };
constexpr const char* kKindNames[] = {"text-read", "dump-write", "dump-close"};
enum class Outcome { Errno, EndOfFile, Short, Partial };
// What a descriptor is; 0 means not classified yet (or closed since).
enum FileClass : unsigned char { kUnknown = 0, kText, kDump, kOther };

struct Fault {
  bool Armed = false;
  Kind Which = Kind::TextRead;
  long Position = 0;
  bool AndLater = false;
  Outcome Result = Outcome::Errno;
  int Error = 0;
};

struct Settings {
  Fault Planned;
  const char* TextName = nullptr;
  const char* LogPath = nullptr;
};

std::atomic<long> CallCounts[static_cast<int>(Kind::Count)];
// Set by a partial write: the disk is full from then on.
std::atomic<bool> DiskFull{false};
constexpr Fault kDiskFull{true, Kind::DumpWrite, 0, true, Outcome::Errno, ENOSPC};
constexpr int kClassifiedDescriptors = 4096;
std::atomic<unsigned char> DescriptorClass[kClassifiedDescriptors];

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int ErrnoByName(std::string_view name) {
  struct Named {
    const char* Name;
    int Value;
  };
  static constexpr Named kNames[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EINTR", EINTR},
                                     {"EFBIG", EFBIG}, {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
                                     {"EROFS", EROFS}, {"EPIPE", EPIPE},   {"ENXIO", ENXIO},   {"ESTALE", ESTALE}};
  for (const Named& named : kNames)
    if (name == named.Name) return named.Value;
  return std::atoi(std::string(name).c_str());
}

Fault ParseFault(const char* text) {
  Fault fault;
  if (text == nullptr || *text == '\0') return fault;
  const std::string_view whole(text);
  const size_t first = whole.find(':');
  const size_t second = first == std::string_view::npos ? first : whole.find(':', first + 1);
  if (second == std::string_view::npos) {
    std::fprintf(stderr, "fault injection: WISPMARK_FAULT=%s is not kind:n:outcome\n", text);
    std::abort();
  }
  const std::string_view kind = whole.substr(0, first);
  std::string position(whole.substr(first + 1, second - first - 1));
  const std::string_view outcome = whole.substr(second + 1);
  bool known = false;
  for (int index = 0; index < static_cast<int>(Kind::Count); ++index)
    if (kind == kKindNames[index]) {
      fault.Which = static_cast<Kind>(index);
      known = true;
    }
  if (!position.empty() && position.back() == '+') {
    fault.AndLater = true;
    position.pop_back();
  }
  fault.Position = std::atol(position.c_str());
  if (outcome == "eof") {
    fault.Result = Outcome::EndOfFile;
  } else if (outcome == "short") {
    fault.Result = Outcome::Short;
  } else if (outcome == "partial") {
    fault.Result = Outcome::Partial;
    fault.Error = ENOSPC;
  } else {
    fault.Result = Outcome::Errno;
    fault.Error = ErrnoByName(outcome);
  }
  if (!known || fault.Position < 1 || (fault.Result == Outcome::Errno && fault.Error <= 0)) {
    std::fprintf(stderr, "fault injection: WISPMARK_FAULT=%s is not kind:n:outcome\n", text);
    std::abort();
  }
  fault.Armed = true;
  return fault;
}

const Settings& TheSettings() {
  static const Settings settings = [] {
    Settings read;
    read.Planned = ParseFault(std::getenv("WISPMARK_FAULT"));
    read.TextName = std::getenv("WISPMARK_FAULT_TEXT");
    read.LogPath = std::getenv("WISPMARK_FAULT_LOG");
    return read;
  }();
  return settings;
}

void Log(const char* line) {
  const char* path = TheSettings().LogPath;
  if (path == nullptr) return;
  using WriteFunction = ssize_t (*)(int, const void*, size_t);
  static const auto realWrite = Real<WriteFunction>("write");
  const int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return;
  realWrite(log, line, std::strlen(line));
  using CloseFunction = int (*)(int);
  static const auto realClose = Real<CloseFunction>("close");
  realClose(log);
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

FileClass Classify(int descriptor) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char target[4096];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return kOther;
  const std::string_view path(target, static_cast<size_t>(length));
  if (EndsWith(path, "/Wispmark.txt")) return kDump;
  if (const char* name = TheSettings().TextName; name != nullptr) {
    const std::string_view wanted(name);
    const bool named =
        path.size() > wanted.size() && EndsWith(path, wanted) && path[path.size() - wanted.size() - 1] == '/';
    return named ? kText : kOther;
  }
  if (path.starts_with("/proc/") || path.starts_with("/sys/") || path.starts_with("/dev/")) return kOther;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return kOther;
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? kText : kOther;
}

FileClass ClassOf(int descriptor) {
  if (descriptor < 0) return kOther;
  if (descriptor >= kClassifiedDescriptors) return Classify(descriptor);
  unsigned char known = DescriptorClass[descriptor].load(std::memory_order_relaxed);
  if (known == kUnknown) {
    known = Classify(descriptor);
    DescriptorClass[descriptor].store(known, std::memory_order_relaxed);
  }
  return static_cast<FileClass>(known);
}

void Forget(int descriptor) {
  if (descriptor >= 0 && descriptor < kClassifiedDescriptors)
    DescriptorClass[descriptor].store(kUnknown, std::memory_order_relaxed);
}

// Counts a call of this kind; returns the fault to inject into it, or nullptr.
const Fault* Count(Kind kind) {
  const long call = CallCounts[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (kind == Kind::DumpWrite && DiskFull.load(std::memory_order_relaxed)) return &kDiskFull;
  const Fault& fault = TheSettings().Planned;
  if (!fault.Armed || fault.Which != kind) return nullptr;
  if (call != fault.Position && !(fault.AndLater && call > fault.Position)) return nullptr;
  if (fault.Result == Outcome::Partial) DiskFull.store(true, std::memory_order_relaxed);
  char line[64];
  std::snprintf(line, sizeof line, "fired %s %ld\n", kKindNames[static_cast<int>(kind)], call);
  Log(line);
  return &fault;
}

const Fault* CountIf(int descriptor, FileClass wanted, Kind kind) {
  return ClassOf(descriptor) == wanted ? Count(kind) : nullptr;
}

// glibc's public FILE keeps its error and end flags here; ferror and feof read them.
constexpr int kStreamErrorSeen = 0x20;
constexpr int kStreamEndSeen = 0x10;

__attribute__((destructor)) void WriteCounts() {
  char lines[256];
  int used = 0;
  for (int index = 0; index < static_cast<int>(Kind::Count); ++index)
    used += std::snprintf(lines + used, sizeof lines - static_cast<size_t>(used), "%s %ld\n", kKindNames[index],
                          CallCounts[index].load());
  Log(lines);
}

using ReadFunction = ssize_t (*)(int, void*, size_t);
using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);
using VectorFunction = ssize_t (*)(int, const struct iovec*, int);
using VectorAtFunction = ssize_t (*)(int, const struct iovec*, int, off_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

// A read with the fault's outcome; `again` repeats the call for fewer bytes.
template <typename Again>
ssize_t FailRead(const Fault& fault, size_t count, Again again) {
  switch (fault.Result) {
    case Outcome::EndOfFile:
      return 0;
    case Outcome::Short:
      return again(count > 1 ? count / 2 : count);
    default:
      errno = fault.Error;
      return -1;
  }
}

// A write with the fault's outcome; `again` writes fewer bytes for real.
template <typename Again>
ssize_t FailWrite(const Fault& fault, size_t count, Again again) {
  if (fault.Result == Outcome::Partial && count > 1) {
    const ssize_t written = again(count / 2);
    if (written > 0) return written;  // a write that stops short; the next one meets the full disk
  }
  errno = fault.Error != 0 ? fault.Error : EIO;
  return -1;
}

size_t TotalLength(const struct iovec* vector, int count) {
  size_t total = 0;
  for (int index = 0; index < count; ++index) total += vector[index].iov_len;
  return total;
}

// The first half of a vector's bytes, as a vector of its own; returns its count of pieces.
constexpr int kMostPieces = 1024;
int HalfVector(const struct iovec* vector, int count, struct iovec* half) {
  size_t left = TotalLength(vector, count) / 2;
  int pieces = 0;
  for (int index = 0; index < count && index < kMostPieces && left > 0; ++index) {
    half[pieces] = vector[index];
    half[pieces].iov_len = std::min(left, vector[index].iov_len);
    left -= half[pieces++].iov_len;
  }
  return pieces;
}

}  // namespace

extern "C" {

ssize_t read(int descriptor, void* buffer, size_t count) {
  static const auto real = Real<ReadFunction>("read");
  if (const Fault* fault = CountIf(descriptor, kText, Kind::TextRead))
    return FailRead(*fault, count, [&](size_t fewer) { return real(descriptor, buffer, fewer); });
  return real(descriptor, buffer, count);
}

ssize_t pread(int descriptor, void* buffer, size_t count, off_t offset) {
  static const auto real = Real<PreadFunction>("pread");
  if (const Fault* fault = CountIf(descriptor, kText, Kind::TextRead))
    return FailRead(*fault, count, [&](size_t fewer) { return real(descriptor, buffer, fewer, offset); });
  return real(descriptor, buffer, count, offset);
}

ssize_t pread64(int descriptor, void* buffer, size_t count, off_t offset) {
  static const auto real = Real<PreadFunction>("pread64");
  if (const Fault* fault = CountIf(descriptor, kText, Kind::TextRead))
    return FailRead(*fault, count, [&](size_t fewer) { return real(descriptor, buffer, fewer, offset); });
  return real(descriptor, buffer, count, offset);
}

ssize_t readv(int descriptor, const struct iovec* vector, int count) {
  static const auto real = Real<VectorFunction>("readv");
  if (const Fault* fault = CountIf(descriptor, kText, Kind::TextRead)) {
    // A short vector read: the first buffer only, which is fewer bytes whenever there are two.
    return FailRead(*fault, TotalLength(vector, count), [&](size_t) { return real(descriptor, vector, 1); });
  }
  return real(descriptor, vector, count);
}

ssize_t preadv(int descriptor, const struct iovec* vector, int count, off_t offset) {
  static const auto real = Real<VectorAtFunction>("preadv");
  if (const Fault* fault = CountIf(descriptor, kText, Kind::TextRead))
    return FailRead(*fault, TotalLength(vector, count), [&](size_t) { return real(descriptor, vector, 1, offset); });
  return real(descriptor, vector, count, offset);
}

ssize_t preadv64(int descriptor, const struct iovec* vector, int count, off_t offset) {
  static const auto real = Real<VectorAtFunction>("preadv64");
  if (const Fault* fault = CountIf(descriptor, kText, Kind::TextRead))
    return FailRead(*fault, TotalLength(vector, count), [&](size_t) { return real(descriptor, vector, 1, offset); });
  return real(descriptor, vector, count, offset);
}

size_t fread(void* buffer, size_t size, size_t items, FILE* stream) {
  using Function = size_t (*)(void*, size_t, size_t, FILE*);
  static const auto real = Real<Function>("fread");
  if (size != 0 && items != 0)
    if (const Fault* fault = CountIf(fileno(stream), kText, Kind::TextRead)) {
      if (fault->Result == Outcome::Short && items > 1) return real(buffer, size, items / 2, stream);
      stream->_flags |= fault->Result == Outcome::EndOfFile ? kStreamEndSeen : kStreamErrorSeen;
      if (fault->Result != Outcome::EndOfFile) errno = fault->Error != 0 ? fault->Error : EIO;
      return 0;
    }
  return real(buffer, size, items, stream);
}

ssize_t write(int descriptor, const void* buffer, size_t count) {
  static const auto real = Real<WriteFunction>("write");
  if (const Fault* fault = CountIf(descriptor, kDump, Kind::DumpWrite))
    return FailWrite(*fault, count, [&](size_t fewer) { return real(descriptor, buffer, fewer); });
  return real(descriptor, buffer, count);
}

ssize_t pwrite(int descriptor, const void* buffer, size_t count, off_t offset) {
  static const auto real = Real<PwriteFunction>("pwrite");
  if (const Fault* fault = CountIf(descriptor, kDump, Kind::DumpWrite))
    return FailWrite(*fault, count, [&](size_t fewer) { return real(descriptor, buffer, fewer, offset); });
  return real(descriptor, buffer, count, offset);
}

ssize_t pwrite64(int descriptor, const void* buffer, size_t count, off_t offset) {
  static const auto real = Real<PwriteFunction>("pwrite64");
  if (const Fault* fault = CountIf(descriptor, kDump, Kind::DumpWrite))
    return FailWrite(*fault, count, [&](size_t fewer) { return real(descriptor, buffer, fewer, offset); });
  return real(descriptor, buffer, count, offset);
}

ssize_t writev(int descriptor, const struct iovec* vector, int count) {
  static const auto real = Real<VectorFunction>("writev");
  if (const Fault* fault = CountIf(descriptor, kDump, Kind::DumpWrite)) {
    struct iovec half[kMostPieces];
    return FailWrite(*fault, TotalLength(vector, count),
                     [&](size_t) { return real(descriptor, half, HalfVector(vector, count, half)); });
  }
  return real(descriptor, vector, count);
}

ssize_t pwritev(int descriptor, const struct iovec* vector, int count, off_t offset) {
  static const auto real = Real<VectorAtFunction>("pwritev");
  if (const Fault* fault = CountIf(descriptor, kDump, Kind::DumpWrite)) {
    struct iovec half[kMostPieces];
    return FailWrite(*fault, TotalLength(vector, count),
                     [&](size_t) { return real(descriptor, half, HalfVector(vector, count, half), offset); });
  }
  return real(descriptor, vector, count, offset);
}

ssize_t copy_file_range(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t count, unsigned flags) {
  using Function = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned);
  static const auto real = Real<Function>("copy_file_range");
  if (const Fault* fault = CountIf(to, kDump, Kind::DumpWrite))
    return FailWrite(*fault, count, [&](size_t fewer) { return real(from, fromOffset, to, toOffset, fewer, flags); });
  return real(from, fromOffset, to, toOffset, count, flags);
}

// A failing stdio write: the bytes that fit are passed on (partial), the stream's error flag is set.
static size_t FailStreamWrite(const Fault& fault, const void* buffer, size_t size, size_t items, FILE* stream,
                              size_t (*real)(const void*, size_t, size_t, FILE*)) {
  size_t written = 0;
  if (fault.Result == Outcome::Partial && items > 1) written = real(buffer, size, items / 2, stream);
  stream->_flags |= kStreamErrorSeen;
  errno = fault.Error != 0 ? fault.Error : EIO;
  return written;
}

size_t fwrite(const void* buffer, size_t size, size_t items, FILE* stream) {
  using Function = size_t (*)(const void*, size_t, size_t, FILE*);
  static const auto real = Real<Function>("fwrite");
  if (size != 0 && items != 0)
    if (const Fault* fault = CountIf(fileno(stream), kDump, Kind::DumpWrite))
      return FailStreamWrite(*fault, buffer, size, items, stream, real);
  return real(buffer, size, items, stream);
}

size_t fwrite_unlocked(const void* buffer, size_t size, size_t items, FILE* stream) {
  using Function = size_t (*)(const void*, size_t, size_t, FILE*);
  static const auto real = Real<Function>("fwrite_unlocked");
  if (size != 0 && items != 0)
    if (const Fault* fault = CountIf(fileno(stream), kDump, Kind::DumpWrite))
      return FailStreamWrite(*fault, buffer, size, items, stream, real);
  return real(buffer, size, items, stream);
}

int fputs(const char* text, FILE* stream) {
  using Function = int (*)(const char*, FILE*);
  static const auto real = Real<Function>("fputs");
  if (*text != '\0')
    if (const Fault* fault = CountIf(fileno(stream), kDump, Kind::DumpWrite)) {
      stream->_flags |= kStreamErrorSeen;
      errno = fault->Error != 0 ? fault->Error : EIO;
      return EOF;
    }
  return real(text, stream);
}

int fflush(FILE* stream) {
  using Function = int (*)(FILE*);
  static const auto real = Real<Function>("fflush");
  if (stream != nullptr && __fpending(stream) > 0)
    if (const Fault* fault = CountIf(fileno(stream), kDump, Kind::DumpWrite)) {
      stream->_flags |= kStreamErrorSeen;
      errno = fault->Error != 0 ? fault->Error : EIO;
      return EOF;
    }
  return real(stream);
}

int close(int descriptor) {
  using Function = int (*)(int);
  static const auto real = Real<Function>("close");
  const Fault* fault = CountIf(descriptor, kDump, Kind::DumpClose);
  const int result = real(descriptor);
  Forget(descriptor);
  if (fault == nullptr) return result;
  errno = fault->Error != 0 ? fault->Error : EIO;
  return -1;
}

int fclose(FILE* stream) {
  using Function = int (*)(FILE*);
  static const auto real = Real<Function>("fclose");
  const int descriptor = fileno(stream);
  const Fault* fault = CountIf(descriptor, kDump, Kind::DumpClose);
  const int result = real(stream);
  Forget(descriptor);
  if (fault == nullptr) return result;
  errno = fault->Error != 0 ? fault->Error : EIO;
  return EOF;
}

}  // extern "C"
