// Preloaded into one process of a Wispmark-mpi run by the tests: the process dies by SIGKILL at
// its n-th pread (WISPMARK_DIE_AT_READ=n), mid-stream, as a node that fails would.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace {

std::atomic<long> Reads{0};

}  // namespace

extern "C" ssize_t pread(int descriptor, void* destination, size_t length, off_t offset) {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const Pread real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
  static const long dieAt = [] {
    const char* setting = std::getenv("WISPMARK_DIE_AT_READ");
    return setting ? std::atol(setting) : 0;
  }();
  if (dieAt > 0 && Reads.fetch_add(1) + 1 == dieAt) kill(getpid(), SIGKILL);
  return real(descriptor, destination, length, offset);
}

extern "C" ssize_t pread64(int descriptor, void* destination, size_t length, off_t offset) {
  return pread(descriptor, destination, length, offset);
}
