#include "searcher/driver/process_start.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace wispmark {

// Measured with other programs holding cores: a short run is 15 to 25 % slower, and burns half
// as much processor time again, when the runtime's threads spin in its barriers. The runtime
// reads its wait policy only when it starts, so set it and start once more; a policy given by
// the user stays as it is, and whatever fails leaves the run going as it is.
void PreferSleepingThreads(char** argumentVector) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  // Started through the dynamic loader (no interpreter of its own): /proc/self/exe is the
  // loader, which would take the string for the program to run.
  if (getauxval(AT_BASE) == 0) return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  // By its own path, so that the process keeps its name, if that path is still this program;
  // else (a deleted or replaced file) through the kernel's link to the running file.
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  struct stat running, named;
  if (length > 0 && stat("/proc/self/exe", &running) == 0) {
    path[length] = '\0';
    if (stat(path, &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino)
      execv(path, argumentVector);
  }
  execv("/proc/self/exe", argumentVector);
  unsetenv("OMP_WAIT_POLICY");
}

// A closed descriptor 0, 1 or 2 would be given to the next file opened, and Wispmark.txt
// would then receive the console lines: hold them on /dev/null before anything is opened.
void HoldStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor, which is this one: the lower ones are open by now.
    const int held = open("/dev/null", O_RDWR);
    if (held < 0) return;
    if (held != descriptor) {
      dup2(held, descriptor);
      close(held);
    }
  }
}

}  // namespace wispmark
