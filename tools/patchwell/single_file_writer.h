// The writer of single-file packages, the compressed wrapper in which the update server
// may deliver any file: a 64-byte header ("pkv_single", version 1, block size, time,
// size, MD5 of the content), a table of block offsets from byte 64, then the blocks, each
// a 5-byte header (method, stored length) and its stored bytes: the zlib stream of the
// block when that is no longer than the block, else the block as it is, enciphered with
// the entry cipher when a key is given.  The update client only reads this format.
#pragma once

#include <cstdint>
#include <string>

#include "pack/format.h"
#include "update/package_dirs.h"

namespace pw {
class Stream;
}

namespace pw::tool {

struct SingleFileOptions {
  uint32_t blockSize = kDefaultBlockSize;  // 1 to kMaxBlockSize
  std::string key = kPackageKey;           // empty: blocks are stored without cipher
  bool compress = true;                    // false: every block is stored as it is
  // Header time; when negative, the source stream's modification time is used.
  int64_t time = -1;
};

// Writes the content of `source` (read from its current position to its end; it must
// deliver exactly the GetSize() bytes it announces) as a single-file package at
// `outPath`, through a temporary file renamed into place, so the output appears whole
// or not at all.  false with a one-line reason in *error on any failure: a bad block
// size, a key longer than 127 characters, a source that delivers more or fewer bytes
// than announced, a read, write or compression failure.
// When `digest` is not null it receives the MD5 of the content written.
bool WriteSingleFile(Stream* source, const std::string& outPath, const SingleFileOptions& options,
                     std::string* error, uint8_t* digest = nullptr);

// WriteSingleFile from a plain file, whose modification time becomes the header time
// unless options.time says otherwise.
bool WriteSingleFileFromPath(const std::string& sourcePath, const std::string& outPath,
                             const SingleFileOptions& options, std::string* error);

}  // namespace pw::tool
