// The single-file package: the compressed wrapper in which the update server may deliver
// any file.  A 64-byte SingleFileHeader ("pkv_single", version 1, block size, time, size,
// MD5 of the content), a table of block offsets from byte 64, then the blocks, encoded
// as in package entries (see block_codec.h).  SingleFileStream reads one; WriteSingleFile
// writes one (the release builder does, the update client only reads them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/block_codec.h"
#include "pack/entry_cipher.h"
#include "pack/format.h"
#include "pack/stream.h"
#include "support/status.h"

namespace pw {

// The content of a single-file package read from a borrowed source stream.  A block
// that cannot be read makes Read return -1.
class SingleFileStream : public BlockStream {
 public:
  SingleFileStream();
  // The key the blocks are deciphered with (at most 127 characters kept); null or ""
  // reads them as stored.
  void SetKeyString(const char* keyText) { cipher_.SetKey(keyText); }
  // Reads and checks the header (signature "pkv_single", version 1 or more, a usable
  // block size, a block table inside the source) and loads the first block.  kCorrupt
  // when the source is not a single-file package.  The source is borrowed and must
  // outlive the stream.
  Status Open(Stream* source);
  uint32_t GetTime() override { return header_.time; }
  int32_t GetDigest(uint8_t digest[16]) override;  // the digest in the header

 protected:
  int32_t LoadBlock(int32_t k, uint8_t* out) override;

 private:
  EntryCipher cipher_;
  SingleFileHeader header_;
  Stream* source_ = nullptr;
  int64_t sourceSize_ = 0;
  int32_t blockCount_ = 0;
  std::vector<uint8_t> storedBuf_;
};

// A new SingleFileStream over source with the given key (null or "" for none), owned by
// the caller; null when the source is not a single-file package.  Does not close source.
Stream* OpenSingleFileStream(Stream* source, const char* keyText);

struct SingleFileOptions {
  uint32_t blockSize = kDefaultBlockSize;  // 1 to kMaxBlockSize
  std::string key;                         // empty: blocks are stored without cipher
  bool compress = true;                    // false: every block is stored as it is
  // Header time; when negative, the source stream's modification time is used.
  int64_t time = -1;
};

// Writes the content of `source` (read from its current position to its end; it must
// deliver exactly the GetSize() bytes it announces) as a single-file package at
// `outPath`, through an AtomicFile, so the output appears whole or not at all.  Fails
// with kInvalidArgument for a bad block size or a key longer than 127 characters,
// kCorrupt for a source that delivers more or fewer bytes than announced, or the status
// of the failed write.  When `digest` is not null it receives the MD5 of the content.
Status WriteSingleFile(Stream* source, const std::string& outPath, const SingleFileOptions& options,
                       uint8_t* digest = nullptr);

}  // namespace pw
