#include "searcher/driver/dump_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "searcher/driver/refusal.h"

namespace wispmark {

namespace {

// Below this an old dump is truncated in place: cheap, and no thread is started for it.
constexpr off_t kLargeOldDump = 64 << 20;
constexpr const char* kDumpName = "Wispmark.txt";

// The last close of a file whose name is gone frees its blocks: done by a thread of its own
// while the search runs, or here when no thread can be had.
void CloseAside(int file) {
  pthread_t closer;
  auto closeFile = [](void* argument) -> void* {
    close(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
    return nullptr;
  };
  if (pthread_create(&closer, nullptr, closeFile, reinterpret_cast<void*>(static_cast<intptr_t>(file))) == 0) {
    pthread_detach(closer);
  } else {
    close(file);
  }
}

// Empties the locked dump, as fopen "wb" would. Truncating a large old dump costs about a second
// per 1.6 GB, all before the first line is written; when the old dump is a plain file of ours
// with one name, a new file, locked before anyone can see it, takes its name and mode at once,
// and the old one's blocks are freed aside. Anything else is truncated in place.
int EmptyDumpFile(int dump, const struct stat& opened) {
  struct stat named;
  if (opened.st_size >= kLargeOldDump && lstat(kDumpName, &named) == 0 && S_ISREG(named.st_mode) &&
      named.st_ino == opened.st_ino && named.st_dev == opened.st_dev && named.st_nlink == 1 &&
      named.st_uid == geteuid()) {
    char temporary[] = "Wispmark.txt.XXXXXX";
    const int fresh = mkostemp(temporary, O_CLOEXEC);
    if (fresh >= 0) {
      if (flock(fresh, LOCK_EX | LOCK_NB) == 0 && fchmod(fresh, named.st_mode & 07777) == 0 &&
          rename(temporary, kDumpName) == 0) {
        CloseAside(dump);
        return fresh;
      }
      unlink(temporary);
      close(fresh);
    }
  }
  if (ftruncate(dump, 0) != 0) RefuseToOpen(kDumpName, errno);
  return dump;
}

// Wispmark.txt, locked for this run and empty. A second search in the same folder is refused
// before it changes anything: the lock is on the file the name leads to, taken before it is
// emptied, and it ends with the process that holds it. A FIFO is refused instead of waiting for
// a reader; a device (a link to /dev/null) is written as it is, without a lock.
}  // namespace

int OpenDumpFile() {
  for (;;) {
    const int dump = open(kDumpName, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (dump < 0) {
      struct stat named;
      if (errno == ENXIO && stat(kDumpName, &named) == 0 && S_ISFIFO(named.st_mode))
        Refuse(1, "Wispmark: Can't open Wispmark.txt file.\nWispmark: It is a FIFO, not a regular file.\n");
      RefuseToOpen(kDumpName, errno);
    }
    struct stat opened;
    if (fstat(dump, &opened) != 0) RefuseToOpen(kDumpName, errno);
    if (S_ISFIFO(opened.st_mode))
      Refuse(1, "Wispmark: Can't open Wispmark.txt file.\nWispmark: It is a FIFO, not a regular file.\n");
    fcntl(dump, F_SETFL, fcntl(dump, F_GETFL) & ~O_NONBLOCK);
    if (!S_ISREG(opened.st_mode)) return dump;
    if (flock(dump, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      Refuse(1, "Wispmark: Wispmark.txt is in use by another search.\n");
    // Between the open and the lock the name may have been given to another file (a run that
    // replaced its old dump): then that file is the one to lock.
    struct stat named;
    if (stat(kDumpName, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
      return EmptyDumpFile(dump, opened);
    close(dump);
  }
}

}  // namespace wispmark
