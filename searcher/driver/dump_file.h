// Wispmark.txt for one search: opened, locked for this run and emptied, as fopen "wb" would
// leave it; or a refusal (exit code 1) that has changed nothing: a dump in use by another search,
// a FIFO, a file that cannot be opened or emptied. A device (a link to /dev/null) is returned
// as it is. Called once, on the main thread, after the team is started.
#pragma once

namespace wispmark {

[[nodiscard]] int OpenDumpFile();

}  // namespace wispmark
