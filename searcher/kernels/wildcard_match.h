// The wildcard matcher: does the whole text match the whole pattern? Nine wildcards, ASCII
// letters compared without regard to case, bytes 0x80 and above by value, no escapes.
// Runs in time bounded by pattern length x text length, allocates nothing, keeps no state
// between calls, and reads no byte outside pattern[0..patternLength-1] and text[0..textLength-1].
// The text's ASCII letters may come in either case: the result is the same.
//
// The pattern is compiled once into a WildcardProgram: cheap exact filters (length bounds, the
// literal prefix and suffix) and a bit-parallel automaton for the part between them. A compiled
// program is plain data: after CompileWildcardProgram it is only read, so any number of threads
// may match with one program at once.
#pragma once

#include <cstdint>

namespace wispmark {

inline constexpr int32_t kWildcardMaxPatternLength = 126;

struct WildcardProgram {
  // One automaton step for one text byte: positions in `Advance` move one position on, positions
  // in `Stay` (run wildcards) remain where they are. Bit i is middle position i.
  struct StepMasks {
    uint64_t Advance;
    uint64_t Stay;
  };

  int32_t PatternLength;
  int32_t MinimumTextLength;  // one byte per '#', '$', '~' and ordinary byte
  int32_t MaximumTextLength;  // adds one per '@', '^', '|'; INT32_MAX with a run wildcard
  int32_t PrefixLength;       // ordinary bytes before the first wildcard
  int32_t SuffixLength;       // ordinary bytes after the last wildcard
  // The first min(PrefixLength, 8) bytes in one little-endian word, and the last
  // min(SuffixLength, 8) bytes at the top of one word, both folded under `LiteralMask`.
  uint64_t PrefixHeadValue, PrefixHeadMask;
  uint64_t SuffixTailValue, SuffixTailMask;
  // Per pattern position: 0xDF for an ASCII letter (drops the case bit), else 0xFF; the value is
  // the pattern byte under that mask.
  uint8_t LiteralValue[kWildcardMaxPatternLength];
  uint8_t LiteralMask[kWildcardMaxPatternLength];

  // The middle: pattern[PrefixLength .. PatternLength - SuffixLength - 1].
  int32_t MiddleLength;
  bool MiddleDecidedByLength;  // only '*', '@', '#' there: the length bounds alone decide
  bool MiddleWide;             // more than 63 middle positions: the state needs two words
  uint64_t Epsilon[2];         // positions that may be passed over without a byte (runs, optional ones)
  uint64_t Initial[2];         // start state, closed over `Epsilon`
  uint64_t Absorbing[2];       // positions with only '*' after them: any rest of the text matches
  StepMasks Low[256];          // bits 0..63 of the step masks, indexed by text byte
  StepMasks High[256];         // bits 64..127, read only when MiddleWide
};

// patternLength 0 to kWildcardMaxPatternLength; the program is fully overwritten.
void CompileWildcardProgram(const uint8_t* pattern, int32_t patternLength, WildcardProgram& program);

// textLength >= 0.
[[nodiscard]] bool MatchWildcardProgram(const WildcardProgram& program, const uint8_t* text, int32_t textLength);

// Compiles on the stack (about a microsecond) and matches once; a loop over many lines compiles
// once and calls MatchWildcardProgram.
// patternLength 1 to kWildcardMaxPatternLength; textLength >= 0.
[[nodiscard]] bool WildcardMatch(const uint8_t* pattern, int32_t patternLength, const uint8_t* text,
                                 int32_t textLength);

}  // namespace wispmark
