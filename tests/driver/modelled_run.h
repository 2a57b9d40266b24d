// A run of the whole program against the shared reference's model of the same bytes under the
// name it was given: exit code, count line, the console's head with its progress lines, the
// refusal that ends it, and the dump byte for byte.
#pragma once

#include <string>
#include <vector>

#include "tests/driver/wispmark_runner.h"

// parameters: the command line's parameters as the run had them; threads: its OMP_NUM_THREADS.
void ExpectAsModelled(const WispmarkRun& run, const std::string& bytes, const std::vector<std::string>& parameters,
                      const std::string& threads);
