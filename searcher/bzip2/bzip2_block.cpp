// A bzip2 block, stage by stage. The block's symbols become bytes through a 10-bit lookup table per
// Huffman table (longer codes by the canonical code's first-code ranges) and move-to-front with the
// zero runs; each byte lands in the low 8 bits of a 32-bit entry whose upper bits then take the
// link of the inverse transform, so that one load gives both. That walk is one cache miss per byte
// and so is walked as many independent pieces at once (as Kärkkäinen, Kempa and Puglisi, "Slashing
// the Time for BWT Inversion", DCC 2012, interleave theirs): rows spread over the block start
// pieces, each piece stops at the next start row it meets, and the pieces are joined in the order
// their stops give. The final run-length stage runs twice over the joined bytes: once for the CRC
// and to find the runs, then, once the CRC holds, to hand the bytes over.
#include "searcher/bzip2/bzip2_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wispmark {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr int kMostGroups = 6;
constexpr int kMostAlphabet = 258;  // RUNA, RUNB, the move-to-front places 1 to 255, the end of block
constexpr int kGroupSymbols = 50;   // symbols coded by one selector's table
constexpr int kMostSelectors = 18002;
constexpr int kLongestCode = 20;
constexpr int kTableBits = 10;
constexpr uint32_t kLevelBytes = 100000;

// Bits of data[0..End) read most significant first, 56 to 63 of them kept in Window; past End it
// reads zeros, which the callers notice by BitPosition passing the unit's end.
struct BitReader {
  const uint8_t* Data;
  uint64_t Next;        // the next byte to load
  uint64_t End;         // no byte at or after End is read
  uint64_t Window = 0;  // the next bits, the first in the highest place
  int Count = 0;        // bits of Window that are the stream's

  void Refill() {
    if (Next + 8 <= End) [[likely]] {
      uint64_t word;
      std::memcpy(&word, Data + Next, 8);
      Window |= __builtin_bswap64(word) >> Count;
      Next += (63 - Count) >> 3;
      Count |= 56;
      return;
    }
    while (Count <= 56) {
      const uint64_t byte = Next < End ? Data[Next] : 0;
      Window |= byte << (56 - Count);
      ++Next;
      Count += 8;
    }
  }
  [[nodiscard]] uint64_t BitPosition() const { return Next * 8 - Count; }
  [[nodiscard]] uint32_t Peek(int count) const { return static_cast<uint32_t>(Window >> (64 - count)); }
  void Skip(int count) {
    Window <<= count;
    Count -= count;
  }
  uint32_t Read(int count) {  // count 1..32
    if (Count < count) Refill();
    const uint32_t value = Peek(count);
    Skip(count);
    return value;
  }
};

// One of a block's Huffman codes. Fast[the next kTableBits bits] is (symbol << 5) | length for a
// code of at most kTableBits bits, 0 otherwise; longer codes of length L are the L-bit values
// First[L] to First[L] + Count[L] - 1, in the order of Sorted from Offset[L] on.
struct HuffmanTable {
  std::array<uint16_t, 1 << kTableBits> Fast;
  std::array<uint32_t, kLongestCode + 1> First;
  std::array<uint16_t, kLongestCode + 1> Count;
  std::array<uint16_t, kLongestCode + 1> Offset;
  std::array<uint16_t, kMostAlphabet> Sorted;
  int Longest;
};

// The canonical code of the lengths (each 1..20): codes in order of length, then of symbol. False
// for lengths that claim more codes than there are (an incomplete code is kept: its holes are
// refused where a block's bits fall into one).
bool BuildTable(const uint8_t* lengths, int alphabet, HuffmanTable& table) {
  table.Count.fill(0);
  for (int s = 0; s < alphabet; ++s) ++table.Count[lengths[s]];
  uint32_t code = 0;
  uint16_t offset = 0;
  table.Longest = 0;
  for (int length = 1; length <= kLongestCode; ++length) {
    table.First[length] = code;
    table.Offset[length] = offset;
    code += table.Count[length];
    offset += table.Count[length];
    if (code > (1u << length)) return false;
    if (table.Count[length] != 0) table.Longest = length;
    code <<= 1;
  }
  std::array<uint16_t, kLongestCode + 1> place = table.Offset;
  for (int s = 0; s < alphabet; ++s) table.Sorted[place[lengths[s]]++] = static_cast<uint16_t>(s);
  table.Fast.fill(0);
  for (int length = 1; length <= kTableBits; ++length) {
    for (int k = 0; k < table.Count[length]; ++k) {
      const uint32_t symbol = table.Sorted[table.Offset[length] + k];
      const uint32_t from = (table.First[length] + k) << (kTableBits - length);
      const uint32_t to = from + (1u << (kTableBits - length));
      for (uint32_t e = from; e < to; ++e) table.Fast[e] = static_cast<uint16_t>(symbol << 5 | length);
    }
  }
  return true;
}

// The next symbol, or -1 where the bits are no code. reader.Count >= kLongestCode.
inline int DecodeSymbol(BitReader& reader, const HuffmanTable& table) {
  const uint16_t entry = table.Fast[reader.Peek(kTableBits)];
  if (entry != 0) [[likely]] {
    reader.Skip(entry & 31);
    return entry >> 5;
  }
  for (int length = kTableBits + 1; length <= table.Longest; ++length) {
    const uint32_t index = reader.Peek(length) - table.First[length];
    if (index < table.Count[length]) {
      reader.Skip(length);
      return table.Sorted[table.Offset[length] + index];
    }
  }
  return -1;
}

// The inverse transform's walk: pieces start at kPieces rows, kLanes of them walked at once; each
// writes its bytes into chunks of the arena.
constexpr int kPieces = 64;
constexpr int kLanes = 8;
constexpr uint32_t kChunkBytes = 4096;
constexpr uint32_t kStartRow = 1u << 31;  // the entry's row starts a piece
constexpr uint32_t kRowMask = (1u << 20) - 1;
constexpr uint32_t kFewestForPieces = 1 << 16;  // smaller blocks are walked whole

uint32_t ArenaChunks(uint32_t capacity) { return capacity / kChunkBytes + kPieces + 1; }

// What a thread keeps from block to block, sized for the largest level it has met.
struct Workspace {
  uint32_t Capacity = 0;                // bytes before the run-length stage that the block may hold
  std::unique_ptr<uint32_t[]> Entries;  // Capacity: byte in bits 0-7, link in 8-27, start flag in 31
  std::unique_ptr<uint8_t[]> Arena;     // ArenaChunks(Capacity) chunks
  std::vector<int32_t> ChunkNext;       // per chunk: the piece's next chunk, or -1
  std::vector<uint32_t> ChunkFill;
  std::vector<uint32_t> RunCounts;  // positions of the run-length stage's count bytes
  std::array<HuffmanTable, kMostGroups> Tables;
  std::array<uint8_t, kMostSelectors> Selectors;
  std::array<uint8_t, 1 << 16> Staging;  // output on its way to the sink

  bool Reserve(uint32_t capacity) {
    if (capacity <= Capacity) return true;
    Entries.reset(new (std::nothrow) uint32_t[capacity]);
    Arena.reset(new (std::nothrow) uint8_t[static_cast<size_t>(ArenaChunks(capacity)) * kChunkBytes]);
    if (!Entries || !Arena) {
      Entries.reset();
      Arena.reset();
      Capacity = 0;
      return false;
    }
    try {
      ChunkNext.resize(ArenaChunks(capacity));
      ChunkFill.resize(ArenaChunks(capacity));
    } catch (const std::bad_alloc&) {
      Capacity = 0;
      return false;
    }
    Capacity = capacity;
    return true;
  }
};

thread_local std::unique_ptr<Workspace> ThreadWorkspace;

Workspace* WorkspaceFor(uint32_t capacity) {
  if (!ThreadWorkspace) ThreadWorkspace.reset(new (std::nothrow) Workspace);
  if (!ThreadWorkspace || !ThreadWorkspace->Reserve(capacity)) return nullptr;
  return ThreadWorkspace.get();
}

// A stage's outcome: null, or why the block is refused.
using Refusal = const char*;

struct BlockHeader {
  uint32_t StoredCrc;
  uint32_t OrigPtr;
  int InUse;                         // distinct bytes
  std::array<uint8_t, 256> Bytes{};  // the distinct bytes, in increasing order (the rest 0)
  int Groups;
  int Selectors;
};

// From the magic to the end of the code lengths; builds the tables into the workspace.
Refusal ReadHeader(BitReader& reader, uint64_t endBit, BlockHeader& header, Workspace& work) {
  const uint64_t magic = static_cast<uint64_t>(reader.Read(24)) << 24 | reader.Read(24);
  if (magic != kBlockMagic) return "no block magic";
  header.StoredCrc = reader.Read(32);
  if (reader.Read(1) != 0) return "randomised block";
  header.OrigPtr = reader.Read(24);
  const uint32_t ranges = reader.Read(16);
  header.InUse = 0;
  for (int range = 0; range < 16; ++range) {
    if ((ranges & (0x8000u >> range)) == 0) continue;
    const uint32_t used = reader.Read(16);
    for (int k = 0; k < 16; ++k) {
      if (used & (0x8000u >> k)) header.Bytes[header.InUse++] = static_cast<uint8_t>(range * 16 + k);
    }
  }
  if (header.InUse == 0) return "no byte in use";
  header.Groups = static_cast<int>(reader.Read(3));
  if (header.Groups < 2 || header.Groups > kMostGroups) return "table count out of range";
  header.Selectors = static_cast<int>(reader.Read(15));
  if (header.Selectors < 1 || header.Selectors > kMostSelectors) return "selector count out of range";
  std::array<uint8_t, kMostGroups> order = {0, 1, 2, 3, 4, 5};
  for (int s = 0; s < header.Selectors; ++s) {
    if (reader.Count < 8) reader.Refill();
    const int index = std::countl_one(reader.Window);
    if (index >= header.Groups) return "selector out of range";
    reader.Skip(index + 1);
    const uint8_t group = order[index];
    for (int k = index; k > 0; --k) order[k] = order[k - 1];
    order[0] = group;
    work.Selectors[s] = group;
    if (reader.BitPosition() > endBit) return "the block runs past the unit";
  }
  const int alphabet = header.InUse + 2;
  std::array<uint8_t, kMostAlphabet> lengths;
  for (int t = 0; t < header.Groups; ++t) {
    int length = static_cast<int>(reader.Read(5));
    for (int symbol = 0; symbol < alphabet; ++symbol) {
      while (true) {
        if (length < 1 || length > kLongestCode) return "code length out of range";
        if (reader.Read(1) == 0) break;
        length += reader.Read(1) == 0 ? 1 : -1;
        if (reader.BitPosition() > endBit) return "the block runs past the unit";
      }
      lengths[symbol] = static_cast<uint8_t>(length);
    }
    if (!BuildTable(lengths.data(), alphabet, work.Tables[t])) return "over-subscribed code";
  }
  if (reader.BitPosition() > endBit) return "the block runs past the unit";
  return nullptr;
}

// Moves front[index] to the front, the bytes before it one place on: a word shift for the near
// places, where nearly every index of text falls.
inline uint8_t MoveToFront(std::array<uint8_t, 256>& front, int index) {
  static_assert(std::endian::native == std::endian::little, "front[0] is the word's lowest byte");
  const uint8_t byte = front[index];
  if (index < 8) {
    uint64_t word;
    std::memcpy(&word, front.data(), 8);
    const uint64_t moved = ~uint64_t{0} >> (56 - 8 * index);  // bytes 0..index
    word = (word & ~moved) | (((word << 8) | byte) & moved);
    std::memcpy(front.data(), &word, 8);
  } else {
    std::memmove(front.data() + 1, front.data(), static_cast<size_t>(index));
    front[0] = byte;
  }
  return byte;
}

// The Huffman-coded symbols to the end of block, through move-to-front and the zero runs, into
// work.Arena[0..Length): the transform's last column.
Refusal ReadSymbols(BitReader& reader, uint64_t endBit, const BlockHeader& header, uint32_t limit, Workspace& work,
                    uint32_t& symbolsLength) {
  const int endOfBlock = header.InUse + 1;
  std::array<uint8_t, 256> front = header.Bytes;  // move-to-front order of the bytes themselves
  uint8_t* const column = work.Arena.get();
  uint32_t length = 0;
  uint32_t run = 0;
  int runBit = 0;
  for (int selector = 0;; ++selector) {
    if (selector >= header.Selectors) return "the symbols outrun the selectors";
    if (reader.BitPosition() > endBit) return "the block runs past the unit";
    const HuffmanTable& table = work.Tables[work.Selectors[selector]];
    for (int k = 0; k < kGroupSymbols; ++k) {
      if (reader.Count < kLongestCode) reader.Refill();
      const int symbol = DecodeSymbol(reader, table);
      if (symbol < 0) return "bits that are no code";
      if (symbol <= 1) {  // RUNA or RUNB: a digit, 1 or 2, of the run's length in bijective base 2
        run += static_cast<uint32_t>(symbol + 1) << runBit;
        ++runBit;
        if (run > limit - length) return "more bytes than the block size";
        continue;
      }
      if (run > 0) {
        const uint8_t byte = front[0];
        std::memset(column + length, byte, run);
        length += run;
        run = 0;
        runBit = 0;
      }
      if (symbol == endOfBlock) {
        if (reader.BitPosition() != endBit) {
          return reader.BitPosition() < endBit ? "bits after the block" : "the block runs past the unit";
        }
        symbolsLength = length;
        return nullptr;
      }
      if (length >= limit) return "more bytes than the block size";
      const int index = symbol - 1;  // 1..InUse - 1
      const uint8_t byte = MoveToFront(front, index);
      column[length++] = byte;
    }
  }
}

// The entries of the walk: row j's byte of the last column, linked to the row that follows it in
// the text (the i-th occurrence of a byte in the last column is the i-th row that starts with
// it). Written whole in one scattered pass, with no entry read back. A byte's next row is a
// counter that each of its occurrences reads and bumps, which for the runs of text is a chain
// through memory: the column is counted and linked as four quarters at once, each with counters
// of its own (the last quarter takes the column's tail).
void LinkRows(const uint8_t* column, uint32_t length, uint32_t* entries) {
  constexpr int kQuarters = 4;
  const uint32_t quarter = length / kQuarters;
  std::array<std::array<uint32_t, 256>, kQuarters> next{};
  std::array<uint32_t, 256> last{};
  for (uint32_t i = 0; i < quarter; ++i) {
    ++next[1][column[i]];
    ++next[2][column[quarter + i]];
    ++next[3][column[2 * quarter + i]];
    ++last[column[3 * quarter + i]];
  }
  for (uint32_t i = kQuarters * quarter; i < length; ++i) ++last[column[i]];
  uint32_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    const uint32_t first = next[1][b], second = next[2][b], third = next[3][b];
    next[0][b] = sum;
    next[1][b] = sum + first;
    next[2][b] = sum + first + second;
    next[3][b] = sum + first + second + third;
    sum += first + second + third + last[b];
  }
  auto link = [&](std::array<uint32_t, 256>& rows, uint32_t i) {
    const uint32_t row = rows[column[i]]++;
    entries[row] = i << 8 | column[row];
  };
  for (uint32_t i = 0; i < quarter; ++i) {
    link(next[0], i);
    link(next[1], quarter + i);
    link(next[2], 2 * quarter + i);
    link(next[3], 3 * quarter + i);
  }
  for (uint32_t i = kQuarters * quarter; i < length; ++i) link(next[3], i);
}

// The whole text in one walk from the first row, into text[0..length).
void WalkWhole(const uint32_t* entries, uint32_t length, uint32_t firstRow, uint8_t* text) {
  uint32_t row = firstRow;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t entry = entries[row];
    text[i] = static_cast<uint8_t>(entry);
    row = (entry >> 8) & kRowMask;
  }
}

struct Piece {
  uint32_t StartRow;
  uint32_t StopRow;  // the start row it ran into
  int32_t FirstChunk;
  uint32_t Length;
};

// The text walked as pieces (see the file's head), joined into text[0..length), which may be the
// entries' own memory: they are read no more once the pieces are walked. The same bytes as
// WalkWhole; false only where the arena would not hold the pieces, which cannot happen.
bool WalkPieces(uint32_t* entries, uint32_t length, uint32_t firstRow, Workspace& work, uint8_t* text) {
  std::array<Piece, kPieces> pieces;
  int count = 0;
  pieces[count++] = Piece{firstRow, 0, -1, 0};
  for (int k = 1; k < kPieces; ++k) {
    const auto row = static_cast<uint32_t>(static_cast<uint64_t>(length) * k / kPieces);
    if (row != firstRow) pieces[count++] = Piece{row, 0, -1, 0};
  }
  for (int p = 0; p < count; ++p) entries[pieces[p].StartRow] |= kStartRow;

  uint8_t* const arena = work.Arena.get();
  const auto chunks = static_cast<int32_t>(ArenaChunks(work.Capacity));
  int32_t nextChunk = 0;
  struct Lane {
    int Piece;  // -1: idle
    uint32_t Row;
    int32_t Chunk;
    uint8_t* Out;
    uint8_t* End;
  };
  std::array<Lane, kLanes> lanes;
  int nextPiece = 0;
  int active = 0;
  // A lane takes the next piece and walks its start row, whose flag must not stop it.
  // The pieces' rows are disjoint (the links are a permutation), so that they fill at most one
  // chunk per piece beyond `length` bytes: the arena's checks below never fail.
  bool overrun = false;
  auto begin = [&](Lane& lane) {
    if (nextPiece == count || nextChunk == chunks) {
      overrun = nextPiece != count;
      lane.Piece = -1;
      return;
    }
    lane.Piece = nextPiece++;
    lane.Chunk = nextChunk++;
    work.ChunkNext[lane.Chunk] = -1;
    pieces[lane.Piece].FirstChunk = lane.Chunk;
    lane.Out = arena + static_cast<size_t>(lane.Chunk) * kChunkBytes;
    lane.End = lane.Out + kChunkBytes;
    const uint32_t entry = entries[pieces[lane.Piece].StartRow];
    *lane.Out++ = static_cast<uint8_t>(entry);
    lane.Row = (entry >> 8) & kRowMask;
    ++active;
  };
  auto closeChunk = [&](Lane& lane) {
    work.ChunkFill[lane.Chunk] =
        static_cast<uint32_t>(lane.Out - (arena + static_cast<size_t>(lane.Chunk) * kChunkBytes));
    pieces[lane.Piece].Length += work.ChunkFill[lane.Chunk];
  };
  for (Lane& lane : lanes) begin(lane);
  while (active > 0) {
    for (Lane& lane : lanes) {
      if (lane.Piece < 0) continue;
      const uint32_t entry = entries[lane.Row];
      if (entry & kStartRow) {
        closeChunk(lane);
        pieces[lane.Piece].StopRow = lane.Row;
        --active;
        begin(lane);
        continue;
      }
      *lane.Out++ = static_cast<uint8_t>(entry);
      lane.Row = (entry >> 8) & kRowMask;
      if (lane.Out == lane.End) [[unlikely]] {
        closeChunk(lane);
        if (nextChunk == chunks) return false;
        work.ChunkNext[lane.Chunk] = nextChunk;
        lane.Chunk = nextChunk++;
        work.ChunkNext[lane.Chunk] = -1;
        lane.Out = arena + static_cast<size_t>(lane.Chunk) * kChunkBytes;
        lane.End = lane.Out + kChunkBytes;
      }
    }
  }
  if (overrun) return false;
  // Joined from the first piece on, each followed by the piece that starts where it stopped, back
  // to the first. A text that repeats a shorter one (such as "abab") has links of several equal
  // cycles, and a walk from the first row goes round its own: the rest repeats what it gave.
  uint64_t at = 0;
  int piece = 0;
  for (int joined = 0; joined == 0 || piece != 0; ++joined) {
    if (joined == count || at + pieces[piece].Length > length) return false;
    for (int32_t c = pieces[piece].FirstChunk; c >= 0; c = work.ChunkNext[c]) {
      std::memcpy(text + at, arena + static_cast<size_t>(c) * kChunkBytes, work.ChunkFill[c]);
      at += work.ChunkFill[c];
    }
    int successor = 0;
    while (successor < count && pieces[successor].StartRow != pieces[piece].StopRow) ++successor;
    if (successor == count) return false;
    piece = successor;
  }
  for (uint64_t i = at; i < length; ++i) text[i] = text[i - at];
  return true;
}

// bzip2's CRC tables: kCrcTables[0] the byte-at-a-time table, kCrcTables[k] for a byte k places
// before the end of an eight-byte step.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    tables[0][i] = c;
  }
  for (int t = 1; t < 8; ++t) {
    for (uint32_t i = 0; i < 256; ++i) tables[t][i] = (tables[t - 1][i] << 8) ^ tables[0][tables[t - 1][i] >> 24];
  }
  return tables;
}
constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = MakeCrcTables();

// The CRC's register (not inverted) over bytes.
uint32_t CrcRegister(uint32_t c, const uint8_t* bytes, size_t length) {
  while (length >= 8) {
    uint32_t high, low;
    std::memcpy(&high, bytes, 4);
    std::memcpy(&low, bytes + 4, 4);
    high = __builtin_bswap32(high) ^ c;
    low = __builtin_bswap32(low);
    c = kCrcTables[7][high >> 24] ^ kCrcTables[6][(high >> 16) & 0xFF] ^ kCrcTables[5][(high >> 8) & 0xFF] ^
        kCrcTables[4][high & 0xFF] ^ kCrcTables[3][low >> 24] ^ kCrcTables[2][(low >> 16) & 0xFF] ^
        kCrcTables[1][(low >> 8) & 0xFF] ^ kCrcTables[0][low & 0xFF];
    bytes += 8;
    length -= 8;
  }
  for (size_t i = 0; i < length; ++i) c = (c << 8) ^ kCrcTables[0][(c >> 24) ^ bytes[i]];
  return c;
}

// The first i' >= i where text[i'..i'+3] are equal, or one at which fewer than four bytes are left.
// Most text has none for thousands of bytes: sixteen places are tested at a time.
inline uint32_t NextFourEqual(const uint8_t* text, uint32_t i, uint32_t length) {
#if defined(__SSE2__)
  while (i + 19 <= length) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 2));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 3));
    const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)), _mm_cmpeq_epi8(c, d));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(same));
    if (mask != 0) return i + static_cast<uint32_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  for (; i + 3 < length; ++i) {
    if (text[i] == text[i + 1] && text[i] == text[i + 2] && text[i] == text[i + 3]) return i;
  }
  return i;
}

struct Expanded {
  uint32_t Crc;
  uint64_t Length;
};

// The run-length stage's first pass: after four equal bytes the next is a count (0..255) of more
// copies. Notes each count's position in work.RunCounts and gives the output's CRC and length;
// refuses four equal bytes that end the block, which no writer leaves.
Refusal ExpandForCrc(const uint8_t* text, uint32_t length, Workspace& work, Expanded& expanded) {
  work.RunCounts.clear();
  uint32_t c = 0xFFFFFFFFu;
  uint64_t out = 0;
  uint32_t literal = 0;  // start of the bytes not yet in the CRC
  uint32_t i = 0;
  while (i + 3 < length) {
    i = NextFourEqual(text, i, length);
    if (i + 3 >= length) break;
    if (i + 4 == length) return "four equal bytes end the block";
    const uint32_t countAt = i + 4;
    c = CrcRegister(c, text + literal, countAt - literal);
    out += countAt - literal;
    const uint8_t byte = text[i];
    for (uint32_t k = 0; k < text[countAt]; ++k) c = (c << 8) ^ kCrcTables[0][(c >> 24) ^ byte];
    out += text[countAt];
    try {
      work.RunCounts.push_back(countAt);
    } catch (const std::bad_alloc&) {
      return "out of memory";
    }
    literal = countAt + 1;
    i = literal;
  }
  c = CrcRegister(c, text + literal, length - literal);
  out += length - literal;
  expanded = Expanded{~c, out};
  return nullptr;
}

// Hands text with its runs expanded to the sink: long stretches straight from the text, the rest
// through the staging buffer. False once the sink refuses.
struct Handover {
  UnitSink Sink;
  uint8_t* Staging;
  size_t Staged = 0;
  uint64_t Handed = 0;

  bool Flush() {
    if (Staged == 0) return true;
    Handed += Staged;
    const size_t staged = Staged;
    Staged = 0;
    return Sink.Take(Sink.Context, Staging, staged);
  }
  bool Put(const uint8_t* bytes, size_t length) {
    constexpr size_t kStraight = 8192;  // stretches this long skip the staging copy
    if (length >= kStraight) {
      if (!Flush()) return false;
      Handed += length;
      return Sink.Take(Sink.Context, bytes, length);
    }
    if (Staged + length > kStagingBytes && !Flush()) return false;
    std::memcpy(Staging + Staged, bytes, length);
    Staged += length;
    return true;
  }
  bool Repeat(uint8_t byte, size_t count) {  // count <= 255
    if (Staged + count > kStagingBytes && !Flush()) return false;
    std::memset(Staging + Staged, byte, count);
    Staged += count;
    return true;
  }
  static constexpr size_t kStagingBytes = 1 << 16;
};

bool HandOver(const uint8_t* text, uint32_t length, const std::vector<uint32_t>& runCounts, Handover& handover) {
  uint32_t literal = 0;
  for (const uint32_t countAt : runCounts) {
    if (!handover.Put(text + literal, countAt - literal)) return false;
    if (!handover.Repeat(text[countAt - 1], text[countAt])) return false;
    literal = countAt + 1;
  }
  return handover.Put(text + literal, length - literal) && handover.Flush();
}

Bzip2BlockDecoded Refuse(const char* why) { return Bzip2BlockDecoded{Bzip2BlockVerdict::Refused, 0, 0, why}; }

}  // namespace

bool DecodeBzip2UnitOurselves(std::span<const uint8_t> compressed, const Bzip2Unit& unit, UnitSink sink,
                              UnitDecoded& decoded) {
  const Bzip2BlockDecoded own = DecodeBzip2Block(compressed, unit, sink);
  if (own.Verdict == Bzip2BlockVerdict::Refused) return false;
  decoded.Good = own.Verdict == Bzip2BlockVerdict::Decoded;
  decoded.Abandoned = !decoded.Good;
  decoded.DecodedBytes = own.DecodedBytes;
  std::snprintf(decoded.Reason, sizeof decoded.Reason, "%s", decoded.Good ? "" : "bzip2: decoding abandoned");
  return true;
}

uint32_t Bzip2CrcFast(uint32_t crc, const uint8_t* bytes, size_t length) { return ~CrcRegister(~crc, bytes, length); }

Bzip2BlockDecoded DecodeBzip2Block(std::span<const uint8_t> compressed, const Bzip2Unit& unit, UnitSink sink,
                                   Bzip2CrcCheck check) {
  if (unit.Level < '1' || unit.Level > '9') return Refuse("no level");
  if (unit.FirstBit >= unit.EndBit || unit.EndBit > compressed.size() * 8) return Refuse("outside the span");
  const uint32_t limit = static_cast<uint32_t>(unit.Level - '0') * kLevelBytes;
  Workspace* work = WorkspaceFor(limit);
  if (work == nullptr) return Refuse("out of memory");
  BitReader reader{compressed.data(), unit.FirstBit / 8, (unit.EndBit + 7) / 8};
  reader.Refill();
  reader.Skip(static_cast<int>(unit.FirstBit % 8));
  BlockHeader header;
  if (Refusal why = ReadHeader(reader, unit.EndBit, header, *work)) return Refuse(why);
  const bool checked = check == Bzip2CrcCheck::Refuse;
  if (checked && header.StoredCrc != unit.BlockCrc) return Refuse("the unit's CRC is not the block's");
  uint32_t length = 0;
  if (Refusal why = ReadSymbols(reader, unit.EndBit, header, limit, *work, length)) return Refuse(why);
  if (length == 0) return Refuse("an empty block");
  if (header.OrigPtr >= length) return Refuse("the first row lies outside the block");

  uint32_t* const entries = work->Entries.get();
  LinkRows(work->Arena.get(), length, entries);
  const uint32_t firstRow = (entries[header.OrigPtr] >> 8) & kRowMask;
  uint8_t* text;
  if (length < kFewestForPieces) {
    text = work->Arena.get();
    WalkWhole(entries, length, firstRow, text);
  } else {
    text = reinterpret_cast<uint8_t*>(entries);
    if (!WalkPieces(entries, length, firstRow, *work, text)) return Refuse("the pieces overran their arena");
  }
  Expanded expanded;
  if (Refusal why = ExpandForCrc(text, length, *work, expanded)) return Refuse(why);
  if (checked && expanded.Crc != header.StoredCrc) return Refuse("block CRC mismatch");
  Handover handover{sink, work->Staging.data()};
  if (!HandOver(text, length, work->RunCounts, handover)) {
    return Bzip2BlockDecoded{Bzip2BlockVerdict::Abandoned, handover.Handed, 0, "abandoned"};
  }
  return Bzip2BlockDecoded{Bzip2BlockVerdict::Decoded, handover.Handed, expanded.Crc, nullptr};
}

}  // namespace wispmark
