// The team of the ring's parallel region, started before the dump is touched: a team the system
// cannot give is refused (exit code 1) with its reason, and the runtime keeps the started threads
// for the ring's region of the same size. Called once, on the main thread.
#pragma once

#include <cstdint>

namespace wispmark {

void StartTeam(int32_t threads);

}  // namespace wispmark
