/*
 * Inflates raw deflate blocks from a given bit on, either into bytes or into 16-bit symbols, in
 * which a reference to data before the output becomes a marker for a window position. StartInflate
 * puts an Inflater at a block header; each Inflate call then runs its phases until a block ends,
 * the output fills, the input is cut, the data is bad or a whole window of symbols has come
 * without markers. What a later call needs is in the Inflater, `produced` and the output before
 * it. Huffman codes become two-level lookup tables. Past the input's end the refills supply zeros,
 * and the bit position tells the cut.
 */
#include "searcher/inflate/inflate_markers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace wispmark::inflate {

namespace {

// Told apart by its address, not its text: InflateAny turns this very pointer into Stop::Cut, so a
// cut header must be reported with this constant.
constexpr const char* kCutHeader = "cut";

// Packs code bits (8 bits), extra bits (4), kind (4) and value (16). Nothing is masked, so each
// must fit: extra bits reach 13, distance bases 24577, and subtable offsets have to stay below
// 65536.
constexpr uint32_t MakeEntry(uint32_t bits, uint32_t extra, EntryKind kind, uint32_t value) {
  return bits | extra << 8 | static_cast<uint32_t>(kind) << 12 | value << 16;
}
constexpr uint32_t EntryBits(uint32_t entry) { return entry & 0xff; }
constexpr uint32_t EntryExtra(uint32_t entry) { return entry >> 8 & 0xf; }
constexpr EntryKind KindOf(uint32_t entry) { return static_cast<EntryKind>(entry >> 12 & 0xf); }
constexpr uint32_t EntryValue(uint32_t entry) { return entry >> 16; }

// What a symbol of the literal/length or distance alphabet means (RFC 1951, 3.2.5).
uint32_t LiteralEntry(uint32_t symbol, uint32_t bits) {
  if (symbol < 256) return MakeEntry(bits, 0, EntryKind::Literal, symbol);
  if (symbol == 256) return MakeEntry(bits, 0, EntryKind::End, 0);
  if (symbol > 285) return MakeEntry(bits, 0, EntryKind::Invalid, 0);
  if (symbol == 285) return MakeEntry(bits, 0, EntryKind::Length, 258);
  // From symbol 265 on, each group of four shares its extra bits and doubles the step: 265 has
  // index 8, so 1 extra bit and base (4 << 1) + 3 = 11, covering lengths 11 and 12.
  const uint32_t index = symbol - 257;
  const uint32_t extra = index < 8 ? 0 : index / 4 - 1;
  const uint32_t base = index < 8 ? 3 + index : ((4 + index % 4) << extra) + 3;
  return MakeEntry(bits, extra, EntryKind::Length, base);
}

uint32_t DistanceEntry(uint32_t symbol, uint32_t bits) {
  if (symbol > 29) return MakeEntry(bits, 0, EntryKind::Invalid, 0);
  // Pairs of symbols share their extra bits: symbol 29 has 13 and base (3 << 13) + 1 = 24577, so
  // the farthest distance is 24577 + 8191 = 32768.
  const uint32_t extra = symbol < 4 ? 0 : symbol / 2 - 1;
  const uint32_t base = symbol < 4 ? 1 + symbol : ((2 + symbol % 2) << extra) + 1;
  return MakeEntry(bits, extra, EntryKind::Distance, base);
}

// The code-length alphabet's symbols stand for themselves.
uint32_t LengthCodeEntry(uint32_t symbol, uint32_t bits) { return MakeEntry(bits, 0, EntryKind::Literal, symbol); }

// Huffman codes are packed from their highest bit, while the reader hands out the lowest bit
// first; a table indexed by the reader's bits needs the codes mirrored: 110 becomes 011.
uint32_t Reversed(uint32_t code, uint32_t bits) {
  uint32_t reversed = 0;
  for (uint32_t b = 0; b < bits; ++b) reversed |= (code >> b & 1) << (bits - 1 - b);
  return reversed;
}

enum class CodeShape { Complete, Incomplete, Empty, Oversubscribed };

// Longest is 0 for an empty or oversubscribed code. An incomplete code with Longest 1 is a single
// code of one bit, which ReadDynamicHeader accepts in places.
struct BuiltCode {
  CodeShape Shape;
  uint32_t Longest;
};

// The lookup table of the canonical code that these lengths define (RFC 1951, 3.2.2); codes
// left unused by an incomplete code, and every entry of an empty one, are Invalid.
BuiltCode BuildCode(const uint8_t* lengths, uint32_t symbols, uint32_t (*meaning)(uint32_t, uint32_t),
                    uint32_t primaryBits, HuffmanCode& code) {
  uint32_t count[16] = {};
  // Lengths must be at most 15 and symbols at most 288, the sizes of the arrays here. Unused
  // symbols have length 0 and are then dropped from the count.
  for (uint32_t s = 0; s < symbols; ++s) ++count[lengths[s]];
  count[0] = 0;
  // Codes still free at each length: lengths 2, 1, 3, 3 give 1, 1, 0, a complete code. Below zero
  // there are more codes than bit patterns, and the function returns before it touches the table.
  int32_t left = 1;
  uint32_t longest = 0;
  for (uint32_t length = 1; length <= 15; ++length) {
    left = left * 2 - static_cast<int32_t>(count[length]);
    if (left < 0) return {CodeShape::Oversubscribed, 0};
    if (count[length] != 0) longest = length;
  }
  code.PrimaryBits = primaryBits;
  const uint32_t primarySize = 1u << primaryBits;
  const uint32_t invalid = MakeEntry(1, 0, EntryKind::Invalid, 0);
  std::fill(code.Entries, code.Entries + primarySize, invalid);
  if (longest == 0) return {CodeShape::Empty, 0};
  uint32_t next[16];
  uint32_t first = 0;
  // The first code of each length follows the last one of the length before, with a bit appended:
  // for lengths 2, 1, 3, 3 the first codes are 0, 10 and 110.
  for (uint32_t length = 1; length <= 15; ++length) {
    first = (first + count[length - 1]) << 1;
    next[length] = first;
  }
  uint32_t codes[288];
  // The longest code behind each primary index, which sets the size of that index's subtable; 0
  // means that no subtable is needed. The array's size requires primaryBits to be at most
  // kLiteralBits.
  uint8_t subLongest[1 << HuffmanCode::kLiteralBits] = {};
  for (uint32_t s = 0; s < symbols; ++s) {
    const uint32_t length = lengths[s];
    if (length == 0) continue;
    codes[s] = next[length]++;
    if (length > primaryBits) {
      const uint32_t index = Reversed(codes[s] >> (length - primaryBits), primaryBits);
      subLongest[index] = static_cast<uint8_t>(std::max<uint32_t>(subLongest[index], length));
    }
  }
  uint32_t subOffset[1 << HuffmanCode::kLiteralBits];
  uint32_t offset = primarySize;
  // Subtables lie one after another behind the primary table. The primary entry keeps the
  // subtable's offset as its value and its index width as its extra bits.
  for (uint32_t index = 0; index < primarySize; ++index) {
    if (subLongest[index] == 0) continue;
    const uint32_t subBits = subLongest[index] - primaryBits;
    subOffset[index] = offset;
    code.Entries[index] = MakeEntry(primaryBits, subBits, EntryKind::Subtable, offset);
    std::fill(code.Entries + offset, code.Entries + offset + (1u << subBits), invalid);
    offset += 1u << subBits;
  }
  for (uint32_t s = 0; s < symbols; ++s) {
    const uint32_t length = lengths[s];
    if (length == 0) continue;
    if (length <= primaryBits) {
      const uint32_t entry = meaning(s, length);
      // The bits above a short code belong to whatever follows it, so all their values must lead
      // to the same entry: a 3-bit code in a 7-bit table fills 16 entries, 8 apart.
      for (uint32_t k = Reversed(codes[s], length); k < primarySize; k += 1u << length) code.Entries[k] = entry;
      continue;
    }
    const uint32_t rest = length - primaryBits;
    const uint32_t index = Reversed(codes[s] >> rest, primaryBits);
    const uint32_t subSize = 1u << (subLongest[index] - primaryBits);
    // The entry counts only the bits behind the primary ones, because a decoder has already
    // dropped primaryBits when it looks into the subtable.
    const uint32_t entry = meaning(s, rest);
    for (uint32_t k = Reversed(codes[s] & ((1u << rest) - 1), rest); k < subSize; k += 1u << rest)
      code.Entries[subOffset[index] + k] = entry;
  }
  return {left > 0 ? CodeShape::Incomplete : CodeShape::Complete, longest};
}

// Built once and then only read, so that all inflaters can share the tables.
struct FixedCodes {
  HuffmanCode Literals;
  HuffmanCode Distances;
};

// Never freed: decoder threads may still run while the process ends.
const FixedCodes& Fixed() {
  static const FixedCodes* const fixed = [] {
    auto* codes = new FixedCodes;
    uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    // Symbols 286 and 287, like distances 30 and 31 below, take part to keep the code complete,
    // but their entries are Invalid, so data that uses them fails.
    BuildCode(lengths, 288, LiteralEntry, HuffmanCode::kLiteralBits, codes->Literals);
    std::fill(lengths, lengths + 32, 5);
    BuildCode(lengths, 32, DistanceEntry, HuffmanCode::kDistanceBits, codes->Distances);
    return codes;
  }();
  return *fixed;
}

// Loads bytes (zeros past the end) until at least 57 bits are there.
inline void RefillCarefully(BitReader& reader) {
  // Next goes on past Size while zeros are loaded: Next * 8 - Count stays the position of the next
  // unread bit, and a position past the input's last bit shows that invented bits were used.
  while (reader.Count <= 56) {
    const uint64_t byte = reader.Next < reader.Size ? reader.Data[reader.Next] : 0;
    reader.Bits |= byte << reader.Count;
    ++reader.Next;
    reader.Count += 8;
  }
}

// Takes at most 32 bits, which one refill always covers. It does not report the input's end
// itself; callers check Overran before they trust the value.
inline uint32_t Take(BitReader& reader, uint32_t bits) {
  if (reader.Count < bits) RefillCarefully(reader);
  const auto value = static_cast<uint32_t>(reader.Bits & ((uint64_t{1} << bits) - 1));
  reader.Bits >>= bits;
  reader.Count -= bits;
  return value;
}

// One symbol of a code whose codes are at most 15 bits, the reader refilled carefully.
inline uint32_t DecodeCarefully(BitReader& reader, const HuffmanCode& code) {
  // The 57 bits of one refill cover the longest code, so the step into a subtable needs no second
  // one.
  RefillCarefully(reader);
  uint32_t entry = code.Entries[reader.Bits & ((1u << code.PrimaryBits) - 1)];
  if (KindOf(entry) == EntryKind::Subtable) {
    reader.Bits >>= code.PrimaryBits;
    reader.Count -= code.PrimaryBits;
    entry = code.Entries[EntryValue(entry) + (reader.Bits & ((1u << EntryExtra(entry)) - 1))];
  }
  reader.Bits >>= EntryBits(entry);
  reader.Count -= EntryBits(entry);
  return entry;
}

// The order in which a header sends the code-length code's lengths; symbols behind the last one
// sent keep length 0.
constexpr uint8_t kLengthCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

// The reader keeps a pointer to the input, which must outlive it. A start inside a byte loads that
// byte and drops the bits before it: bit 13 begins at byte 1 and drops 5 bits.
void StartBits(BitReader& reader, std::span<const uint8_t> input, uint64_t bit) {
  reader.Data = input.data();
  reader.Size = input.size();
  reader.Next = bit / 8;
  reader.Bits = 0;
  reader.Count = 0;
  Take(reader, static_cast<uint32_t>(bit % 8));
}

// Expects the reader behind the block's 3 header bits. `literals` first holds the code-length
// code's table and is then overwritten, so after a failure neither table may be used.
bool ReadDynamicHeader(BitReader& reader, HuffmanCode& literals, HuffmanCode& distances, bool strict,
                       const char*& failure) {
  const uint32_t literalCount = Take(reader, 5) + 257;
  const uint32_t distanceCount = Take(reader, 5) + 1;
  const uint32_t lengthCodeCount = Take(reader, 4) + 4;
  // Each check as zlib makes it, after the bits it needs: what the input lacks is a cut, not a fault.
  if (Overran(reader)) {
    failure = kCutHeader;
    return false;
  }
  // The fields can say up to 288 and 32. Refusing more than 286 and 30 also keeps the lengths
  // within the 316 entries of codeLengths.
  if (literalCount > 286 || distanceCount > 30) {
    failure = "too many length or distance symbols";
    return false;
  }
  // Must start as zeros: a header that sends only 4 lengths sets those of symbols 16, 17, 18 and
  // 0, and BuildCode reads all 19.
  uint8_t lengths[286 + 30] = {};
  for (uint32_t i = 0; i < lengthCodeCount; ++i) lengths[kLengthCodeOrder[i]] = static_cast<uint8_t>(Take(reader, 3));
  if (Overran(reader)) {
    failure = kCutHeader;
    return false;
  }
  // The code lengths' own code must be complete (zlib also refuses an incomplete one).
  const CodeShape lengthCode = BuildCode(lengths, 19, LengthCodeEntry, 7, literals).Shape;
  const uint32_t total = literalCount + distanceCount;
  // The block fails either way; the bits are read only to tell a cut from a fault. 258 lengths are
  // eight takes of 32 bits and one of 2.
  if (lengthCode == CodeShape::Empty && !strict) {
    // zlib reads every length as a zero of one bit, then misses the end-of-block code.
    for (uint32_t left = total; left > 0; left -= std::min<uint32_t>(left, 32))
      Take(reader, std::min<uint32_t>(left, 32));
    failure = Overran(reader) ? kCutHeader : "invalid code -- missing end-of-block";
    return false;
  }
  if (lengthCode != CodeShape::Complete) {
    failure = "invalid code lengths set";
    return false;
  }
  uint8_t codeLengths[286 + 30];
  // Literal and distance lengths form one sequence, so a repeat may run from the first code into
  // the second.
  for (uint32_t i = 0; i < total;) {
    const uint32_t symbol = EntryValue(DecodeCarefully(reader, literals));
    if (Overran(reader)) {
      failure = kCutHeader;
      return false;
    }
    if (symbol < 16) {
      codeLengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    // Symbol 16 repeats the length before it 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives 11
    // to 138.
    uint32_t repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      repeat = 3 + Take(reader, 2);
      if (Overran(reader)) {
        failure = kCutHeader;
        return false;
      }
      // There is no length to repeat at the very start, and codeLengths[i - 1] would lie before
      // the array.
      if (i == 0) {
        failure = "invalid bit length repeat";
        return false;
      }
      value = codeLengths[i - 1];
    } else {
      repeat = symbol == 17 ? 3 + Take(reader, 3) : 11 + Take(reader, 7);
    }
    if (Overran(reader)) {
      failure = kCutHeader;
      return false;
    }
    // Keeps the fill inside the announced lengths: with 258 in all and 250 read, symbol 18 asks
    // for at least 11 more and is refused.
    if (i + repeat > total) {
      failure = "invalid bit length repeat";
      return false;
    }
    std::fill(codeLengths + i, codeLengths + i + repeat, value);
    i += repeat;
  }
  // Without a code for symbol 256 the block could never end. Index 256 is always filled, as
  // literalCount is at least 257.
  if (codeLengths[256] == 0) {
    failure = "invalid code -- missing end-of-block";
    return false;
  }
  if (strict) {
    // The block finder's quick refusal, before any table is built: both codes complete (the
    // distance code may be empty or a single code of one bit).
    uint32_t literalKraft = 0, distanceKraft = 0, distanceCodes = 0;
    // Kraft sums in units of 2^-15: a code of 1 bit and two of 2 bits add 16384 + 8192 + 8192 =
    // 32768, which is complete.
    for (uint32_t i = 0; i < literalCount; ++i)
      if (codeLengths[i] != 0) literalKraft += 32768u >> codeLengths[i];
    for (uint32_t i = literalCount; i < total; ++i)
      if (codeLengths[i] != 0) distanceKraft += 32768u >> codeLengths[i], ++distanceCodes;
    const bool singleDistance = distanceCodes == 1 && distanceKraft == 16384;
    if (literalKraft != 32768 || (distanceKraft != 32768 && distanceCodes != 0 && !singleDistance)) {
      failure = "invalid literal/lengths set";
      return false;
    }
  }
  const BuiltCode literal = BuildCode(codeLengths, literalCount, LiteralEntry, HuffmanCode::kLiteralBits, literals);
  // Outside strict mode a lone one-bit literal code passes. It can only be the end-of-block
  // symbol, whose length was found nonzero above, so such a block is empty.
  if (literal.Shape == CodeShape::Oversubscribed ||
      (literal.Shape == CodeShape::Incomplete && (strict || literal.Longest != 1))) {
    failure = "invalid literal/lengths set";
    return false;
  }
  const BuiltCode distance =
      BuildCode(codeLengths + literalCount, distanceCount, DistanceEntry, HuffmanCode::kDistanceBits, distances);
  // An empty distance code passes, since a block of literals alone needs none; its table holds
  // only Invalid entries, so a match in such a block fails while decoding.
  if (distance.Shape == CodeShape::Oversubscribed ||
      (distance.Shape == CodeShape::Incomplete && distance.Longest != 1)) {
    failure = "invalid distances set";
    return false;
  }
  return true;
}

// `bit` must be where a block's 3 header bits begin. LastMarker -1 stands just before the output,
// so MarkersGone can first come after kWindowBytes symbols. The code pointers stay null until a
// block header sets them.
void StartInflate(Inflater& inflater, std::span<const uint8_t> input, uint64_t bit) {
  StartBits(inflater.Reader, input, bit);
  inflater.Phase = InflatePhase::BlockHeader;
  inflater.Final = false;
  inflater.StoredLeft = 0;
  inflater.LastMarker = -1;
  inflater.Failure = nullptr;
  inflater.Literals = nullptr;
  inflater.Distances = nullptr;
}

namespace {

template <typename Symbol>
constexpr bool IsMarkerMode() {
  return sizeof(Symbol) == 2;
}

// The back-reference of `length` symbols from `distance` back, at out[produced]. Bytes: false
// when it reaches before historyStart. Markers: symbols before out[0] are the window's markers.
template <typename Symbol>
inline bool CopyMatch(Symbol* out, size_t produced, uint32_t length, uint32_t distance, size_t historyStart,
                      int64_t& lastMarker) {
  if constexpr (!IsMarkerMode<Symbol>()) {
    // Needs historyStart to be at most `produced`; the bytes between them are all that a reference
    // may reach.
    if (distance > produced - historyStart) return false;
    uint8_t* to = out + produced;
    const uint8_t* from = to - distance;
    // Whole blocks of 16 may write up to 15 bytes past the match (length 20 writes 32), which the
    // output's slack takes up. A distance of at least 16 keeps source and target of each memcpy
    // apart.
    if (distance >= 16) {
      uint8_t* const end = to + length;
      do {
        std::memcpy(to, from, 16);
        to += 16;
        from += 16;
      } while (to < end);
    } else if (distance == 1) {
      std::memset(to, *from, length);
    } else if (distance >= 8) {
      uint8_t* const end = to + length;
      do {
        std::memcpy(to, from, 8);
        to += 8;
        from += 8;
      } while (to < end);
    } else {
      // Distances 2 to 7 read bytes that this same copy has just written, so they go one at a
      // time: distance 3 repeats the last three bytes.
      for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
    }
    (void)lastMarker;
    return true;
  } else {
    // Markers: whether a copy brings markers along is judged by where the last marker stands, so
    // that MarkersGone comes late rather than early, never wrong.
    (void)historyStart;
    // Negative when the match begins before out[0]. No distance is refused here, because what the
    // window holds is not known yet.
    const int64_t from = static_cast<int64_t>(produced) - distance;
    Symbol* to = out + produced;
    if (from >= 0) {
      const Symbol* source = out + from;
      if (distance >= 8) {
        Symbol* const end = to + length;
        do {
          std::memcpy(to, source, 8 * sizeof(Symbol));
          to += 8;
          source += 8;
        } while (to < end);
      } else {
        for (uint32_t i = 0; i < length; ++i) to[i] = source[i];
      }
      // With the last marker at 100, copying 5 symbols from 90 to 200 moves it to 204, even if 90
      // to 94 held none.
      if (from <= lastMarker) lastMarker = static_cast<int64_t>(produced + length) - 1;
      return true;
    }
    // With 2 symbols out, distance 5 and length 6, `from` is -3: three markers for the window's
    // last three positions, then out[0], out[1] and out[2], the last being the first marker just
    // written. The second loop must therefore run after the first and upwards.
    const uint32_t fromWindow = static_cast<uint32_t>(std::min<int64_t>(length, -from));
    for (uint32_t i = 0; i < fromWindow; ++i) to[i] = static_cast<Symbol>(kFirstMarker + kWindowBytes + from + i);
    for (uint32_t i = fromWindow; i < length; ++i) to[i] = out[i - fromWindow];
    lastMarker = static_cast<int64_t>(produced + length) - 1;
    return true;
  }
}

enum class CodedEnd { BlockEnd, OutputFull, MarkersGone, Failed, Cut };

// A Huffman-coded block's symbols until its end or another stop.
template <typename Symbol>
CodedEnd DecodeCoded(Inflater& inflater, Symbol* out, size_t& produced, size_t capacity, size_t historyStart) {
  BitReader& reader = inflater.Reader;
  // The reader's state lives in locals during the loop and is stored back behind it, so every exit
  // must be a break, not a return.
  uint64_t bits = reader.Bits;
  uint32_t count = reader.Count;
  uint64_t next = reader.Next;
  const uint8_t* const data = reader.Data;
  const uint64_t size = reader.Size;
  const uint64_t fastEnd = size >= 8 ? size - 8 : 0;
  const uint32_t* const literals = inflater.Literals->Entries;
  const uint32_t* const distances = inflater.Distances->Entries;
  const uint64_t literalMask = (uint64_t{1} << inflater.Literals->PrimaryBits) - 1;
  const uint64_t distanceMask = (uint64_t{1} << inflater.Distances->PrimaryBits) - 1;
  const uint32_t literalBits = inflater.Literals->PrimaryBits;
  const uint32_t distanceBits = inflater.Distances->PrimaryBits;
  // A round that starts at or below this limit can write a 258-symbol match and still leave
  // kOutputSlack for CopyMatch's overshoot. The capacity must be at least kOutputSlack + 258.
  const size_t outLimit = capacity - kOutputSlack - 258;
  size_t at = produced;
  int64_t lastMarker = inflater.LastMarker;
  CodedEnd end;
  // With 10 bytes of input, `next` at 12 and 20 bits left, the position is 76 of 80 bits, still
  // inside; with 10 bits left it is 86, and zeros were decoded.
  auto overran = [&] { return next > size && next * 8 - count > size * 8; };
  for (;;) {
    if (at > outLimit) {
      end = CodedEnd::OutputFull;
      break;
    }
    if constexpr (IsMarkerMode<Symbol>()) {
      // Holds when the last kWindowBytes symbols are all free of markers. Nothing has been taken
      // from the input yet, so decoding can go on from here in bytes.
      if (static_cast<int64_t>(at) - lastMarker > static_cast<int64_t>(kWindowBytes)) {
        end = CodedEnd::MarkersGone;
        break;
      }
    }
    // One refill per round is enough: a length takes at most 15 + 5 bits and a distance 15 + 13,
    // together 48 of the at least 56 loaded.
    if (next <= fastEnd) {
      uint64_t word;
      std::memcpy(&word, data + next, 8);
      // Loads eight bytes but counts only whole ones that fit: with 13 bits left, `next` moves by
      // 6 and the count becomes 61. The uncounted bits above are the true next ones, so the
      // following refill ORs in the same values.
      bits |= word << count;
      next += (63 - count) >> 3;
      count |= 56;
    } else {
      while (count <= 56) {
        bits |= static_cast<uint64_t>(next < size ? data[next] : 0) << count;
        ++next;
        count += 8;
      }
    }
    uint32_t entry = literals[bits & literalMask];
    if (KindOf(entry) == EntryKind::Literal) {
      bits >>= EntryBits(entry);
      count -= EntryBits(entry);
      if (overran()) {
        end = CodedEnd::Cut;
        break;
      }
      out[at++] = static_cast<Symbol>(EntryValue(entry));
      // Two more literals from the same refill (56 bits hold three codes of the primary table).
      entry = literals[bits & literalMask];
      // The entry is dropped without taking its bits; the next round refills and looks it up
      // again, since a match may need more bits than are left.
      if (KindOf(entry) != EntryKind::Literal) continue;
      bits >>= EntryBits(entry);
      count -= EntryBits(entry);
      if (overran()) {
        end = CodedEnd::Cut;
        break;
      }
      out[at++] = static_cast<Symbol>(EntryValue(entry));
      entry = literals[bits & literalMask];
      if (KindOf(entry) != EntryKind::Literal) continue;
      bits >>= EntryBits(entry);
      count -= EntryBits(entry);
      if (overran()) {
        end = CodedEnd::Cut;
        break;
      }
      out[at++] = static_cast<Symbol>(EntryValue(entry));
      continue;
    }
    if (KindOf(entry) == EntryKind::Subtable) {
      bits >>= literalBits;
      count -= literalBits;
      entry = literals[EntryValue(entry) + (bits & ((uint64_t{1} << EntryExtra(entry)) - 1))];
    }
    const EntryKind kind = KindOf(entry);
    if (kind == EntryKind::Literal) {
      bits >>= EntryBits(entry);
      count -= EntryBits(entry);
      if (overran()) {
        end = CodedEnd::Cut;
        break;
      }
      out[at++] = static_cast<Symbol>(EntryValue(entry));
      continue;
    }
    if (kind == EntryKind::Length) {
      bits >>= EntryBits(entry);
      count -= EntryBits(entry);
      const uint32_t extra = EntryExtra(entry);
      // Symbol 265 has base 11 and one extra bit: a 1 there makes the length 12.
      const uint32_t length = EntryValue(entry) + static_cast<uint32_t>(bits & ((uint64_t{1} << extra) - 1));
      bits >>= extra;
      count -= extra;
      uint32_t distanceEntry = distances[bits & distanceMask];
      if (KindOf(distanceEntry) == EntryKind::Subtable) {
        bits >>= distanceBits;
        count -= distanceBits;
        distanceEntry =
            distances[EntryValue(distanceEntry) + (bits & ((uint64_t{1} << EntryExtra(distanceEntry)) - 1))];
      }
      if (KindOf(distanceEntry) != EntryKind::Distance) {
        // Zeros supplied past the end can look like a bad code, so the position decides first
        // whether the input was cut.
        if (overran() || (next > size && next * 8 - count + EntryBits(distanceEntry) > size * 8)) {
          end = CodedEnd::Cut;
          break;
        }
        inflater.Failure = "invalid distance code";
        end = CodedEnd::Failed;
        break;
      }
      bits >>= EntryBits(distanceEntry);
      count -= EntryBits(distanceEntry);
      const uint32_t distanceExtra = EntryExtra(distanceEntry);
      const uint32_t distance =
          EntryValue(distanceEntry) + static_cast<uint32_t>(bits & ((uint64_t{1} << distanceExtra) - 1));
      bits >>= distanceExtra;
      count -= distanceExtra;
      // Checked before the copy, so that a length or distance made of supplied zeros writes
      // nothing.
      if (overran()) {
        end = CodedEnd::Cut;
        break;
      }
      if (!CopyMatch(out, at, length, distance, historyStart, lastMarker)) {
        inflater.Failure = "invalid distance too far back";
        end = CodedEnd::Failed;
        break;
      }
      at += length;
      continue;
    }
    if (kind == EntryKind::End) {
      bits >>= EntryBits(entry);
      count -= EntryBits(entry);
      end = overran() ? CodedEnd::Cut : CodedEnd::BlockEnd;
      break;
    }
    // An invalid code is one only when all its bits are there (zlib reads them first).
    if (next > size && next * 8 - count + EntryBits(entry) > size * 8) {
      end = CodedEnd::Cut;
      break;
    }
    inflater.Failure = "invalid literal/length code";
    end = CodedEnd::Failed;
    break;
  }
  // Written back for every outcome. After OutputFull and MarkersGone the state stands between two
  // symbols, and the next call goes on there.
  reader.Bits = bits;
  reader.Count = count;
  reader.Next = next;
  produced = at;
  inflater.LastMarker = lastMarker;
  return end;
}

template <typename Symbol>
Stop InflateAny(Inflater& inflater, Symbol* out, size_t& produced, size_t capacity, size_t historyStart) {
  BitReader& reader = inflater.Reader;
  for (;;) {
    switch (inflater.Phase) {
      // Asked again after the last block, it decodes nothing and repeats BlockStart; callers tell
      // the end of the stream by the Phase.
      case InflatePhase::StreamEnd:
        return Stop::BlockStart;
      case InflatePhase::BlockHeader: {
        // The lowest bit marks the final block and the two above it give the type: 101 is a final
        // block of type 2.
        const uint32_t header = Take(reader, 3);
        if (Overran(reader)) return Stop::Cut;
        inflater.Final = (header & 1) != 0;
        const uint32_t type = header >> 1;
        if (type == 0) {
          // Next counts whole bytes, so Count % 8 is what remains of the current byte: with 61
          // bits loaded, 5 are padding.
          Take(reader, reader.Count % 8);
          const uint32_t length = Take(reader, 16);
          const uint32_t complement = Take(reader, 16);
          if (Overran(reader)) return Stop::Cut;
          if (length != (~complement & 0xffff)) {
            inflater.Failure = "invalid stored block lengths";
            return Stop::Failed;
          }
          inflater.StoredLeft = length;
          // The stored bytes are copied from the input itself: the reader forgets its loaded bits.
          reader.Next = BitPosition(reader) / 8;
          // The copy below moves Next without the bit buffer, and a later refill ORs new bytes
          // into Bits; leftovers would corrupt the next block's header.
          reader.Bits = 0;
          reader.Count = 0;
          inflater.Phase = InflatePhase::Stored;
        } else if (type == 1) {
          inflater.Literals = &Fixed().Literals;
          inflater.Distances = &Fixed().Distances;
          inflater.Phase = InflatePhase::Coded;
        } else if (type == 2) {
          const char* failure = nullptr;
          if (!ReadDynamicHeader(reader, inflater.OwnLiterals, inflater.OwnDistances, false, failure)) {
            if (failure == kCutHeader || Overran(reader)) return Stop::Cut;
            inflater.Failure = failure;
            return Stop::Failed;
          }
          // These point into the Inflater itself, so it must not be copied or moved in the middle
          // of a block.
          inflater.Literals = &inflater.OwnLiterals;
          inflater.Distances = &inflater.OwnDistances;
          inflater.Phase = InflatePhase::Coded;
        } else {
          inflater.Failure = "invalid block type";
          return Stop::Failed;
        }
        continue;
      }
      case InflatePhase::Stored: {
        while (inflater.StoredLeft > 0) {
          // Bytes that are there were already delivered by the round before, so a cut comes only
          // after the last of them.
          if (reader.Next >= reader.Size) return Stop::Cut;
          // The same limit as in DecodeCoded, so that after going on at least 258 symbols fit.
          if (produced + kOutputSlack + 258 > capacity) return Stop::OutputFull;
          const uint64_t take =
              std::min<uint64_t>({inflater.StoredLeft, capacity - kOutputSlack - produced, reader.Size - reader.Next});
          const uint8_t* from = reader.Data + reader.Next;
          if constexpr (IsMarkerMode<Symbol>()) {
            // Stored bytes are never markers, so LastMarker stays and the marker-free stretch
            // grows.
            for (uint64_t i = 0; i < take; ++i) out[produced + i] = from[i];
          } else {
            std::memcpy(out + produced, from, take);
          }
          produced += take;
          reader.Next += take;
          inflater.StoredLeft -= static_cast<uint32_t>(take);
          if constexpr (IsMarkerMode<Symbol>()) {
            // StoredLeft may already be 0 here while the phase is still Stored; the next call then
            // skips the loop and reports the block's end.
            if (static_cast<int64_t>(produced) - inflater.LastMarker > static_cast<int64_t>(kWindowBytes))
              return Stop::MarkersGone;
          }
        }
        inflater.Phase = inflater.Final ? InflatePhase::StreamEnd : InflatePhase::BlockHeader;
        return Stop::BlockStart;
      }
      case InflatePhase::Coded: {
        switch (DecodeCoded(inflater, out, produced, capacity, historyStart)) {
          case CodedEnd::BlockEnd:
            inflater.Phase = inflater.Final ? InflatePhase::StreamEnd : InflatePhase::BlockHeader;
            return Stop::BlockStart;
          case CodedEnd::OutputFull:
            return Stop::OutputFull;
          case CodedEnd::MarkersGone:
            return Stop::MarkersGone;
          case CodedEnd::Failed:
            return Stop::Failed;
          case CodedEnd::Cut:
            return Stop::Cut;
        }
      }
    }
  }
}

}  // namespace

// Bytes: out[historyStart, produced) must hold the data that precedes the next symbol, as matches
// are copied from there.
Stop Inflate(Inflater& inflater, uint8_t* out, size_t& produced, size_t capacity, size_t historyStart) {
  return InflateAny(inflater, out, produced, capacity, historyStart);
}

// Markers: historyStart has no effect. After MarkersGone a caller that stays with symbols must
// move LastMarker up to `produced`, or the next call inside a coded block stops at once with
// nothing new.
Stop Inflate(Inflater& inflater, uint16_t* out, size_t& produced, size_t capacity, size_t historyStart) {
  return InflateAny(inflater, out, produced, capacity, historyStart);
}

// Returns the number of symbols decoded from raw deflate data that begins at bit 0, or 0 when it
// is cut or bad.
uint64_t BenchInflate(std::span<const uint8_t> deflate, bool markers) {
  constexpr size_t kCapacity = 4 << 20;
  auto inflater = std::make_unique<Inflater>();
  StartInflate(*inflater, deflate, 0);
  std::vector<uint8_t> bytes(markers ? 0 : kCapacity);
  std::vector<uint16_t> symbols(markers ? kCapacity : 0);
  size_t produced = 0;
  uint64_t total = 0;
  for (;;) {
    const size_t before = produced;
    const Stop stop = markers ? Inflate(*inflater, symbols.data(), produced, kCapacity, 0)
                              : Inflate(*inflater, bytes.data(), produced, kCapacity, 0);
    // Summed as differences, because `produced` falls back to kWindowBytes whenever the buffer is
    // emptied.
    total += produced - before;
    if (stop == Stop::BlockStart) {
      if (inflater->Phase == InflatePhase::StreamEnd) return total;
      continue;
    }
    if (stop == Stop::MarkersGone) {
      inflater->LastMarker = static_cast<int64_t>(produced);  // stay with markers, to time them
      continue;
    }
    // Only Failed and Cut are left besides OutputFull.
    if (stop != Stop::OutputFull) return 0;
    // Keep the window at the front and go on behind it.
    if (markers) {
      // The length is in bytes, two for each symbol.
      std::memmove(symbols.data(), symbols.data() + produced - kWindowBytes, kWindowBytes * 2);
    } else {
      std::memmove(bytes.data(), bytes.data() + produced - kWindowBytes, kWindowBytes);
    }
    // LastMarker moves down by as much as the symbols did, which keeps its distance to `produced`;
    // it may go negative when the last marker has left the buffer.
    inflater->LastMarker -= static_cast<int64_t>(produced - kWindowBytes);
    produced = kWindowBytes;
  }
}

}  // namespace wispmark::inflate
