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

enum class Kind { kOrdinary, kRun, kOptionalOne, kExactlyOne };
enum class ByteClass { kAny, kAlpha, kNonAlpha };
constexpr ByteClass kByteClasses[] = {ByteClass::kAny, ByteClass::kAlpha, ByteClass::kNonAlpha};

struct Position {
  Kind kind;
  ByteClass byteClass;  // for wildcards only
};

constexpr bool IsAlpha(uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

constexpr bool ClassHolds(ByteClass byteClass, uint8_t byte) {
  return byteClass == ByteClass::kAny || (byteClass == ByteClass::kAlpha) == IsAlpha(byte);
}

constexpr Position Classify(uint8_t byte) {
  switch (byte) {
    case '*':
      return {Kind::kRun, ByteClass::kAny};
    case '.':
      return {Kind::kRun, ByteClass::kAlpha};
    case '`':
      return {Kind::kRun, ByteClass::kNonAlpha};
    case '@':
      return {Kind::kOptionalOne, ByteClass::kAny};
    case '^':
      return {Kind::kOptionalOne, ByteClass::kAlpha};
    case '|':
      return {Kind::kOptionalOne, ByteClass::kNonAlpha};
    case '#':
      return {Kind::kExactlyOne, ByteClass::kAny};
    case '$':
      return {Kind::kExactlyOne, ByteClass::kAlpha};
    case '~':
      return {Kind::kExactlyOne, ByteClass::kNonAlpha};
    default:
      return {Kind::kOrdinary, ByteClass::kAny};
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
    if ((text[i] & program.literalMask[patternStart + i]) != program.literalValue[patternStart + i]) return false;
  }
  return true;
}

bool MiddleMatchesNarrow(const WildcardProgram& program, const uint8_t* text, const uint8_t* end) {
  const uint64_t epsilon = program.epsilon[0];
  const uint64_t absorbing = program.absorbing[0];
  uint64_t state = program.initial[0];
  for (; text < end; ++text) {
    if (state & absorbing) return true;
    const WildcardProgram::StepMasks& masks = program.low[*text];
    state = CloseOverEpsilon(((state & masks.advance) << 1) | (state & masks.stay), epsilon);
    if (state == 0) return false;
  }
  return (state >> program.middleLength) & 1;
}

bool MiddleMatchesWide(const WildcardProgram& program, const uint8_t* text, const uint8_t* end) {
  const Wide epsilon = MakeWide(program.epsilon[0], program.epsilon[1]);
  const Wide absorbing = MakeWide(program.absorbing[0], program.absorbing[1]);
  Wide state = MakeWide(program.initial[0], program.initial[1]);
  for (; text < end; ++text) {
    if (state & absorbing) return true;
    const WildcardProgram::StepMasks& low = program.low[*text];
    const WildcardProgram::StepMasks& high = program.high[*text];
    const Wide advance = MakeWide(low.advance, high.advance);
    const Wide stay = MakeWide(low.stay, high.stay);
    state = CloseOverEpsilon(((state & advance) << 1) | (state & stay), epsilon);
    if (state == 0) return false;
  }
  return static_cast<bool>((state >> program.middleLength) & 1);
}

}  // namespace

void CompileWildcardProgram(const uint8_t* pattern, int32_t patternLength, WildcardProgram& program) {
  std::memset(&program, 0, sizeof program);
  if (patternLength < 0) patternLength = 0;
  if (patternLength > kWildcardMaxPatternLength) patternLength = kWildcardMaxPatternLength;
  program.patternLength = patternLength;

  int32_t firstWildcard = patternLength, lastWildcard = -1, optionalOnes = 0;
  bool hasRun = false;
  for (int32_t i = 0; i < patternLength; ++i) {
    const uint8_t byte = pattern[i];
    const Position position = Classify(byte);
    program.literalMask[i] = IsAlpha(byte) ? 0xDF : 0xFF;
    program.literalValue[i] = byte & program.literalMask[i];
    if (position.kind == Kind::kOrdinary || position.kind == Kind::kExactlyOne) ++program.minimumTextLength;
    if (position.kind == Kind::kOptionalOne) ++optionalOnes;
    if (position.kind == Kind::kRun) hasRun = true;
    if (position.kind != Kind::kOrdinary) {
      if (firstWildcard == patternLength) firstWildcard = i;
      lastWildcard = i;
    }
  }
  program.maximumTextLength = hasRun ? INT32_MAX : program.minimumTextLength + optionalOnes;
  program.prefixLength = firstWildcard;
  program.suffixLength = lastWildcard < 0 ? 0 : patternLength - 1 - lastWildcard;

  for (int32_t i = 0; i < program.prefixLength && i < 8; ++i) {
    program.prefixHeadValue |= static_cast<uint64_t>(program.literalValue[i]) << (8 * i);
    program.prefixHeadMask |= static_cast<uint64_t>(program.literalMask[i]) << (8 * i);
  }
  for (int32_t k = 1; k <= program.suffixLength && k <= 8; ++k) {
    const int32_t i = patternLength - k;
    program.suffixTailValue |= static_cast<uint64_t>(program.literalValue[i]) << (8 * (8 - k));
    program.suffixTailMask |= static_cast<uint64_t>(program.literalMask[i]) << (8 * (8 - k));
  }

  // The automaton covers only the middle; class masks first, then one table entry per byte.
  const uint8_t* middle = pattern + program.prefixLength;
  program.middleLength = patternLength - program.prefixLength - program.suffixLength;
  program.middleWide = program.middleLength > 63;
  program.middleDecidedByLength = true;
  Wide epsilon = 0, advanceOf[3] = {0, 0, 0}, stayOf[3] = {0, 0, 0}, ordinaryAdvance[256] = {};
  for (int32_t j = 0; j < program.middleLength; ++j) {
    const uint8_t byte = middle[j];
    const Position position = Classify(byte);
    const Wide bit = static_cast<Wide>(1) << j;
    if (byte != '*' && byte != '@' && byte != '#') program.middleDecidedByLength = false;
    switch (position.kind) {
      case Kind::kOrdinary:
        ordinaryAdvance[byte] |= bit;
        if (IsAlpha(byte)) ordinaryAdvance[byte ^ 0x20] |= bit;
        break;
      case Kind::kRun:
        epsilon |= bit;
        stayOf[static_cast<int>(position.byteClass)] |= bit;
        break;
      case Kind::kOptionalOne:
        epsilon |= bit;
        advanceOf[static_cast<int>(position.byteClass)] |= bit;
        break;
      case Kind::kExactlyOne:
        advanceOf[static_cast<int>(position.byteClass)] |= bit;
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
    program.low[byte] = {static_cast<uint64_t>(advance), static_cast<uint64_t>(stay)};
    program.high[byte] = {static_cast<uint64_t>(advance >> 64), static_cast<uint64_t>(stay >> 64)};
  }
  Wide absorbing = 0;
  for (int32_t j = program.middleLength - 1; j >= 0 && middle[j] == '*'; --j) absorbing |= static_cast<Wide>(1) << j;
  program.absorbing[0] = static_cast<uint64_t>(absorbing);
  program.absorbing[1] = static_cast<uint64_t>(absorbing >> 64);
  const Wide initial = CloseOverEpsilon(static_cast<Wide>(1), epsilon);
  program.epsilon[0] = static_cast<uint64_t>(epsilon);
  program.epsilon[1] = static_cast<uint64_t>(epsilon >> 64);
  program.initial[0] = static_cast<uint64_t>(initial);
  program.initial[1] = static_cast<uint64_t>(initial >> 64);
}

bool MatchWildcardProgram(const WildcardProgram& program, const uint8_t* text, int32_t textLength) {
  if (textLength < program.minimumTextLength || textLength > program.maximumTextLength) return false;

  // Literal ends first: one byte at each end rejects most lines, then one masked word each.
  const int32_t patternLength = program.patternLength;
  if (program.prefixLength > 0 && (text[0] & program.literalMask[0]) != program.literalValue[0]) return false;
  if (program.suffixLength > 0 &&
      (text[textLength - 1] & program.literalMask[patternLength - 1]) != program.literalValue[patternLength - 1]) {
    return false;
  }
  const int32_t headBytes = textLength < 8 ? textLength : 8;
  if ((LoadUpTo8(text, headBytes) & program.prefixHeadMask) != program.prefixHeadValue) return false;
  if (program.suffixTailMask != 0) {
    const uint64_t tail = LoadUpTo8(text + textLength - headBytes, headBytes) << (8 * (8 - headBytes));
    if ((tail & program.suffixTailMask) != program.suffixTailValue) return false;
  }
  if (program.prefixLength > 8 && !LiteralBytesMatch(program, 8, text + 8, program.prefixLength - 8)) return false;
  if (program.suffixLength > 8 &&
      !LiteralBytesMatch(program, patternLength - program.suffixLength, text + textLength - program.suffixLength,
                         program.suffixLength - 8)) {
    return false;
  }
  if (program.middleDecidedByLength) return true;

  const uint8_t* middleStart = text + program.prefixLength;
  const uint8_t* middleEnd = text + textLength - program.suffixLength;
  return program.middleWide ? MiddleMatchesWide(program, middleStart, middleEnd)
                            : MiddleMatchesNarrow(program, middleStart, middleEnd);
}

bool WildcardMatch(const uint8_t* pattern, int32_t patternLength, const uint8_t* text, int32_t textLength) {
  WildcardProgram program;
  CompileWildcardProgram(pattern, patternLength, program);
  return MatchWildcardProgram(program, text, textLength);
}

}  // namespace wispmark
