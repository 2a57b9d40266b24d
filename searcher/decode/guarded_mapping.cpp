#include "searcher/decode/guarded_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace wispmark {

namespace {

// More than the mappings a run or a test holds at once.
constexpr int kEntries = 16;

struct Entry {
  std::atomic<bool> Taken{false};  // claimed by MapGuarded, released by UnmapGuarded
  std::atomic<uintptr_t> Begin{0};
  std::atomic<uintptr_t> End{0};  // 0: no mapping to guard
  std::atomic<bool> Faulted{false};
};

Entry gEntries[kEntries];
// Written once, before the handler is installed; read by the handler.
struct sigaction gPrevious;
uintptr_t gPageBytes;
std::once_flag gInstalled;

// Runs on the thread that touched the page, in the middle of any code: only system calls and
// lock-free atomics here.
void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Entry& entry : gEntries) {
    if (address < entry.Begin.load(std::memory_order_acquire) || address >= entry.End.load(std::memory_order_acquire))
      continue;
    void* page = reinterpret_cast<void*>(address & ~(gPageBytes - 1));
    if (mmap(page, gPageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    entry.Faulted.store(true, std::memory_order_release);
    return;
  }
  // Not ours: as if the handler had never been installed.
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(signal, info, context);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &plain, nullptr);
  // A fault comes again when the instruction runs again; a sent signal must be sent again.
  if (info->si_code <= 0) raise(SIGBUS);
}

void InstallHandler() {
  gPageBytes = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &gPrevious);
}

}  // namespace

bool MapGuarded(GuardedMapping& mapping, int file, uint64_t size) {
  mapping = GuardedMapping{{}, file, -1};
  if (size == 0) return true;
  std::call_once(gInstalled, InstallHandler);
  int entry = 0;
  for (bool expected = false; entry < kEntries; ++entry, expected = false)
    if (gEntries[entry].Taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) break;
  if (entry == kEntries) {
    errno = EMFILE;
    return false;
  }
  void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
  if (bytes == MAP_FAILED) {
    const int error = errno;
    gEntries[entry].Taken.store(false, std::memory_order_release);
    errno = error;
    return false;
  }
  Entry& guarded = gEntries[entry];
  guarded.Faulted.store(false, std::memory_order_relaxed);
  guarded.Begin.store(reinterpret_cast<uintptr_t>(bytes), std::memory_order_release);
  guarded.End.store(reinterpret_cast<uintptr_t>(bytes) + size, std::memory_order_release);
  mapping.Bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size);
  mapping.Entry = entry;
  return true;
}

bool MappingIntact(const GuardedMapping& mapping) {
  if (mapping.File < 0 || mapping.Entry < 0) return true;
  if (gEntries[mapping.Entry].Faulted.load(std::memory_order_acquire)) return false;
  struct stat now {};
  return fstat(mapping.File, &now) == 0 && static_cast<uint64_t>(now.st_size) >= mapping.Bytes.size();
}

void UnmapGuarded(GuardedMapping& mapping) {
  if (mapping.Entry >= 0) {
    Entry& guarded = gEntries[mapping.Entry];
    guarded.End.store(0, std::memory_order_release);
    guarded.Begin.store(0, std::memory_order_release);
    munmap(const_cast<uint8_t*>(mapping.Bytes.data()), mapping.Bytes.size());
    guarded.Taken.store(false, std::memory_order_release);
  }
  mapping = GuardedMapping{};
}

}  // namespace wispmark
