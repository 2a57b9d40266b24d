// The byte classes of the wildcard rule, written plainly for the slow twins: ALPHA is the 52
// ASCII letters, everything else (0x80 and above too) is NON-ALPHA.
#pragma once

#include <cstdint>

inline bool IsAlphaByte(uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

// Ordinary bytes compare folded: only 'a'..'z' change.
inline uint8_t Fold(uint8_t byte) { return byte >= 'a' && byte <= 'z' ? byte - 0x20 : byte; }

// Whether a wildcard takes this byte: any byte for '*', '@', '#'; ALPHA for '.', '^', '$';
// NON-ALPHA for '`', '|', '~'.
inline bool InClass(uint8_t wildcard, uint8_t byte) {
  switch (wildcard) {
    case '*':
    case '@':
    case '#':
      return true;
    case '.':
    case '^':
    case '$':
      return IsAlphaByte(byte);
    default:
      return !IsAlphaByte(byte);
  }
}
