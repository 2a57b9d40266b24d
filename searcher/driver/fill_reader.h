// Reads one block of the textual file straight into the Master-Buffer. Large blocks are read
// by the OpenMP team, each thread preading its own slice at 64-bit file offsets.
#pragma once

#include <cstdint>

// False when fewer bytes than asked arrived (the file shrank, or a read error).
[[nodiscard]] bool ReadFileBlock(int file, uint8_t* destination, uint64_t length, uint64_t fileOffset);
