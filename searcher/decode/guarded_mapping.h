// A read-only mapping of a file that survives the file shrinking under it. A page past the
// file's new end raises SIGBUS when touched; the handler installed here puts a page of zeros in
// its place and notes the fault, so the thread that touched it goes on reading zeros instead of
// dying. Zeros are no trustworthy bytes: whoever hands on what was made from the mapping asks
// MappingIntact first, which also catches the tail of the last page, which the system zeroes
// without any fault.
//
// Shared state, per registered mapping (a fixed table, so that the handler takes no lock):
//   - Begin, End: set by MapGuarded (release) before any other thread sees the mapping, cleared
//     by UnmapGuarded once no thread reads it; the handler reads them (acquire).
//   - Faulted: set by the handler on whichever thread touched a lost page (release); read by
//     MappingIntact (acquire).
// A SIGBUS outside every mapping is passed to the handler that was there before, or ends the
// process as it would have.
#pragma once

#include <cstdint>
#include <span>

namespace wispmark {

struct GuardedMapping {
  std::span<const uint8_t> Bytes;  // empty for a file of no bytes
  int File = -1;                   // the mapped file's descriptor, or -1 for memory in hand
  int Entry = -1;                  // its place in the table, -1 when not registered
};

// Maps `size` bytes of `file`; false, with errno set, when the system refuses. A file of no
// bytes gives an empty mapping. More mappings at once than the table holds are refused (EMFILE).
[[nodiscard]] bool MapGuarded(GuardedMapping& mapping, int file, uint64_t size);

// Whether every byte read from the mapping so far was the file's: no lost page was touched and
// the file is still as long as it was. Memory in hand (File -1) is always intact.
[[nodiscard]] bool MappingIntact(const GuardedMapping& mapping);

// Unmaps and unregisters; only once no thread reads the mapping. Safe on an empty one.
void UnmapGuarded(GuardedMapping& mapping);

}  // namespace wispmark
