// Reads one block of the textual file straight into the Master-Buffer, in slices that the
// OpenMP team reads at the same time, each with pread at its own 64-bit file offset.
#pragma once

#include <atomic>
#include <cstdint>

struct BlockRead {
  int File;
  uint8_t* Destination;
  uint64_t Length;
  uint64_t FileOffset;
  uint64_t SliceBytes;
  int Slices;
  std::atomic<int> Remaining;   // slices not yet done
  std::atomic<bool> Short;      // a slice got fewer bytes than asked: the file shrank, or a read error
  uint64_t FinishedTimeStamp;   // when the last slice was done
  int32_t FinishedClock;
};

// Slices small enough that the team shares them evenly.
void PlanBlockRead(BlockRead& read, int file, uint8_t* destination, uint64_t length, uint64_t fileOffset);

// One slice; any thread, any order. The thread that completes the last one stamps the time.
void ReadBlockSlice(void* blockRead, int slice);

// Every slice of a planned block, read by the team now.
void ReadPlannedBlock(BlockRead& read);
