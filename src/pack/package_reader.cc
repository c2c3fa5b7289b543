#include "pack/package_reader.h"
#include "pack/record_dir_iterator.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "support/strings.h"

namespace pw {

namespace {

// Reads exactly n bytes at absolute position pos of a stream; false when the position
// cannot be reached or fewer bytes arrive.
bool ReadAt(Stream* s, int64_t pos, void* buf, int32_t n) {
  if (pos < 0 || pos > 0x7fffffff) return false;
  if (s->Seek(static_cast<int32_t>(pos), kSeekSet) != 0) return false;
  int32_t got = 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (got < n) {
    int32_t r = s->Read(p + got, n - got);
    if (r < 1) return false;
    got += r;
  }
  return true;
}

// Reads block k of content whose block table of `blockCount` words starts at
// `tableStart` in `src` (of `srcSize` bytes): the table word, the block header, the
// stored bytes (into stored, room for blockSize), then deciphers and inflates into out.
// Content bytes, 0 when the stored bytes cannot be read in full, -1 when the block is
// corrupt.
int32_t ReadBlockFrom(Stream* src, int64_t srcSize, int64_t tableStart, int32_t blockCount,
                      int32_t k, uint32_t blockSize, uint8_t* stored, EntryCipher* cipher,
                      bool useKey, uint8_t* out) {
  int64_t wordPos = tableStart + 4 * static_cast<int64_t>(k);
  if (wordPos + 4 > srcSize) return -1;
  uint8_t word[4];
  if (!ReadAt(src, wordPos, word, 4)) return 0;
  int64_t headerPos = tableStart + 4 * static_cast<int64_t>(blockCount) + GetU32(word);
  if (headerPos + kBlockHeaderSize > srcSize) return -1;
  uint8_t hb[kBlockHeaderSize];
  if (!ReadAt(src, headerPos, hb, kBlockHeaderSize)) return 0;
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
  return DecodeStoredBlock(bh.method, stored, bh.storedLength, cipher, useKey, out, blockSize);
}

void SetKeyInto(char key[128], EntryCipher* cipher, const char* keyText) {
  if (keyText && *keyText) {
    CopyBounded(key, keyText, 127);
    cipher->SetKey(key);
  } else {
    key[0] = '\0';
    cipher->SetKey(nullptr);
  }
}

}  // namespace

int32_t DecodeStoredBlock(uint8_t method, uint8_t* stored, uint32_t storedLength,
                          EntryCipher* cipher, bool useKey, uint8_t* out, uint32_t blockSize) {
  if (storedLength > blockSize) return -1;
  if (useKey && storedLength > 0) cipher->Decipher(stored, static_cast<int32_t>(storedLength));
  if (method == kBlockZlib) {
    uLongf outLen = blockSize;
    if (uncompress(out, &outLen, stored, storedLength) != Z_OK) return -1;
    return static_cast<int32_t>(outLen);
  }
  if (storedLength > 0) std::memcpy(out, stored, storedLength);
  return static_cast<int32_t>(storedLength);
}

// ---- CachedFileLookup / NameHashTable ----------------------------------------------------

CachedFileLookup::~CachedFileLookup() = default;

NameHashTable::NameHashTable() : heads_(kBucketPrimes[0], -1) {}

void NameHashTable::Grow(uint32_t buckets) {
  std::vector<int32_t> heads(buckets, -1);
  for (int32_t head : heads_) {
    for (int32_t n = head; n >= 0;) {
      int32_t next = nodes_[n].next;
      uint32_t b = HashName(nodes_[n].name) % buckets;
      nodes_[n].next = heads[b];
      heads[b] = n;
      n = next;
    }
  }
  heads_.swap(heads);
}

bool NameHashTable::Insert(const char* name, int32_t value) {
  if (Find(name) >= 0) return false;
  if (count_ + 1 > heads_.size()) Grow(NextBucketPrime(count_ + 1));
  uint32_t b = HashName(name) % heads_.size();
  nodes_.push_back(Node{heads_[b], name, value});
  heads_[b] = static_cast<int32_t>(nodes_.size() - 1);
  ++count_;
  return true;
}

int32_t NameHashTable::Find(const char* name) const {
  uint32_t b = HashName(name) % heads_.size();
  for (int32_t n = heads_[b]; n >= 0; n = nodes_[n].next) {
    if (StrICmp(nodes_[n].name, name) == 0) return nodes_[n].value;
  }
  return -1;
}

// ---- PackageReader -----------------------------------------------------------------------

PackageReader::PackageReader() = default;

PackageReader::~PackageReader() { Close(); }

int PackageReader::Open(const char* basePath, CachedFileLookup* cache) {
  Close();
  if (!basePath) return -1;
  const char* exts[3] = {kExtIndex, kExtData, kExtNames};
  Stream* opened[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    char name[1024];
    if (FormPackageFileName(name, sizeof name, basePath, exts[i])) {
      const uint8_t* bytes = nullptr;
      int32_t size = 0;
      if (cache && cache->FindCachedFile(name, &bytes, &size)) {
        opened[i] = OpenMemoryStream(const_cast<uint8_t*>(bytes), size);
      } else {
        opened[i] = OpenFileStream(name, "rb");
      }
    }
    if (!opened[i]) {
      for (Stream* s : opened) CloseStream(s);
      return -1;
    }
  }
  index_ = opened[0];
  data_ = opened[1];
  nameFile_ = opened[2];
  ownsStreams_ = true;
  return 0;
}

void PackageReader::Close() {
  if (ownsStreams_) {
    CloseStream(index_);
    CloseStream(data_);
    CloseStream(nameFile_);
  }
  index_ = data_ = nameFile_ = nullptr;
  ownsStreams_ = false;
  records_.clear();
  names_.clear();
  blockBuf_.clear();
  dataSize_ = 0;
}

void PackageReader::SetKeyString(const char* keyText) { SetKeyInto(m_szKey, &cipher_, keyText); }

int PackageReader::LoadIndex() {
  records_.clear();
  names_.clear();
  if (!index_ || !data_ || !nameFile_) return -1;
  int r = LoadIndexRecords();
  if (r != 0) {
    records_.clear();
    names_.clear();
    blockBuf_.clear();
  }
  return r;
}

int PackageReader::LoadIndexRecords() {
  uint8_t hb[kPackageHeaderSize];
  if (!ReadAt(index_, 0, hb, kPackageHeaderSize)) return -1;
  header_.DecodeFrom(hb);
  if (!header_.HasSignature() || header_.version < kPackageVersion ||
      !IsValidBlockSize(header_.blockSize)) {
    return -1;
  }

  // The whole name table, so that every name is a pointer into memory.
  int32_t nameSize = nameFile_->GetSize();
  if (nameSize < 0) return -1;
  names_.resize(static_cast<size_t>(nameSize));
  if (nameSize > 0 && !ReadAt(nameFile_, 0, names_.data(), nameSize)) return -1;

  int32_t dataSize = data_->GetSize();
  if (dataSize < 0) return -1;
  dataSize_ = dataSize;

  // The records, read in chunks of whole records; a trailing partial record fails.
  IndexTreeChecker checker;
  const int32_t kChunk = kIndexRecordSize * 2048;
  std::vector<uint8_t> chunk(kChunk);
  int32_t have = 0;
  for (;;) {
    int32_t r = index_->Read(chunk.data() + have, kChunk - have);
    if (r < 1) break;
    have += r;
    int32_t used = 0;
    while (have - used >= kIndexRecordSize) {
      Slot slot;
      slot.rec.DecodeFrom(chunk.data() + used);
      used += kIndexRecordSize;
      if (!checker.Add(slot.rec)) return -1;
      if (!slot.rec.IsDirEnd() &&
          !NameAtOffset(names_.data(), names_.size(), slot.rec.nameOffset)) {
        return -1;
      }
      records_.push_back(std::move(slot));
    }
    std::memmove(chunk.data(), chunk.data() + used, static_cast<size_t>(have - used));
    have -= used;
  }
  if (have != 0 || !checker.Finish()) return -1;

  blockBuf_.assign(header_.blockSize, 0);

  // One name table per directory; the checker guarantees the starts and ends nest.
  std::vector<NameHashTable*> open;
  records_[0].table = std::make_unique<NameHashTable>();
  open.push_back(records_[0].table.get());
  for (size_t i = 1; i < records_.size(); ++i) {
    Slot& s = records_[i];
    if (s.rec.IsDirEnd()) {
      open.pop_back();
      continue;
    }
    if (open.empty()) return -1;
    if (!open.back()->Insert(NameOf(static_cast<int32_t>(i)), static_cast<int32_t>(i))) {
      return -1;  // two children of one name
    }
    if (s.rec.IsDirStart()) {
      s.table = std::make_unique<NameHashTable>();
      open.push_back(s.table.get());
    }
  }
  return 0;
}

const char* PackageReader::NameOf(int32_t i) const {
  if (i < 0 || i >= RecordCount() || records_[i].rec.IsDirEnd()) return "";
  const char* n = NameAtOffset(names_.data(), names_.size(), records_[i].rec.nameOffset);
  return n ? n : "";
}

int32_t PackageReader::FindChild(int32_t dirIndex, const char* name) const {
  if (dirIndex < 0 || dirIndex >= RecordCount() || !name) return -1;
  const Slot& s = records_[dirIndex];
  if (!s.rec.IsDirStart() || !s.table) return -1;
  return s.table->Find(name);
}

int32_t PackageReader::FindPath(const char* path) const {
  if (records_.empty()) return -1;
  PathComponents parts;
  if (!parts.Split(path)) return -1;
  int32_t cur = 0;
  for (int i = 0; i < parts.Count(); ++i) {
    if (!records_[cur].rec.IsDirStart()) return -1;
    cur = FindChild(cur, parts.At(i));
    if (cur < 0) return -1;
  }
  return cur;
}

int32_t PackageReader::GetEntrySize(const char* path) const {
  int32_t i = FindPath(path);
  if (i < 1 || !records_[i].rec.IsFile()) return -1;
  return static_cast<int32_t>(records_[i].rec.sizeOrSpan);
}

int PackageReader::ReadEntryHeader(int32_t index) {
  const IndexRecord& rec = records_[index].rec;
  int32_t b = BlockCount(rec.sizeOrSpan, header_.blockSize);
  if (b < 0) return -1;
  int64_t start = rec.dataOrCount;
  if (start + kEntryHeaderSize + 4 * static_cast<int64_t>(b) > dataSize_) return -1;
  uint8_t eb[kEntryHeaderSize];
  if (!ReadAt(data_, start, eb, kEntryHeaderSize)) return -1;
  EntryHeader eh;
  eh.DecodeFrom(eb);
  return eh.blockCount == static_cast<uint32_t>(b) ? 0 : -1;
}

Stream* PackageReader::OpenFile(const char* path) { return OpenFileAt(FindPath(path)); }

Stream* PackageReader::OpenFileAt(int32_t index) {
  if (index < 0 || index >= RecordCount() || !records_[index].rec.IsFile()) return nullptr;
  if (ReadEntryHeader(index) != 0) return nullptr;
  auto* s = new (std::nothrow) PackageEntryStream(this, index);
  if (s && !s->Open()) {
    delete s;
    return nullptr;
  }
  return s;
}

DirIterator* PackageReader::OpenDir(const char* path) { return OpenDirAt(FindPath(path)); }

DirIterator* PackageReader::OpenDirAt(int32_t index) {
  if (index < 0 || index >= RecordCount() || !records_[index].rec.IsDirStart()) return nullptr;
  return new (std::nothrow) RecordDirIterator<PackageReader>(this, index);
}

int32_t PackageReader::ReadBlock(int32_t index, int32_t block, uint8_t* out) {
  if (index < 0 || index >= RecordCount() || !out || !data_) return 0;
  const IndexRecord& rec = records_[index].rec;
  if (!rec.IsFile()) return 0;
  int32_t b = BlockCount(rec.sizeOrSpan, header_.blockSize);
  if (block < 0 || block >= b) return 0;
  return ReadBlockFrom(data_, dataSize_, static_cast<int64_t>(rec.dataOrCount) + kEntryHeaderSize,
                       b, block, header_.blockSize, blockBuf_.data(), &cipher_,
                       m_szKey[0] != '\0', out);
}

// ---- BlockStream -------------------------------------------------------------------------

bool BlockStream::Start(uint32_t size, uint32_t blockSize) {
  int32_t b = BlockCount(size, blockSize);
  if (b < 0) return false;
  size_ = static_cast<int32_t>(size);
  blockSize_ = static_cast<int32_t>(blockSize);
  blockCount_ = b;
  if (b > 0) {
    content_.resize(blockSize);
    if (content_.size() != blockSize) return false;
  }
  Load(0);
  return true;
}

bool BlockStream::Load(int32_t k) {
  block_ = k;
  have_ = unread_ = 0;
  failed_ = false;
  if (k >= blockCount_) return true;
  int64_t left = static_cast<int64_t>(size_) - static_cast<int64_t>(k) * blockSize_;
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
  if (k != block_ || failed_) {
    if (!Load(k)) return -1;
  }
  unread_ = have_ - within;
  return 0;
}

// ---- PackageEntryStream ------------------------------------------------------------------

PackageEntryStream::PackageEntryStream(PackageReader* reader, int32_t index)
    : reader_(reader), index_(index) {}

bool PackageEntryStream::Open() {
  return Start(reader_->Record(index_).sizeOrSpan, reader_->BlockSize());
}

uint32_t PackageEntryStream::GetTime() { return reader_->Record(index_).time; }

int32_t PackageEntryStream::GetDigest(uint8_t digest[16]) {
  std::memcpy(digest, reader_->Record(index_).digest, 16);
  return 0;
}

int32_t PackageEntryStream::LoadBlock(int32_t k, uint8_t* out) {
  return reader_->ReadBlock(index_, k, out);
}

// ---- SingleFileStream --------------------------------------------------------------------

SingleFileStream::SingleFileStream() { failReadsNegative_ = true; }

void SingleFileStream::SetKeyString(const char* keyText) {
  SetKeyInto(m_szKey, &cipher_, keyText);
}

bool SingleFileStream::Open(Stream* source) {
  if (!source) return false;
  uint8_t hb[kSingleFileHeaderSize];
  if (!ReadAt(source, 0, hb, kSingleFileHeaderSize)) return false;
  header_.DecodeFrom(hb);
  if (!header_.HasSignature() || header_.version < kSingleFileVersion ||
      !IsValidBlockSize(header_.blockSize)) {
    return false;
  }
  blockCount_ = BlockCount(header_.size, header_.blockSize);
  if (blockCount_ < 0) return false;
  int32_t srcSize = source->GetSize();
  if (srcSize < 0) return false;
  sourceSize_ = srcSize;
  if (kSingleFileHeaderSize + 4 * static_cast<int64_t>(blockCount_) > sourceSize_) return false;
  source_ = source;
  if (blockCount_ > 0) storedBuf_.resize(header_.blockSize);
  return Start(header_.size, header_.blockSize);
}

int32_t SingleFileStream::GetDigest(uint8_t digest[16]) {
  std::memcpy(digest, header_.digest, 16);
  return 0;
}

int32_t SingleFileStream::LoadBlock(int32_t k, uint8_t* out) {
  if (!source_ || k < 0 || k >= blockCount_) return 0;
  return ReadBlockFrom(source_, sourceSize_, kSingleFileHeaderSize, blockCount_, k,
                       header_.blockSize, storedBuf_.data(), &cipher_, m_szKey[0] != '\0', out);
}

Stream* OpenSingleFileStream(Stream* source, const char* keyText) {
  auto* s = new (std::nothrow) SingleFileStream();
  if (!s) return nullptr;
  s->SetKeyString(keyText);
  if (!s->Open(source)) {
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace pw
