/*
 * Wraps standard I/O files and caller-owned byte buffers behind the Stream interface. It lists
 * plain directories, with a variant that folds package file triples into single entries, and
 * provides path and directory helpers that turn errno into Status values. FileStream and
 * MemoryStream supply Read, Seek, Tell and IsEOF, which the shared GetDigest loop drives to hash a
 * whole stream. PlainDirIterator keeps the path from Open and starts the platform search only on
 * the first Next. PackageAwareDirIterator filters that same sequence, checking sibling files with
 * JoinPath and FileExists.
 */
#include "pack/stream.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/md5.h"
#include "support/strings.h"

namespace pw {

// ---- Stream ----------------------------------------------------------------------------

Stream::~Stream() = default;

// Rewinds first, so the digest covers the whole content whatever the current position. The loop
// ends on a read of 0 bytes or once IsEOF turns true, which leaves the stream at its end.
int32_t Stream::GetDigest(uint8_t digest[16]) {
  Seek(0, kSeekSet);
  Md5Context ctx;
  Md5Init(&ctx);
  // An empty MemoryStream is at its end from the start, so no Read is made and Md5Final yields the
  // digest of zero bytes.
  if (!IsEOF()) {
    uint8_t buf[4096];
    for (;;) {
      int32_t n = Read(buf, sizeof buf);
      if (n < 1) break;
      Md5Update(&ctx, buf, n);
      // With 10000 bytes the pieces are 4096, 4096 and 1808, and both stream kinds stop after the
      // third. With exactly 4096 bytes a FileStream's indicator is still clear after the first
      // piece, so its next Read returns 0 and ends the loop instead.
      if (IsEOF()) break;
    }
  }
  Md5Final(&ctx, digest);
  return 0;
}

FILE* Stream::GetHandle() { return nullptr; }

int32_t ReadOnlyStream::Write(const void*, int32_t) { return -1; }

// ---- FileStream ----------------------------------------------------------------------

FileStream::~FileStream() {
  if (file_) std::fclose(file_);
}

// Queries the open FILE* rather than a path, since the stream keeps none; 0 when the platform
// query fails.
uint32_t FileStream::GetTime() {
  plat::FileInfo info;
  if (!plat::StatOpenFile(file_, &info)) return 0;
  return info.mtime;
}

int32_t FileStream::Read(void* buffer, int32_t count) {
  // A count below 1 or a null buffer returns 0 without touching the file, the same value as end of
  // data.
  if (count < 1 || !buffer) return 0;
  return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), file_));
}

int32_t FileStream::Seek(int32_t offset, int32_t origin) {
  // Any origin other than the three stream codes fails with -1 before fseek is reached.
  int whence = origin == kSeekSet ? SEEK_SET : origin == kSeekCur ? SEEK_CUR
               : origin == kSeekEnd ? SEEK_END : -1;
  if (whence < 0) return -1;
  return std::fseek(file_, offset, whence) == 0 ? 0 : -1;
}

bool FileStream::IsEOF() { return std::feof(file_) != 0; }

int32_t FileStream::Tell() { return static_cast<int32_t>(std::ftell(file_)); }

int32_t FileStream::Write(const void* buffer, int32_t count) {
  if (count < 1 || !buffer) return 0;
  // Standard I/O requires a positioning call between a read and a write on the same file.
  std::fseek(file_, 0, SEEK_CUR);
  int32_t n = static_cast<int32_t>(std::fwrite(buffer, 1, static_cast<size_t>(count), file_));
  // The recorded size only grows. Writing 4 bytes at position 1 of a 3-byte file leaves Tell at 5
  // and raises size_ from 3 to 5, while a write inside the file keeps it.
  int32_t pos = Tell();
  if (pos > size_) size_ = pos;
  return n;
}

// ---- MemoryStream --------------------------------------------------------------------

MemoryStream::MemoryStream(void* buffer, int32_t size)
    : buf_(static_cast<uint8_t*>(buffer)), size_(size < 0 ? 0 : size) {}

int32_t MemoryStream::Read(void* buffer, int32_t count) {
  // The count is clipped to the bytes left: with size 10 and position 6, a request for 100 copies
  // 4. At the end, or for a count below 1, it returns 0 and the position stays.
  int32_t n = size_ - pos_;
  if (count < n) n = count;
  if (n < 1 || !buffer) return 0;
  std::memcpy(buffer, buf_ + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int32_t MemoryStream::Write(const void* buffer, int32_t count) {
  // Same clipping as Read: from position 4 in a 6-byte stream, writing 4 bytes copies 2 and stops
  // at the end.
  int32_t n = size_ - pos_;
  if (count < n) n = count;
  if (n < 1 || !buffer) return 0;
  std::memcpy(buf_ + pos_, buffer, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int32_t MemoryStream::Seek(int32_t offset, int32_t origin) {
  // Computed in 64 bits so position plus offset cannot overflow: position 3 plus 0x7fffffff gives
  // 2147483650, which the clamp below turns into the size. An unknown origin keeps the current
  // position as the target.
  int64_t target = pos_;
  if (origin == kSeekSet) {
    target = offset;
  } else if (origin == kSeekCur) {
    target = static_cast<int64_t>(pos_) + offset;
  } else if (origin == kSeekEnd) {
    target = static_cast<int64_t>(size_) + offset;
  }
  if (target < 0) target = 0;
  if (target > size_) target = size_;
  pos_ = static_cast<int32_t>(target);
  return 0;
}

// ---- directory listings ----------------------------------------------------------------

DirIterator::~DirIterator() = default;

PlainDirIterator::~PlainDirIterator() { search_.Close(); }

Status PlainDirIterator::Open(const char* path) {
  // Close marks the listing exhausted, so started_ must be reset after it for the next Next to
  // begin a new search.
  Close();
  started_ = false;
  const char* p = path ? path : "";
  size_t n = std::strlen(p);
  // The path plus its terminator must fit path_, so at most 511 characters are allowed; on failure
  // path_ is emptied.
  if (n >= sizeof path_) {
    path_[0] = '\0';
    return Status::InvalidArgument("directory path too long");
  }
  std::memcpy(path_, p, n + 1);
  return Status::Ok();
}

void PlainDirIterator::Close() {
  search_.Close();
  started_ = true;  // a closed listing stays exhausted until reopened
}

DirEntry* PlainDirIterator::Next() {
  // The platform search opens only on the first Next, so a path that cannot be listed shows up
  // here as a null first entry.
  if (!started_) {
    started_ = true;
    if (!search_.Open(path_)) return nullptr;
  }
  plat::DirItem item;
  if (!search_.Next(&item)) return nullptr;
  entry_.isDirectory = item.isDirectory ? 1 : 0;
  entry_.size = item.size;
  CopyBounded(entry_.name, item.name, sizeof entry_.name - 1);
  return &entry_;
}

// Each file entry is checked for membership in a complete package triple. Directories, short
// names, paths too long to join, and extensions other than dat, idx or nam (in any case) pass
// through unchanged.
DirEntry* PackageAwareDirIterator::Next() {
  for (;;) {
    DirEntry* e = PlainDirIterator::Next();
    if (!e || e->isDirectory) return e;
    char full[1024];
    if (!JoinPath(Path(), e->name, full, sizeof full)) return e;
    size_t len = std::strlen(full);
    if (len < 5) return e;
    const char* ext = full + len - 3;
    bool isData = StrICmp(ext, "dat") == 0;
    bool isIndex = StrICmp(ext, "idx") == 0;
    bool isNames = StrICmp(ext, "nam") == 0;
    if (!isData && !isIndex && !isNames) return e;
    // The base path is the full path without ".ext"; all three files must exist.
    std::string base(full, len - 4);
    if (!FileExists((base + ".idx").c_str()) || !FileExists((base + ".nam").c_str()) ||
        !FileExists((base + ".dat").c_str())) {
      return e;
    }
    // Of a complete triple, the data and index files are skipped and only the names file is
    // returned, cut to its base and marked as a directory: game.nam becomes game with size 0.
    if (!isNames) continue;
    size_t nameLen = std::strlen(e->name);
    if (nameLen < 4) return e;  // cannot happen: the name carries the extension
    e->name[nameLen - 4] = '\0';
    e->isDirectory = 1;
    e->size = 0;
    return e;
  }
}

// ---- factories and utilities -----------------------------------------------------------

Stream* OpenFileStream(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  FILE* f = plat::OpenFile(path, mode);
  if (!f) return nullptr;
  // The size is taken by path through GetFileSize, apart from the open handle. If allocating the
  // stream fails, the file is closed here because nothing else would own it.
  Stream* s = new (std::nothrow) FileStream(f, GetFileSize(path));
  if (!s) std::fclose(f);
  return s;
}

Stream* OpenMemoryStream(void* buffer, int32_t size) {
  // A null buffer is accepted only with size 0, giving an empty stream that is at its end from the
  // start.
  if (size < 0 || (!buffer && size > 0)) return nullptr;
  return new (std::nothrow) MemoryStream(buffer, size);
}

void CloseStream(Stream* stream) { delete stream; }

int32_t GetFileSize(const char* path) {
  plat::FileInfo info;
  if (!path || !plat::Stat(path, &info) || info.isDirectory) return -1;
  if (info.size < 0 || info.size > 0x7fffffff) return -1;
  return static_cast<int32_t>(info.size);
}

bool FileExists(const char* path) {
  // An empty path counts as existing; MakeDirs relies on this for a path that begins with a
  // separator, whose first component is empty.
  if (!path || !*path) return true;
  return plat::Exists(path);
}

Status ReadWholeFile(const char* path, void* buffer, int32_t* count) {
  if (!path || !count) return Status::InvalidArgument("no path or count");
  FILE* f = plat::OpenFile(path, "rb");
  if (!f) return ErrnoStatus(std::string("cannot open ") + path, errno);
  int32_t want = *count;
  size_t n = 0;
  // With a count of 0 or less or a null buffer nothing is read, yet the file is still opened and
  // closed and *count becomes 0.
  if (want > 0 && buffer) n = std::fread(buffer, 1, static_cast<size_t>(want), f);
  std::fclose(f);
  *count = static_cast<int32_t>(n);
  return Status::Ok();
}

Status SetFileTimes(const char* path, uint32_t time) {
  if (!path) return Status::InvalidArgument("no path");
  if (!plat::SetFileTimes(path, time)) {
    return ErrnoStatus(std::string("cannot set the time of ") + path, errno);
  }
  return Status::Ok();
}

Status SetNormalAttributes(const char* path) {
  if (!path) return Status::InvalidArgument("no path");
  if (!plat::SetNormalAttributes(path)) {
    return ErrnoStatus(std::string("cannot make writable ") + path, errno);
  }
  return Status::Ok();
}

bool GetParentDir(const char* path, char* out, size_t outSize) {
  if (out && outSize > 0) out[0] = '\0';
  if (!path) return false;
  const char* last = nullptr;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  if (!last) return false;
  // "a/b/c.txt" gives 3 and parent "a/b"; "/x" gives 0, an empty parent and true. With out null
  // only the presence of a separator is reported.
  size_t n = static_cast<size_t>(last - path);
  if (out) {
    if (n >= outSize) return false;
    std::memcpy(out, path, n);
    out[n] = '\0';
  }
  return true;
}

Status MakeDir(const char* path) {
  if (!path) return Status::InvalidArgument("no path");
  if (plat::MakeDir(path) != 0) {
    return ErrnoStatus(std::string("cannot create directory ") + path, errno);
  }
  return Status::Ok();
}

Status MakeDirs(const char* path) {
  if (!path) return Status::InvalidArgument("no path");
  // Components at '/' and '\\'; an empty one (leading, doubled or trailing separator)
  // joins like any other, so "/a" keeps its leading separator.
  std::vector<std::string> parts;
  std::string cur;
  // Splitting "/one\two/three" gives the parts "", "one", "two" and "three"; join rebuilds any
  // prefix with '/' whatever separator the input used.
  for (const char* p = path;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      parts.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  auto join = [&parts](size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) s += '/';
      s += parts[i];
    }
    return s;
  };
  // Walk up until an existing prefix is found; everything below it is created.
  size_t existing = parts.size();
  while (existing > 0 && !FileExists(join(existing).c_str())) --existing;
  // For "/a/b" with "/a" present, the walk stops at two parts and only "/a/b" is created. join(1)
  // is the empty string, which FileExists reports as existing, so the walk never drops the leading
  // separator.
  std::string built = join(existing);
  for (size_t i = existing; i < parts.size(); ++i) {
    if (i > 0) built += '/';
    built += parts[i];
    // An empty component (a doubled or trailing separator) names nothing new.
    if (parts[i].empty() || built.empty()) continue;
    // The first failing MakeDir ends the loop; directories already created stay. A file in the way
    // fails here because MakeDir refuses an existing path.
    if (Status s = MakeDir(built.c_str()); !s.ok()) return s;
  }
  return Status::Ok();
}

Status ChangeDir(const char* path) {
  if (!path || !*path) return Status::InvalidArgument("no directory");
  if (plat::ChangeDir(path) != 0) return ErrnoStatus(std::string("cannot enter ") + path, errno);
  return Status::Ok();
}

Status GetCurrentDir(char* buffer, size_t size) {
  // errno is cleared first so a failure that sets no errno is reported with 0 rather than a value
  // left from an earlier call.
  errno = 0;
  if (!plat::GetCurrentDir(buffer, size)) {
    return ErrnoStatus("cannot tell the current directory", errno);
  }
  return Status::Ok();
}

bool JoinPath(const char* dir, const char* name, char* out, size_t outSize) {
  if (!out || outSize == 0) return false;
  // snprintf returns the length the full result needs, so n at or above outSize means truncation.
  // "directory/longname" needs 18 characters and fails in 16 bytes, leaving out empty. Null parts
  // join as empty strings.
  int n = std::snprintf(out, outSize, "%s/%s", dir ? dir : "", name ? name : "");
  if (n < 0 || static_cast<size_t>(n) >= outSize) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace pw
