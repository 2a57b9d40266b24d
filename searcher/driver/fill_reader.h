// Reads bytes of the textual file straight into the Master-Buffer with pread at a 64-bit file
// offset; any thread may read its own range at the same time as the others.
#pragma once

#include <cstdint>

// False when the file delivers fewer bytes than asked: it shrank, or a read failed.
[[nodiscard]] bool ReadFileBytes(int file, uint8_t* destination, uint64_t length, uint64_t fileOffset);
