// The team of the ring's parallel region, started before the dump is touched: a team the system
// cannot give is refused (exit code 1) with its reason, and the runtime keeps the started threads
// for the ring's region of the same size. Main thread only.
#pragma once

#include <cstdint>

namespace wispmark {

// A team whose start would overrun the starting thread's stack (the runtime dies of it by
// SIGSEGV): refused before anything is allocated for it.
void RefuseTeamBeyondTheStack(int32_t threads);

// Probes the team's threads where a limit could refuse them, then starts the team once.
void StartTeam(int32_t threads);

}  // namespace wispmark
