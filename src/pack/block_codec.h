// Blocks: the unit in which package entries and single-file packages store content.
//
// Content is cut into blocks of the container's block size (the last one may be
// shorter).  Each block is stored as a BlockHeader (method, stored length) and its stored
// bytes: the zlib stream of the block when that is no longer than the block, else the
// block as it is; enciphered with the entry cipher when the container has a key.  A
// table of u32 offsets, measured from the end of the table, finds the blocks.
//
// EncodeBlock and DecodeStoredBlock are the two directions of that rule; ReadStoredBlock
// finds and decodes one block through its table; BlockStream reads content block by
// block.  The package writer and reader and the single-file writer and reader all go
// through here.
#pragma once

#include <cstdint>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/format.h"
#include "pack/stream.h"

namespace pw {

// Encodes `len` content bytes at `content` (at most the container's block size) for
// storing: with `compress`, the zlib stream of the block (zlib's default level) when it
// is no longer than the content (method kBlockZlib, built in `scratch`, which grows as
// needed); otherwise the content itself (method kBlockStored).  The stored bytes are then
// enciphered in place when the cipher has a key, so `content` itself may be changed.
// Fills *header and returns the header->storedLength stored bytes (inside `content` or
// `scratch`, valid until either changes).
const uint8_t* EncodeBlock(uint8_t* content, uint32_t len, bool compress, EntryCipher* cipher,
                           std::vector<uint8_t>* scratch, BlockHeader* header);

// Deciphers (when the cipher has a key) and inflates one stored block.  `stored` holds
// storedLength bytes and is deciphered in place; the content goes to out, at most
// blockSize bytes.  The number of content bytes, or -1 when the stored length exceeds the
// block size or the method is zlib and the bytes do not inflate within blockSize.
int32_t DecodeStoredBlock(uint8_t method, uint8_t* stored, uint32_t storedLength,
                          EntryCipher* cipher, uint8_t* out, uint32_t blockSize);

// Reads exactly n bytes at absolute position pos of a stream; false when the position
// cannot be reached or fewer bytes arrive.
bool ReadStreamAt(Stream* s, int64_t pos, void* buf, int32_t n);

// Reads block k of content whose block table of `blockCount` words starts at
// `tableStart` in `src` (of `srcSize` bytes): the table word, the block header, the
// stored bytes (into stored, room for blockSize), then decodes them into out.  Content
// bytes, 0 when something cannot be read in full, -1 when the block is corrupt (a
// position outside the source, a stored length above the block size, bytes that do not
// inflate).
int32_t ReadStoredBlock(Stream* src, int64_t srcSize, int64_t tableStart, int32_t blockCount,
                        int32_t k, uint32_t blockSize, uint8_t* stored, EntryCipher* cipher,
                        uint8_t* out);

// A read-only stream over content stored in blocks: keeps one block inflated and moves
// block by block.  Subclasses supply the blocks.
class BlockStream : public ReadOnlyStream {
 public:
  int32_t GetSize() override { return size_; }
  // Copies up to count bytes, loading blocks as needed.  A block that cannot be loaded
  // ends the content: see failReadsNegative.
  int32_t Read(void* buffer, int32_t count) override;
  // Positions anywhere from 0 to the size (targets outside are clamped).  0, or -1 when
  // the block of the new position cannot be loaded.
  int32_t Seek(int32_t offset, int32_t origin) override;
  // True at the end, and once a block could not be loaded (so that no reader loops
  // on a stream that will never deliver again).
  bool IsEOF() override { return block_ >= blockCount_ || failed_; }
  int32_t Tell() override;

 protected:
  // Sets up the block state for `size` bytes in blocks of `blockSize` (already checked)
  // and loads block 0.  false when the content buffer cannot be allocated.
  bool Start(uint32_t size, uint32_t blockSize);
  // Loads block k into out; the number of content bytes or a negative value.
  virtual int32_t LoadBlock(int32_t k, uint8_t* out) = 0;
  // True: a failed block makes Read return -1 (single-file packages); false: Read
  // returns the bytes copied so far and 0 afterwards (package entries).
  bool failReadsNegative_ = false;

 private:
  bool Load(int32_t k);  // makes k current; false when it cannot be loaded in full

  std::vector<uint8_t> content_;
  int32_t size_ = 0;
  int32_t blockSize_ = 0;
  int32_t blockCount_ = 0;
  int32_t block_ = 0;      // current block
  int32_t have_ = 0;       // content bytes in the current block
  int32_t unread_ = 0;     // of them not yet read
  bool failed_ = false;    // the current block could not be loaded
};


}  // namespace pw
