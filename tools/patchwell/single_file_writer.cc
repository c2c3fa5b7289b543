#include "tools/patchwell/single_file_writer.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/stream.h"
#include "support/md5.h"
#include "tools/patchwell/atomic_file.h"

namespace pw::tool {

namespace {

// Reads exactly `count` bytes unless the source ends first; the number read.
int32_t ReadFull(Stream* source, uint8_t* out, int32_t count) {
  int32_t got = 0;
  while (got < count) {
    int32_t n = source->Read(out + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

}  // namespace

bool WriteSingleFile(Stream* source, const std::string& outPath, const SingleFileOptions& options,
                     std::string* error, uint8_t* digest) {
  if (!source) {
    *error = "no source";
    return false;
  }
  if (!IsValidBlockSize(options.blockSize)) {
    *error = "block size " + std::to_string(options.blockSize) + " is out of range";
    return false;
  }
  if (options.key.size() > 127) {
    *error = "the key is longer than 127 characters";
    return false;
  }
  const int32_t size = source->GetSize();
  const int32_t blocks = size < 0 ? -1 : BlockCount(static_cast<uint32_t>(size), options.blockSize);
  if (blocks < 0) {
    *error = "the source size cannot be told or is too large";
    return false;
  }

  EntryCipher cipher;
  cipher.SetKey(options.key.c_str());

  AtomicFile out;
  if (!out.Open(outPath, error)) return false;

  // Header and block table are written last, once the digest and the offsets are known.
  std::vector<uint8_t> head(kSingleFileHeaderSize + 4 * static_cast<size_t>(blocks), 0);
  if (!out.Write(head.data(), head.size())) {
    *error = "cannot write " + out.tempPath();
    return false;
  }

  std::vector<uint8_t> raw(options.blockSize);
  std::vector<uint8_t> packed(compressBound(options.blockSize));
  Md5Context md5;
  Md5Init(&md5);
  uint64_t areaPos = 0;  // bytes written after the block table
  int32_t remaining = size;
  for (int32_t k = 0; k < blocks; ++k) {
    int32_t want = remaining < static_cast<int32_t>(options.blockSize) ? remaining
                                                                       : static_cast<int32_t>(options.blockSize);
    int32_t got = ReadFull(source, raw.data(), want);
    if (got != want) {
      *error = "the source ended after " + std::to_string(size - remaining + got) + " of " +
               std::to_string(size) + " bytes";
      return false;
    }
    remaining -= got;
    Md5Update(&md5, raw.data(), got);

    BlockHeader bh;
    uint8_t* stored = raw.data();
    uLongf packedLen = static_cast<uLongf>(packed.size());
    if (options.compress &&
        compress(packed.data(), &packedLen, raw.data(), static_cast<uLong>(got)) == Z_OK &&
        packedLen <= static_cast<uLongf>(got)) {
      bh.method = kBlockZlib;
      bh.storedLength = static_cast<uint32_t>(packedLen);
      stored = packed.data();
    } else {
      bh.method = kBlockStored;
      bh.storedLength = static_cast<uint32_t>(got);
    }
    if (areaPos > 0xFFFFFFFFu) {
      *error = "the package would exceed 4 GiB";
      return false;
    }
    PutU32(head.data() + kSingleFileHeaderSize + 4 * k, static_cast<uint32_t>(areaPos));
    cipher.Encipher(stored, static_cast<int32_t>(bh.storedLength));
    uint8_t bhBytes[kBlockHeaderSize];
    bh.EncodeTo(bhBytes);
    if (!out.Write(bhBytes, sizeof bhBytes) || !out.Write(stored, bh.storedLength)) {
      *error = "cannot write " + out.tempPath();
      return false;
    }
    areaPos += kBlockHeaderSize + bh.storedLength;
  }
  uint8_t extra;
  if (source->Read(&extra, 1) > 0) {
    *error = "the source holds more than the " + std::to_string(size) + " bytes it announced";
    return false;
  }

  SingleFileHeader header;  // signature, version 1
  header.blockSize = options.blockSize;
  header.time = static_cast<uint32_t>(options.time >= 0 ? options.time : source->GetTime());
  header.size = static_cast<uint32_t>(size);
  Md5Final(&md5, header.digest);
  header.EncodeTo(head.data());
  if (fseek(out.file(), 0, SEEK_SET) != 0 || !out.Write(head.data(), head.size())) {
    *error = "cannot write " + out.tempPath();
    return false;
  }
  if (!out.Commit(error)) return false;
  if (digest) std::memcpy(digest, header.digest, 16);
  return true;
}

bool WriteSingleFileFromPath(const std::string& sourcePath, const std::string& outPath,
                             const SingleFileOptions& options, std::string* error) {
  Stream* in = OpenFileStream(sourcePath.c_str(), "rb");
  if (!in) {
    *error = "cannot open " + sourcePath;
    return false;
  }
  bool ok = WriteSingleFile(in, outPath, options, error);
  CloseStream(in);
  return ok;
}

}  // namespace pw::tool
