// The start that Wispmark and Wispmark-mpi make, in one place: what must hold before anything
// else runs (before MPI_Init in Wispmark-mpi, whose start writes shared-memory files and starts
// threads), and the signals that stop a run, caught once set-up is done. Main thread only.
#pragma once

#include <atomic>

namespace wispmark {

// The signal that asked this process's run to stop; 0 before. Written by the handler that
// CatchStopSignals installs, on whichever thread the kernel picks, and by Wispmark-mpi's main
// thread (an earlier part stopped); read by the ring's writer and by a stream's waiting reads.
// Relaxed: the number is all it carries. The first stop stays.
extern std::atomic<int> Interrupt;

// First thing in main, before anything is opened or started:
//   - descriptors 0 to 2 held on /dev/null where they are closed, so that no file opened later
//     takes their place (the dump would receive the console);
//   - SIGPIPE and SIGXFSZ ignored: a closed console and a file-size limit become failed writes,
//     the first dropped by stdio, the second a stop of the run with whole lines;
//   - the soft processor-time limit lowered below the hard one, so that SIGXCPU comes while the
//     run can still stop after a whole line;
//   - the OpenMP wait policy made passive unless the user chose one; the runtime reads it only
//     when it starts, so the process runs itself again (execv, same arguments), and this start
//     runs once more in the new image, then returns. Whatever fails leaves the process as it is.
void StartProgram(char** argumentVector);

// Once set-up is done, just before the stream: SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGXCPU store
// their number into Interrupt instead of ending the process; a hang-up the caller ignores (nohup)
// stays ignored. Until then they end the process at once, as set-up may wait (a FIFO's open
// waits for its writer) and the usage text's speed probe must stop at Ctrl-C.
void CatchStopSignals();

}  // namespace wispmark
