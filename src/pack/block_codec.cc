/*
 * Stores and restores content one block at a time: EncodeBlock picks zlib or raw bytes and
 * enciphers them, DecodeStoredBlock reverses that, and ReadStoredBlock finds a block's header and
 * bytes through the offset table before decoding. BlockStream keeps one decoded block in content_.
 * Read and Seek move between blocks through Load, which calls the subclass's LoadBlock and checks
 * the byte count. A mismatch sets failed_, which lasts until a later Load succeeds.
 */
#include "pack/block_codec.h"

#include <zlib.h>

#include <cstring>
#include <new>

namespace pw {

const uint8_t* EncodeBlock(uint8_t* content, uint32_t len, bool compress, EntryCipher* cipher,
                           std::vector<uint8_t>* scratch, BlockHeader* header) {
  uint8_t* stored = content;
  header->method = kBlockStored;
  header->storedLength = len;
  if (compress && len > 0) {
    // compressBound is zlib's worst-case output size, so compress2 never runs out of room; scratch
    // only grows and is reused across blocks.
    const size_t bound = compressBound(static_cast<uLong>(len));
    if (scratch->size() < bound) scratch->resize(bound);
    uLongf packed = static_cast<uLongf>(scratch->size());
    // Requiring packed <= len keeps every stored length within the block size, which
    // DecodeStoredBlock and ReadStoredBlock reject otherwise.
    if (compress2(scratch->data(), &packed, content, static_cast<uLong>(len),
                  Z_DEFAULT_COMPRESSION) == Z_OK &&
        packed <= static_cast<uLongf>(len)) {
      header->method = kBlockZlib;
      header->storedLength = static_cast<uint32_t>(packed);
      stored = scratch->data();
    }
  }
  // Enciphers whichever buffer was chosen, so an uncompressed block changes the caller's content
  // in place.
  cipher->Encipher(stored, static_cast<int32_t>(header->storedLength));
  return stored;
}

int32_t DecodeStoredBlock(uint8_t method, uint8_t* stored, uint32_t storedLength,
                          EntryCipher* cipher, uint8_t* out, uint32_t blockSize) {
  if (storedLength > blockSize) return -1;
  if (storedLength > 0) cipher->Decipher(stored, static_cast<int32_t>(storedLength));
  if (method == kBlockZlib) {
    // Capping the output at blockSize makes a stream that inflates larger than a block fail
    // instead of overrunning out.
    uLongf outLen = blockSize;
    if (uncompress(out, &outLen, stored, storedLength) != Z_OK) return -1;
    return static_cast<int32_t>(outLen);
  }
  if (storedLength > 0) std::memcpy(out, stored, storedLength);
  return static_cast<int32_t>(storedLength);
}

bool ReadStreamAt(Stream* s, int64_t pos, void* buf, int32_t n) {
  // Stream::Seek takes an int32_t, so positions above its range are refused rather than truncated.
  if (pos < 0 || pos > 0x7fffffff) return false;
  if (s->Seek(static_cast<int32_t>(pos), kSeekSet) != 0) return false;
  int32_t got = 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (got < n) {
    int32_t r = s->Read(p + got, n - got);
    // A zero or negative read means end or error; without this check the loop would never finish.
    if (r < 1) return false;
    got += r;
  }
  return true;
}

int32_t ReadStoredBlock(Stream* src, int64_t srcSize, int64_t tableStart, int32_t blockCount,
                        int32_t k, uint32_t blockSize, uint8_t* stored, EntryCipher* cipher,
                        uint8_t* out) {
  // Example: tableStart 100, blockCount 3, k 1 reads the word at 104, and the header lies at 100 +
  // 12 + that word.
  int64_t wordPos = tableStart + 4 * static_cast<int64_t>(k);
  if (wordPos + 4 > srcSize) return -1;
  uint8_t word[4];
  // Read failures return 0 while out-of-range positions return -1, which separates I/O trouble
  // from corruption.
  if (!ReadStreamAt(src, wordPos, word, 4)) return 0;
  int64_t headerPos = tableStart + 4 * static_cast<int64_t>(blockCount) + GetU32(word);
  if (headerPos + kBlockHeaderSize > srcSize) return -1;
  uint8_t hb[kBlockHeaderSize];
  if (!ReadStreamAt(src, headerPos, hb, kBlockHeaderSize)) return 0;
  BlockHeader bh;
  bh.DecodeFrom(hb);
  if (bh.storedLength > blockSize) return -1;
  if (headerPos + kBlockHeaderSize + bh.storedLength > srcSize) return -1;
  if (bh.storedLength > 0) {
    // The stream is positioned right after the header.
    int32_t got = 0;
    int32_t want = static_cast<int32_t>(bh.storedLength);
    while (got < want) {
      int32_t r = src->Read(stored + got, want - got);
      if (r < 1) return 0;
      got += r;
    }
  }
  return DecodeStoredBlock(bh.method, stored, bh.storedLength, cipher, out, blockSize);
}

// ---- BlockStream -------------------------------------------------------------------------

bool BlockStream::Start(uint32_t size, uint32_t blockSize) {
  int32_t b = BlockCount(size, blockSize);
  if (b < 0) return false;
  size_ = static_cast<int32_t>(size);
  blockSize_ = static_cast<int32_t>(blockSize);
  blockCount_ = b;
  if (b > 0) {
    // At most kMaxBlockSize (the caller checked the block size), yet memory may run out
    // in a crowded 32-bit process: then the stream does not open.
    try {
      content_.resize(blockSize);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  Load(0);
  return true;
}

bool BlockStream::Load(int32_t k) {
  block_ = k;
  have_ = unread_ = 0;
  failed_ = false;
  // k equal to blockCount is the end position: nothing is loaded, and the block counts as empty.
  if (k >= blockCount_) return true;
  int64_t left = static_cast<int64_t>(size_) - static_cast<int64_t>(k) * blockSize_;
  // Example: size 10000, blockSize 4096, k 2 gives left 1808, so the last block must decode to
  // exactly 1808 bytes.
  int32_t expected = left < blockSize_ ? static_cast<int32_t>(left) : blockSize_;
  int32_t n = LoadBlock(k, content_.data());
  if (n != expected) {
    failed_ = true;  // a short or oversized block leaves the content unknown from here
    return false;
  }
  have_ = unread_ = n;
  return true;
}

int32_t BlockStream::Read(void* buffer, int32_t count) {
  if (count < 1 || !buffer) return 0;
  if (failed_) return failReadsNegative_ ? -1 : 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int32_t copied = 0;
  // Drains the current block, then loads the next, until the rest of the request fits in the
  // unread bytes.
  while (count > unread_) {
    if (unread_ > 0) {
      std::memcpy(out + copied, content_.data() + (have_ - unread_), static_cast<size_t>(unread_));
      copied += unread_;
      count -= unread_;
      unread_ = 0;
    }
    if (block_ >= blockCount_) return copied;
    int32_t next = block_ + 1;
    if (!Load(next)) return failReadsNegative_ ? -1 : copied;
    // Loading the end position succeeds with no bytes, so the content is exhausted and the partial
    // count is returned.
    if (next >= blockCount_) return copied;
  }
  std::memcpy(out + copied, content_.data() + (have_ - unread_), static_cast<size_t>(count));
  unread_ -= count;
  return copied + count;
}

int32_t BlockStream::Tell() {
  if (block_ >= blockCount_) return size_;
  return static_cast<int32_t>(static_cast<int64_t>(block_) * blockSize_ + (have_ - unread_));
}

int32_t BlockStream::Seek(int32_t offset, int32_t origin) {
  int64_t cur = block_ >= blockCount_ ? size_ : Tell();
  int64_t target;
  if (origin == kSeekSet) {
    target = offset;
  } else if (origin == kSeekCur) {
    target = cur + offset;
  } else if (origin == kSeekEnd) {
    target = static_cast<int64_t>(size_) + offset;
  } else {
    return -1;
  }
  int32_t k;
  int32_t within;
  if (target < 0) {
    k = 0;
    within = 0;
  } else if (target < size_) {
    // Example: blockSize 4096, target 5000 gives block 1, offset 904.
    k = static_cast<int32_t>(target / blockSize_);
    within = static_cast<int32_t>(target % blockSize_);
  } else {
    k = blockCount_;
    within = 0;
  }
  if (k >= blockCount_) {
    k = blockCount_;
    within = 0;
  }
  // Seeking within the current block keeps its decoded bytes, while a failed block is loaded
  // again.
  if (k != block_ || failed_) {
    if (!Load(k)) return -1;
  }
  // The offset inside the block becomes the number of bytes already consumed.
  unread_ = have_ - within;
  return 0;
}

}  // namespace pw
