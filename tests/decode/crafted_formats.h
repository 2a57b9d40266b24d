// Compressed files made by hand, for the faults that no compressor writes: xz streams of stored
// blocks (with any block's size claimed, check or header CRC damaged), and bzip2 files whose first
// block is rewritten bit by bit so that it stays valid (a block magic hidden in its selectors, code
// lengths that take many steps). Every file is one that the format's own tool judges as the test
// expects; the tests ask the tool.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One block of an xz stream: its text stored in LZMA2's uncompressed chunks.
struct XzStoredBlock {
  std::string Text;
  bool ClaimEmpty = false;  // the index says it decodes to nothing, whatever it holds
};

// An xz stream (CRC32 checks) of the blocks, and where each block's parts lie in it.
struct XzCrafted {
  std::string Bytes;
  std::vector<size_t> HeaderCrcAt;  // the block header's CRC32
  std::vector<size_t> DataAt;       // the first stored byte of the block's text
  std::vector<size_t> CheckAt;      // the block's check
};
XzCrafted XzOfStoredBlocks(const std::vector<XzStoredBlock>& blocks);

// A gzip member of `text` in stored deflate blocks, so that its bytes lie in the file as they are.
std::string GzipOfStoredBlocks(const std::string& text);

// A one-stream bzip2 file whose first block holds, behind its real selectors, further selectors that
// spell a block magic and a header that passes every check of a block's header. libbz2 reads and
// ignores them, so the file stays valid. The block must use at least three coding tables.
std::string Bzip2WithMagicInsideABlock(const std::string& file);

// A one-stream bzip2 file whose first block's first code length takes `pairs` extra steps up and
// down: valid, and as long as the steps make it.
std::string Bzip2WithLongCodeLengths(const std::string& file, size_t pairs);

// A bzip2 file whose block number `block` (from 0) has its origin pointer moved by one: it decodes
// to a rotation of its text, valid bytes that only the block's CRC, at its end, tells wrong.
std::string Bzip2WithOriginMoved(const std::string& file, int block);

// `count` copies of a block magic and a sound header behind "BZh9": a file of false blocks.
std::string Bzip2OfFalseBlocks(size_t count);
