/*
 * Reads and writes single-file packages. Reading: Open checks the header and the block table
 * against the borrowed source and hands the content size and block size to BlockStream::Start.
 * From then on, each block the base class asks for comes through LoadBlock, which decodes one
 * stored block with the cipher set by SetKeyString. Writing: WriteSingleFile first writes a zeroed
 * header and offset table, then encodes the blocks while hashing the content. It then seeks back
 * to fill in the header and the offsets and commits the AtomicFile.
 */
#include "pack/single_file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "support/atomic_file.h"
#include "support/md5.h"

namespace pw {

// ---- reading ---------------------------------------------------------------------------

SingleFileStream::SingleFileStream() { failReadsNegative_ = true; }

Status SingleFileStream::Open(Stream* source) {
  if (!source) return Status::InvalidArgument("no source");
  uint8_t hb[kSingleFileHeaderSize];
  if (!ReadStreamAt(source, 0, hb, kSingleFileHeaderSize)) {
    return Status::Corrupt("shorter than a single-file header");
  }
  header_.DecodeFrom(hb);
  if (!header_.HasSignature() || header_.version < kSingleFileVersion ||
      !IsValidBlockSize(header_.blockSize)) {
    return Status::Corrupt("not a single-file package header");
  }
  blockCount_ = BlockCount(header_.size, header_.blockSize);
  if (blockCount_ < 0) return Status::Corrupt("the content size is out of range");
  int32_t srcSize = source->GetSize();
  if (srcSize < 0) return Status::IoError("the size of the source cannot be told");
  sourceSize_ = srcSize;
  // The table needs four bytes per block after the header; the 64-bit arithmetic keeps 4 *
  // blockCount_ from overflowing. Example: size 10000 at block size 4096 gives 3 blocks, so the
  // source must hold at least 64 + 12 bytes.
  if (kSingleFileHeaderSize + 4 * static_cast<int64_t>(blockCount_) > sourceSize_) {
    return Status::Corrupt("the block table does not fit the file");
  }
  source_ = source;
  // The buffers take one block size each, at most kMaxBlockSize.
  try {
    // An empty content has no blocks, so no stored-block buffer is allocated.
    if (blockCount_ > 0) storedBuf_.resize(header_.blockSize);
  } catch (const std::bad_alloc&) {
    return Status::IoError("out of memory");
  }
  if (!Start(header_.size, header_.blockSize)) return Status::IoError("out of memory");
  return Status::Ok();
}

// Copies the digest recorded in the header; it is not recomputed from the content, and the result
// is always 0.
int32_t SingleFileStream::GetDigest(uint8_t digest[16]) {
  std::memcpy(digest, header_.digest, 16);
  return 0;
}

int32_t SingleFileStream::LoadBlock(int32_t k, uint8_t* out) {
  // An index outside the table, or a stream whose Open never succeeded, yields 0 without touching
  // the source.
  if (!source_ || k < 0 || k >= blockCount_) return 0;
  return ReadStoredBlock(source_, sourceSize_, kSingleFileHeaderSize, blockCount_, k,
                         header_.blockSize, storedBuf_.data(), &cipher_, out);
}

Stream* OpenSingleFileStream(Stream* source, const char* keyText) {
  auto* s = new (std::nothrow) SingleFileStream();
  if (!s) return nullptr;
  // The key is set before Open, so the cipher is ready for any block read from then on; a failed
  // Open deletes the stream but leaves the source as it was.
  s->SetKeyString(keyText);
  if (!s->Open(source).ok()) {
    delete s;
    return nullptr;
  }
  return s;
}

// ---- writing ---------------------------------------------------------------------------

namespace {

// Reads exactly `count` bytes unless the source ends (or fails) first; the number read.
int32_t ReadFull(Stream* source, uint8_t* out, int32_t count) {
  int32_t got = 0;
  // Read may return fewer bytes than asked, so the loop keeps reading; a zero or negative result
  // ends it, and the caller compares the count returned with the count wanted.
  while (got < count) {
    int32_t n = source->Read(out + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

}  // namespace

Status WriteSingleFile(Stream* source, const std::string& outPath, const SingleFileOptions& options,
                       uint8_t* digest) {
  if (!source) return Status::InvalidArgument("no source");
  if (!IsValidBlockSize(options.blockSize)) {
    return Status::InvalidArgument("block size " + std::to_string(options.blockSize) +
                                   " is out of range");
  }
  // Keys that are too long are refused here rather than shortened to what the cipher keeps.
  if (options.key.size() > static_cast<size_t>(PackageKey::kMaxLength)) {
    return Status::InvalidArgument("the key is longer than 127 characters");
  }
  const int32_t size = source->GetSize();
  // A negative source size, or a size BlockCount rejects, leaves blocks negative and fails before
  // any file is opened.
  const int32_t blocks = size < 0 ? -1 : BlockCount(static_cast<uint32_t>(size), options.blockSize);
  if (blocks < 0) return Status::InvalidArgument("the source size cannot be told or is too large");

  EntryCipher cipher;
  cipher.SetKey(options.key.c_str());

  AtomicFile out;
  // Every later early return leaves the target path untouched, because only Commit puts the file
  // in place.
  if (Status s = out.Open(outPath); !s.ok()) return s;

  // Header and block table are written last, once the digest and the offsets are known.
  std::vector<uint8_t> head(kSingleFileHeaderSize + 4 * static_cast<size_t>(blocks), 0);
  if (Status s = out.Write(head.data(), head.size()); !s.ok()) return s;

  std::vector<uint8_t> raw(options.blockSize);
  std::vector<uint8_t> scratch;
  Md5Context md5;
  Md5Init(&md5);
  uint64_t areaPos = 0;  // bytes written after the block table
  int32_t remaining = size;
  for (int32_t k = 0; k < blocks; ++k) {
    // Every block but the last is full. Example: size 3079 with block size 1024 reads 1024, 1024,
    // 1024, then 7.
    const int32_t want = remaining < static_cast<int32_t>(options.blockSize)
                             ? remaining
                             : static_cast<int32_t>(options.blockSize);
    const int32_t got = ReadFull(source, raw.data(), want);
    if (got != want) {
      return Status::Corrupt("the source ended after " + std::to_string(size - remaining + got) +
                             " of " + std::to_string(size) + " bytes");
    }
    remaining -= got;
    Md5Update(&md5, raw.data(), got);

    // Offsets are 32-bit and measured from the end of the table, so the area written so far must
    // still fit before its offset is recorded.
    if (areaPos > 0xFFFFFFFFu) return Status::InvalidArgument("the package would exceed 4 GiB");
    PutU32(head.data() + kSingleFileHeaderSize + 4 * k, static_cast<uint32_t>(areaPos));
    BlockHeader bh;
    const uint8_t* stored = EncodeBlock(raw.data(), static_cast<uint32_t>(got), options.compress,
                                        &cipher, &scratch, &bh);
    uint8_t bhBytes[kBlockHeaderSize];
    bh.EncodeTo(bhBytes);
    if (Status s = out.Write(bhBytes, sizeof bhBytes); !s.ok()) return s;
    if (Status s = out.Write(stored, bh.storedLength); !s.ok()) return s;
    areaPos += kBlockHeaderSize + bh.storedLength;
  }
  uint8_t extra;
  // One more successful byte means the source held more than it announced.
  if (source->Read(&extra, 1) > 0) {
    return Status::Corrupt("the source holds more than the " + std::to_string(size) +
                           " bytes it announced");
  }

  SingleFileHeader header;  // signature, version 1
  header.blockSize = options.blockSize;
  header.time = static_cast<uint32_t>(options.time >= 0 ? options.time : source->GetTime());
  header.size = static_cast<uint32_t>(size);
  Md5Final(&md5, header.digest);
  header.EncodeTo(head.data());
  // Rewinds over the zeroed placeholder, so the real header and offsets replace it in place before
  // the commit.
  if (std::fseek(out.file(), 0, SEEK_SET) != 0) {
    return ErrnoStatus("cannot write " + out.tempPath(), errno);
  }
  if (Status s = out.Write(head.data(), head.size()); !s.ok()) return s;
  if (Status s = out.Commit(); !s.ok()) return s;
  // The digest is handed out only once the file has been committed.
  if (digest) std::memcpy(digest, header.digest, 16);
  return Status::Ok();
}

}  // namespace pw
