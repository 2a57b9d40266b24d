// What a searching program does first, before it opens anything: the standard descriptors held
// open, and the OpenMP runtime restarted with sleeping threads. Main thread, once, at the start.
#pragma once

namespace wispmark {

// Unless OMP_WAIT_POLICY is set: sets it to PASSIVE and runs the program once more with the same
// arguments; returns only when the restart cannot be made (the run then goes on as it is).
void PreferSleepingThreads(char** argumentVector);

// Descriptors 0 to 2, when closed, opened on /dev/null, so that no file opened later becomes one.
void HoldStandardDescriptors();

}  // namespace wispmark
