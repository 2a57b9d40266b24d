#include "searcher/kernels/wildcard_match.h"

#include <climits>
#include <cstring>

namespace wispmark {

// The pattern is a chain of positions, one per pattern byte; a set of live positions after each
// text byte is the whole state of the match, so no backtracking and no memory per line is needed.
// A run wildcard keeps its position on a byte of its class, every other position moves one on;
// run and optional-one wildcards may also be passed over without a byte (the epsilon moves).
// The state is a bit set: one AND/shift per byte for the moves, one addition for the epsilon moves.

namespace {

__extension__ typedef unsigned __int128 Wide;  // GCC and Clang: add with carry, double shifts

enum class Kind { Ordinary, Run, OptionalOne, ExactlyOne };
enum class ByteClass { Any, Alpha, NonAlpha };
constexpr ByteClass kByteClasses[] = {ByteClass::Any, ByteClass::Alpha, ByteClass::NonAlpha};

struct Position {
  Kind Form;
  ByteClass Class;  // for wildcards only
};

constexpr bool IsAlpha(uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

constexpr bool ClassHolds(ByteClass byteClass, uint8_t byte) {
  return byteClass == ByteClass::Any || (byteClass == ByteClass::Alpha) == IsAlpha(byte);
}

constexpr Position Classify(uint8_t byte) {
  switch (byte) {
    case '*':
      return {Kind::Run, ByteClass::Any};
    case '.':
      return {Kind::Run, ByteClass::Alpha};
    case '`':
      return {Kind::Run, ByteClass::NonAlpha};
    case '@':
      return {Kind::OptionalOne, ByteClass::Any};
    case '^':
      return {Kind::OptionalOne, ByteClass::Alpha};
    case '|':
      return {Kind::OptionalOne, ByteClass::NonAlpha};
    case '#':
      return {Kind::ExactlyOne, ByteClass::Any};
    case '$':
      return {Kind::ExactlyOne, ByteClass::Alpha};
    case '~':
      return {Kind::ExactlyOne, ByteClass::NonAlpha};
    default:
      return {Kind::Ordinary, ByteClass::Any};
  }
}

// Passes every live position over the epsilon positions that follow it. Within a block of
// consecutive epsilon positions, adding the live bits carries from the lowest live one to the
// position after the block; the XOR then leaves that whole stretch set.
template <typename Word>
inline Word CloseOverEpsilon(Word state, Word epsilon) {
  return state | ((epsilon + (state & epsilon)) ^ epsilon);
}

inline Wide MakeWide(uint64_t low, uint64_t high) { return (static_cast<Wide>(high) << 64) | low; }

// n bytes at p (0 <= n <= 8) as a little-endian word, zero above them; reads only p[0..n-1].
inline uint64_t LoadUpTo8(const uint8_t* p, int32_t n) {
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return head | (static_cast<uint64_t>(tail) << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return p[0] | (static_cast<uint64_t>(p[n >> 1]) << (8 * (n >> 1))) |
         (static_cast<uint64_t>(p[n - 1]) << (8 * (n - 1)));
}

bool LiteralBytesMatch(const WildcardProgram& program, int32_t patternStart, const uint8_t* text, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if ((text[i] & program.LiteralMask[patternStart + i]) != program.LiteralValue[patternStart + i]) return false;
  }
  return true;
}

bool MiddleMatchesNarrow(const WildcardProgram& program, const uint8_t* text, const uint8_t* end) {
  const uint64_t epsilon = program.Epsilon[0];
  const uint64_t absorbing = program.Absorbing[0];
  uint64_t state = program.Initial[0];
  for (; text < end; ++text) {
    if (state & absorbing) return true;
    const WildcardProgram::StepMasks& masks = program.Low[*text];
    state = CloseOverEpsilon(((state & masks.Advance) << 1) | (state & masks.Stay), epsilon);
    if (state == 0) return false;
  }
  return (state >> program.MiddleLength) & 1;
}

bool MiddleMatchesWide(const WildcardProgram& program, const uint8_t* text, const uint8_t* end) {
  const Wide epsilon = MakeWide(program.Epsilon[0], program.Epsilon[1]);
  const Wide absorbing = MakeWide(program.Absorbing[0], program.Absorbing[1]);
  Wide state = MakeWide(program.Initial[0], program.Initial[1]);
  for (; text < end; ++text) {
    if (state & absorbing) return true;
    const WildcardProgram::StepMasks& low = program.Low[*text];
    const WildcardProgram::StepMasks& high = program.High[*text];
    const Wide advance = MakeWide(low.Advance, high.Advance);
    const Wide stay = MakeWide(low.Stay, high.Stay);
    state = CloseOverEpsilon(((state & advance) << 1) | (state & stay), epsilon);
    if (state == 0) return false;
  }
  return static_cast<bool>((state >> program.MiddleLength) & 1);
}

}  // namespace

void CompileWildcardProgram(const uint8_t* pattern, int32_t patternLength, WildcardProgram& program) {
  std::memset(&program, 0, sizeof program);
  if (patternLength < 0) patternLength = 0;
  if (patternLength > kWildcardMaxPatternLength) patternLength = kWildcardMaxPatternLength;
  program.PatternLength = patternLength;

  int32_t firstWildcard = patternLength, lastWildcard = -1, optionalOnes = 0;
  bool hasRun = false;
  for (int32_t i = 0; i < patternLength; ++i) {
    const uint8_t byte = pattern[i];
    const Position position = Classify(byte);
    program.LiteralMask[i] = IsAlpha(byte) ? 0xDF : 0xFF;
    program.LiteralValue[i] = byte & program.LiteralMask[i];
    if (position.Form == Kind::Ordinary || position.Form == Kind::ExactlyOne) ++program.MinimumTextLength;
    if (position.Form == Kind::OptionalOne) ++optionalOnes;
    if (position.Form == Kind::Run) hasRun = true;
    if (position.Form != Kind::Ordinary) {
      if (firstWildcard == patternLength) firstWildcard = i;
      lastWildcard = i;
    }
  }
  program.MaximumTextLength = hasRun ? INT32_MAX : program.MinimumTextLength + optionalOnes;
  program.PrefixLength = firstWildcard;
  program.SuffixLength = lastWildcard < 0 ? 0 : patternLength - 1 - lastWildcard;

  for (int32_t i = 0; i < program.PrefixLength && i < 8; ++i) {
    program.PrefixHeadValue |= static_cast<uint64_t>(program.LiteralValue[i]) << (8 * i);
    program.PrefixHeadMask |= static_cast<uint64_t>(program.LiteralMask[i]) << (8 * i);
  }
  for (int32_t k = 1; k <= program.SuffixLength && k <= 8; ++k) {
    const int32_t i = patternLength - k;
    program.SuffixTailValue |= static_cast<uint64_t>(program.LiteralValue[i]) << (8 * (8 - k));
    program.SuffixTailMask |= static_cast<uint64_t>(program.LiteralMask[i]) << (8 * (8 - k));
  }

  // The automaton covers only the middle; class masks first, then one table entry per byte.
  const uint8_t* middle = pattern + program.PrefixLength;
  program.MiddleLength = patternLength - program.PrefixLength - program.SuffixLength;
  program.MiddleWide = program.MiddleLength > 63;
  program.MiddleDecidedByLength = true;
  Wide epsilon = 0, advanceOf[3] = {0, 0, 0}, stayOf[3] = {0, 0, 0}, ordinaryAdvance[256] = {};
  for (int32_t j = 0; j < program.MiddleLength; ++j) {
    const uint8_t byte = middle[j];
    const Position position = Classify(byte);
    const Wide bit = static_cast<Wide>(1) << j;
    if (byte != '*' && byte != '@' && byte != '#') program.MiddleDecidedByLength = false;
    switch (position.Form) {
      case Kind::Ordinary:
        ordinaryAdvance[byte] |= bit;
        if (IsAlpha(byte)) ordinaryAdvance[byte ^ 0x20] |= bit;
        break;
      case Kind::Run:
        epsilon |= bit;
        stayOf[static_cast<int>(position.Class)] |= bit;
        break;
      case Kind::OptionalOne:
        epsilon |= bit;
        advanceOf[static_cast<int>(position.Class)] |= bit;
        break;
      case Kind::ExactlyOne:
        advanceOf[static_cast<int>(position.Class)] |= bit;
        break;
    }
  }
  for (int byte = 0; byte < 256; ++byte) {
    Wide advance = ordinaryAdvance[byte], stay = 0;
    for (ByteClass byteClass : kByteClasses) {
      if (!ClassHolds(byteClass, static_cast<uint8_t>(byte))) continue;
      advance |= advanceOf[static_cast<int>(byteClass)];
      stay |= stayOf[static_cast<int>(byteClass)];
    }
    program.Low[byte] = {static_cast<uint64_t>(advance), static_cast<uint64_t>(stay)};
    program.High[byte] = {static_cast<uint64_t>(advance >> 64), static_cast<uint64_t>(stay >> 64)};
  }
  Wide absorbing = 0;
  for (int32_t j = program.MiddleLength - 1; j >= 0 && middle[j] == '*'; --j) absorbing |= static_cast<Wide>(1) << j;
  program.Absorbing[0] = static_cast<uint64_t>(absorbing);
  program.Absorbing[1] = static_cast<uint64_t>(absorbing >> 64);
  const Wide initial = CloseOverEpsilon(static_cast<Wide>(1), epsilon);
  program.Epsilon[0] = static_cast<uint64_t>(epsilon);
  program.Epsilon[1] = static_cast<uint64_t>(epsilon >> 64);
  program.Initial[0] = static_cast<uint64_t>(initial);
  program.Initial[1] = static_cast<uint64_t>(initial >> 64);
}

bool MatchWildcardProgram(const WildcardProgram& program, const uint8_t* text, int32_t textLength) {
  if (textLength < program.MinimumTextLength || textLength > program.MaximumTextLength) return false;

  // Literal ends first: one byte at each end rejects most lines, then one masked word each.
  const int32_t patternLength = program.PatternLength;
  if (program.PrefixLength > 0 && (text[0] & program.LiteralMask[0]) != program.LiteralValue[0]) return false;
  if (program.SuffixLength > 0 &&
      (text[textLength - 1] & program.LiteralMask[patternLength - 1]) != program.LiteralValue[patternLength - 1]) {
    return false;
  }
  const int32_t headBytes = textLength < 8 ? textLength : 8;
  if ((LoadUpTo8(text, headBytes) & program.PrefixHeadMask) != program.PrefixHeadValue) return false;
  if (program.SuffixTailMask != 0) {
    const uint64_t tail = LoadUpTo8(text + textLength - headBytes, headBytes) << (8 * (8 - headBytes));
    if ((tail & program.SuffixTailMask) != program.SuffixTailValue) return false;
  }
  if (program.PrefixLength > 8 && !LiteralBytesMatch(program, 8, text + 8, program.PrefixLength - 8)) return false;
  if (program.SuffixLength > 8 &&
      !LiteralBytesMatch(program, patternLength - program.SuffixLength, text + textLength - program.SuffixLength,
                         program.SuffixLength - 8)) {
    return false;
  }
  if (program.MiddleDecidedByLength) return true;

  const uint8_t* middleStart = text + program.PrefixLength;
  const uint8_t* middleEnd = text + textLength - program.SuffixLength;
  return program.MiddleWide ? MiddleMatchesWide(program, middleStart, middleEnd)
                            : MiddleMatchesNarrow(program, middleStart, middleEnd);
}

bool WildcardMatch(const uint8_t* pattern, int32_t patternLength, const uint8_t* text, int32_t textLength) {
  WildcardProgram program;
  CompileWildcardProgram(pattern, patternLength, program);
  return MatchWildcardProgram(program, text, textLength);
}

}  // namespace wispmark
