// Routing paths to packages or plain files: the read-side FileManager with its cache,
// the process-wide instance, and the write-side FileInstaller.
#include "pack/file_manager.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "pack/format.h"
#include "platform/platform.h"
#include "support/atomic_file.h"
#include "support/md5.h"
#include "support/strings.h"

namespace pw {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// True when `path` names a regular file on disk.  A directory that happens to carry a
// package file's name makes no package.
bool IsRegularFile(const char* path) {
  plat::FileInfo info;
  return plat::Stat(path, &info) && !info.isDirectory;
}

// The package triple of `base` exists: each file is in `cache` (when given) or on disk.
bool TripleExists(const std::string& base, const FileCache* cache) {
  for (const char* ext : {kExtIndex, kExtNames, kExtData}) {
    const std::string name = base + "." + ext;
    if (cache && cache->Contains(name.c_str())) continue;
    if (!IsRegularFile(name.c_str())) return false;
  }
  return true;
}

// The split shared by readers and the installer: scans the separators of `path` from
// the last character back to the second; the first prefix (from the end) whose triple
// exists is the base path, the rest the inner path.  With forDirectory the whole path
// counts as a candidate base as well, and the inner path carries no trailing separator.
bool SplitAtPackage(const char* path, bool forDirectory, const FileCache* cache,
                    std::string* base, std::string* inner) {
  if (path == nullptr) return false;
  std::string p = path;
  if (forDirectory) p += '/';
  for (size_t i = p.size(); i-- > 1;) {
    if (!IsSep(p[i])) continue;
    std::string candidate = p.substr(0, i);
    if (!TripleExists(candidate, cache)) continue;
    *base = std::move(candidate);
    *inner = p.substr(i + 1);
    if (forDirectory) {
      while (!inner->empty() && IsSep(inner->back())) inner->pop_back();
    }
    return true;
  }
  return false;
}

// A read-only stream over the bytes of a cached file, which it keeps alive.
class CachedFileStream : public MemoryStream {
 public:
  explicit CachedFileStream(std::shared_ptr<const FileCache::CachedFile> file)
      : MemoryStream(const_cast<uint8_t*>(file->bytes.data()),
                     static_cast<int32_t>(file->bytes.size())),
        file_(std::move(file)) {}
  int32_t Write(const void*, int32_t) override { return -1; }

 private:
  std::shared_ptr<const FileCache::CachedFile> file_;
};

}  // namespace

// ---- keys --------------------------------------------------------------------------------

size_t PathKeyHash::operator()(const std::string& key) const {
  std::string k = key;
  for (char& c : k) {
    if (c == '\\') c = '/';
  }
  return HashName(k.c_str());
}

bool PathKeyEqual::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (IsSep(x) && IsSep(y)) continue;
    if (AsciiLower(static_cast<unsigned char>(x)) != AsciiLower(static_cast<unsigned char>(y))) {
      return false;
    }
  }
  return true;
}

// ---- FileCache ------------------------------------------------------------------------------

FileCache::FileCache() { buckets_.resize(kBucketPrimes[0]); }

FileCache::~FileCache() = default;

size_t FileCache::BucketOf(const char* path) const {
  return PathKeyHash()(path) % buckets_.size();
}

void FileCache::Grow(uint32_t minBuckets) {
  if (minBuckets <= buckets_.size()) return;
  std::vector<std::vector<Entry>> grown(NextBucketPrime(minBuckets));
  for (auto& bucket : buckets_) {
    for (Entry& e : bucket) {
      grown[PathKeyHash()(e->name) % grown.size()].push_back(std::move(e));
    }
  }
  buckets_.swap(grown);
}

std::shared_ptr<const FileCache::CachedFile> FileCache::Find(const char* path) const {
  if (path == nullptr) return nullptr;
  const std::string key = path;
  for (const Entry& e : buckets_[BucketOf(path)]) {
    if (PathKeyEqual()(e->name, key)) return e;
  }
  return nullptr;
}

bool FileCache::FindCachedFile(const char* path, const uint8_t** data, int32_t* size) {
  std::shared_ptr<const CachedFile> f = Find(path);
  if (!f) return false;
  *data = f->bytes.data();
  *size = static_cast<int32_t>(f->bytes.size());
  return true;
}

Status FileCache::CacheFile(const char* path) {
  if (path == nullptr) return Status::InvalidArgument("no path");
  if (Contains(path)) return Status::InvalidArgument(std::string("cached already: ") + path);
  plat::FileInfo info;
  errno = 0;
  if (!plat::Stat(path, &info)) return ErrnoStatus(std::string("cannot cache ") + path, errno);
  const int32_t size = GetFileSize(path);
  if (info.isDirectory || size < 1) {
    return Status::InvalidArgument(std::string("not a file with content: ") + path);
  }
  if (static_cast<uint32_t>(size) > kMaxCachedFileBytes) {
    return Status::InvalidArgument(std::string("too large to cache: ") + path);
  }
  std::shared_ptr<CachedFile> file;
  try {
    file = std::make_shared<CachedFile>();
    file->name = path;
    file->bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Status::IoError(std::string("out of memory caching ") + path);
  }
  int32_t count = size;
  if (Status s = ReadWholeFile(path, file->bytes.data(), &count); !s.ok()) return s;
  if (count != size) return Status::IoError(std::string("cannot read all of ") + path);
  if (count_ + 1 > buckets_.size()) Grow(count_ + 1);
  buckets_[BucketOf(path)].push_back(std::move(file));
  ++count_;
  return Status::Ok();
}

std::shared_ptr<const FileCache::CachedFile> FileCache::Remove(const char* path) {
  if (path == nullptr) return nullptr;
  const std::string key = path;
  auto& bucket = buckets_[BucketOf(path)];
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (!PathKeyEqual()(bucket[i]->name, key)) continue;
    Entry e = std::move(bucket[i]);
    bucket.erase(bucket.begin() + static_cast<std::ptrdiff_t>(i));
    --count_;
    return e;
  }
  return nullptr;
}

// ---- FileManager ------------------------------------------------------------------------------

FileManagerBase::~FileManagerBase() = default;

FileManager::FileManager() = default;

FileManager::~FileManager() {
  // Readers first: they may still hold streams over cached or retired bytes.
  readers_.clear();
  retired_.clear();
}

uint32_t FileManager::SetAccessMode(uint32_t mode) {
  mode_ = mode;
  return mode_;
}

void FileManager::SetKey(const char* keyText) { key_.Set(keyText); }

Status FileManager::CacheFile(const char* path) { return cache_.CacheFile(path); }

void FileManager::Retire(std::shared_ptr<const FileCache::CachedFile> file) {
  // A reader opened while the file was cached reads its bytes until it is destroyed.
  if (file && !readers_.empty()) retired_.push_back(std::move(file));
}

Status FileManager::UncacheFile(const char* path) {
  std::shared_ptr<const FileCache::CachedFile> f = cache_.Remove(path);
  if (!f) return Status::NotFound(std::string("not cached: ") + (path ? path : ""));
  Retire(std::move(f));
  return Status::Ok();
}

Status FileManager::CachePackage(const char* basePath) {
  if (basePath == nullptr) return Status::InvalidArgument("no package path");
  const char* exts[3] = {kExtIndex, kExtData, kExtNames};
  for (int i = 0; i < 3; ++i) {
    const std::string name = std::string(basePath) + "." + exts[i];
    if (Status s = cache_.CacheFile(name.c_str()); !s.ok()) {
      // Leave nothing of the package half cached.
      for (int j = 0; j < i; ++j) {
        Retire(cache_.Remove((std::string(basePath) + "." + exts[j]).c_str()));
      }
      return s;
    }
  }
  return Status::Ok();
}

Status FileManager::UncachePackage(const char* basePath) {
  if (basePath == nullptr) return Status::InvalidArgument("no package path");
  Status result;
  for (const char* ext : {kExtIndex, kExtData, kExtNames}) {
    Status s = UncacheFile((std::string(basePath) + "." + ext).c_str());
    if (!s.ok() && result.ok()) result = s;
  }
  return result;
}

bool FileManager::SplitPackagePath(const char* path, bool forDirectory, std::string* base,
                                   std::string* inner) const {
  return SplitAtPackage(path, forDirectory, &cache_, base, inner);
}

PackageReader* FileManager::ReaderFor(const std::string& base) {
  auto it = readers_.find(base);
  if (it != readers_.end()) return it->second.get();
  std::unique_ptr<PackageReader> reader(new (std::nothrow) PackageReader());
  if (!reader) return nullptr;
  if (!reader->Open(base.c_str(), &cache_).ok() || !reader->LoadIndex().ok()) return nullptr;
  PackageReader* r = reader.get();
  readers_.emplace(base, std::move(reader));
  return r;
}

Stream* FileManager::OpenInPackage(const char* path) {
  std::string base, inner;
  if (!SplitPackagePath(path, false, &base, &inner)) return nullptr;
  PackageReader* reader = ReaderFor(base);
  if (!reader) return nullptr;
  // The current key on every open, so a key changed (or cleared) after the reader was
  // opened is the one used.
  reader->SetKeyString(key_.Text());
  return reader->OpenFile(inner.c_str());
}

Stream* FileManager::OpenPlain(const char* path) {
  if (std::shared_ptr<const FileCache::CachedFile> f = cache_.Find(path)) {
    return new (std::nothrow) CachedFileStream(std::move(f));
  }
  return OpenFileStream(path, "rb");
}

Stream* FileManager::OpenFile(const char* path, const char* modeText) {
  if (path == nullptr) return nullptr;
  if (modeText != nullptr && std::strcmp(modeText, "rb") != 0) {
    return OpenFileStream(path, modeText);
  }
  if (!ModeValid()) return nullptr;
  Stream* s = nullptr;
  if (PackageFirst()) {
    s = OpenInPackage(path);
    if (!s && TriesPlain()) s = OpenPlain(path);
  } else {
    s = OpenPlain(path);
    if (!s && TriesPackage()) s = OpenInPackage(path);
  }
  return s;
}

void FileManager::CloseFile(Stream* stream) { CloseStream(stream); }

int32_t FileManager::PackageSize(const char* path) {
  std::string base, inner;
  if (!SplitPackagePath(path, false, &base, &inner)) return -1;
  PackageReader* reader = ReaderFor(base);
  return reader ? reader->GetEntrySize(inner.c_str()) : -1;
}

int32_t FileManager::GetSize(const char* path) {
  if (path == nullptr || !ModeValid()) return -1;
  // The plain way sees what OpenFile's plain way opens: cached bytes first.
  auto plain = [this, path]() -> int32_t {
    if (std::shared_ptr<const FileCache::CachedFile> f = cache_.Find(path)) {
      return static_cast<int32_t>(f->bytes.size());
    }
    return GetFileSize(path);
  };
  int32_t size = -1;
  if (PackageFirst()) {
    size = PackageSize(path);
    if (size < 0 && TriesPlain()) size = plain();
  } else {
    size = plain();
    if (size < 0 && TriesPackage()) size = PackageSize(path);
  }
  return size;
}

bool FileManager::Exists(const char* path) {
  if (path == nullptr || !ModeValid()) return false;
  auto plain = [this, path]() { return cache_.Contains(path) || FileExists(path); };
  if (PackageFirst()) {
    if (PackageSize(path) >= 0) return true;
    return TriesPlain() && plain();
  }
  if (plain()) return true;
  return TriesPackage() && PackageSize(path) >= 0;
}

DirIterator* FileManager::OpenPackageDir(const char* path) {
  std::string base, inner;
  if (!SplitPackagePath(path, true, &base, &inner)) return nullptr;
  PackageReader* reader = ReaderFor(base);
  return reader ? reader->OpenDir(inner.c_str()) : nullptr;
}

DirIterator* FileManager::OpenPlainDir(const char* path) {
  // Only an existing directory lists: otherwise a plain-first lookup of a package's
  // directory would end in an empty listing instead of trying the package.
  plat::FileInfo info;
  if (!plat::Stat(path, &info) || !info.isDirectory) return nullptr;
  auto* it = new (std::nothrow) PackageAwareDirIterator();
  if (it && !it->Open(path).ok()) {
    delete it;
    return nullptr;
  }
  return it;
}

DirIterator* FileManager::OpenDir(const char* path) {
  if (path == nullptr || !ModeValid()) return nullptr;
  std::string p = path;
  // Trailing separators name the same directory; a lone separator stays.
  while (p.size() > 1 && IsSep(p.back())) p.pop_back();
  DirIterator* it = nullptr;
  if (PackageFirst()) {
    it = OpenPackageDir(p.c_str());
    if (!it && TriesPlain()) it = OpenPlainDir(p.c_str());
  } else {
    it = OpenPlainDir(p.c_str());
    if (!it && TriesPackage()) it = OpenPackageDir(p.c_str());
  }
  return it;
}

// ---- the process-wide instance --------------------------------------------------------------

namespace {
FileManager* g_pFileManager = nullptr;
}  // namespace

bool FileManagerInit(uint32_t mode) {
  if (g_pFileManager) return g_pFileManager->GetAccessMode() == mode;
  g_pFileManager = new (std::nothrow) FileManager();
  if (!g_pFileManager) return false;
  g_pFileManager->SetAccessMode(mode);
  return true;
}

void FileManagerRelease() {
  delete g_pFileManager;
  g_pFileManager = nullptr;
}

void FileManagerSetKey(const char* keyText) {
  if (g_pFileManager) g_pFileManager->SetKey(keyText);
}

Stream* FileManagerOpen(const char* path, const char* modeText) {
  return g_pFileManager ? g_pFileManager->OpenFile(path, modeText) : nullptr;
}

void FileManagerClose(Stream* stream) {
  // A stream outlives nothing it needs by being closed without a manager.
  CloseStream(stream);
}

int32_t StreamRead(Stream* stream, void* buffer, int32_t count) {
  return stream ? stream->Read(buffer, count) : -1;
}

// ---- FileInstaller ------------------------------------------------------------------------------

FileInstaller::FileInstaller() = default;

FileInstaller::~FileInstaller() { writers_.clear(); }

void FileInstaller::SetKey(const char* keyText) { key_.Set(keyText); }

bool FileInstaller::FindPackageOnDisk(const char* path, std::string* base, std::string* inner) {
  return SplitAtPackage(path, false, nullptr, base, inner);
}

bool FileInstaller::NewPackageLocation(const char* path, std::string* base, std::string* inner) {
  if (path == nullptr) return false;
  const std::string p = path;
  size_t right = std::string::npos;  // the separator seen just before, to the right
  size_t first = std::string::npos;
  for (size_t i = p.size(); i-- > 0;) {
    if (!IsSep(p[i])) continue;
    first = i;
    if (right != std::string::npos && FileExists(p.substr(0, i).c_str())) {
      *base = p.substr(0, right);
      *inner = p.substr(right + 1);
      return !base->empty() && !inner->empty();
    }
    right = i;
  }
  if (first == std::string::npos) return false;
  *base = p.substr(0, first);
  *inner = p.substr(first + 1);
  return !base->empty() && !inner->empty();
}

Status FileInstaller::WriterFor(const std::string& base, bool mayCreate, PackageWriter** out) {
  *out = nullptr;
  auto it = writers_.find(base);
  if (it != writers_.end()) {
    *out = it->second.get();
    return Status::Ok();
  }
  std::unique_ptr<PackageWriter> w(new (std::nothrow) PackageWriter());
  if (!w) return Status::IoError("out of memory");
  if (Status opened = w->OpenForUpdate(base.c_str()); !opened.ok()) {
    // Only a place where no complete triple exists is ever created on: an existing
    // package that cannot be opened is never overwritten.  One whose index does not
    // read is named to the caller, who may set it aside (SetAsidePackage).
    if (!mayCreate) {
      if (opened.IsCorrupt()) damaged_ = base;
      return opened;
    }
    w.reset(new (std::nothrow) PackageWriter());
    if (!w) return Status::IoError("out of memory");
    // A new package has no index until this Close: it is there whole or not at all.
    Status s = w->Create(base.c_str(), blockSize_);
    if (s.ok()) s = w->BeginDir("");
    if (s.ok()) {
      w->EndDir();
      s = w->Close();
    }
    if (s.ok()) s = w->OpenForUpdate(base.c_str());
    if (!s.ok()) return s;
  }
  *out = w.get();
  writers_.emplace(base, std::move(w));
  return Status::Ok();
}

Status FileInstaller::PutFile(const char* path, Stream* stream, bool allowCreate, int compressMode) {
  // What a package keeps in memory is bounded (kMaxIndexRecords, kMaxNameTableBytes),
  // yet a crowded 32-bit process may still run out: the file is then not stored, and
  // the package in memory is as it was (its edits either complete or change nothing).
  damaged_.clear();
  storedPackage_.clear();
  try {
    return Put(path, stream, allowCreate, compressMode);
  } catch (const std::bad_alloc&) {
    return Status::IoError(std::string("out of memory storing ") + (path ? path : ""));
  }
}

Status FileInstaller::Put(const char* path, Stream* stream, bool allowCreate, int compressMode) {
  if (path == nullptr || stream == nullptr) return Status::InvalidArgument("no path or no content");
  std::string base, inner;
  bool newPackage = false;
  // Whatever stores no bytes stores the content of no bytes.
  Md5Buffer("", 0, storedDigest_);
  if (!FindPackageOnDisk(path, &base, &inner)) {
    if (!allowCreate) return PutPlainFile(path, stream, storedDigest_);
    if ((flags_ & kInstallMayCreatePackage) == 0) {
      return Status::InvalidArgument(std::string("no package holds ") + path +
                                     " and none may be created");
    }
    if (!NewPackageLocation(path, &base, &inner)) {
      return Status::InvalidArgument(std::string("no place for a package holding ") + path);
    }
    newPackage = true;
  }
  const int32_t size = stream->GetSize();
  // An empty file removes its entry; where there is no package there is nothing to
  // remove, and no package is made just to hold nothing.
  if (size == 0 && newPackage) return Status::Ok();

  PackageWriter* w = nullptr;
  if (Status s = WriterFor(base, newPackage, &w); !s.ok()) return s;
  w->SetKeyString(key_.Text());
  storedPackage_ = base;
  if (size != 0) {
    // The writer digests the content as it stores it; the record keeps that digest.
    const auto stored = [&]() {
      const int32_t at = w->FindPath(inner.c_str());
      if (at > 0) std::memcpy(storedDigest_, w->Record(at).digest, 16);
      return Status::Ok();
    };
    Status replaced = w->ReplaceFile(inner.c_str(), stream, compressMode);
    if (replaced.ok()) return stored();
    Status added = w->AddFile(inner.c_str(), stream, compressMode);
    if (added.ok()) return stored();
    // A missing entry makes the replacement fail as it should; any other failure of it
    // (a full disk) is the one that counts.
    return (replaced.IsNotFound() ? added : replaced).Prefixed(path);
  }
  // An empty file removes the file, or the directory with everything in it, at the
  // path; a missing entry is fine (the result is the same).  The package's root is never
  // removed that way.
  if (w->FindPath(inner.c_str()) == 0) {
    return Status::InvalidArgument(std::string("an empty file cannot replace the package ") + path);
  }
  Status removed = w->Delete(inner.c_str());
  if (removed.IsNotFound()) return Status::Ok();
  return removed.Prefixed(path);
}

Status FileInstaller::FlushAll() {
  Status result;
  for (auto& entry : writers_) {
    Status s = entry.second->Close();
    if (!s.ok() && result.ok()) result = s;
  }
  writers_.clear();
  return result;
}

Status FileInstaller::Commit(std::vector<std::string>* failed) {
  Status result;
  for (auto it = writers_.begin(); it != writers_.end();) {
    Status s = it->second->Commit();
    if (s.ok()) {
      ++it;
      continue;
    }
    if (result.ok()) result = s;
    if (failed) failed->push_back(it->first);
    it->second->Abandon();
    it = writers_.erase(it);
  }
  return result;
}

Stream* FileInstaller::OpenStored(const char* path, const char* keyText) {
  if (path == nullptr) return nullptr;
  std::string base, inner;
  if (!FindPackageOnDisk(path, &base, &inner)) return OpenFileStream(path, "rb");
  PackageWriter* w = nullptr;
  if (!WriterFor(base, false, &w).ok()) return nullptr;
  return w->OpenCommittedFile(inner.c_str(), keyText);
}

Status FileInstaller::SetAsidePackage(const std::string& base) {
  // The index goes first: from then on no triple stands at the base path, whatever
  // happens to the other two renames.
  for (const char* ext : {kExtIndex, kExtNames, kExtData}) {
    const std::string from = base + "." + ext;
    if (!plat::Exists(from.c_str())) continue;
    const std::string to = from + kDamagedSuffix;
    errno = 0;
    if (!plat::RenameReplace(from.c_str(), to.c_str())) {
      return ErrnoStatus("cannot set aside " + from + " as " + to, errno);
    }
  }
  return Status::Ok();
}

Status FileInstaller::PutPlainFile(const char* path, Stream* stream, uint8_t digest[16]) {
  if (path == nullptr || *path == '\0' || stream == nullptr) {
    return Status::InvalidArgument("no path or no content");
  }
  char parent[1024];
  if (GetParentDir(path, parent, sizeof parent) && parent[0] != '\0' && !FileExists(parent)) {
    (void)MakeDirs(parent);  // a failure shows when the file cannot be created
  }

  // A failed copy never leaves a truncated file under the real name.
  AtomicFile out;
  if (Status s = out.Open(path); !s.ok()) return s;

  // What the stream announces it still holds; a stream without a usable size is
  // copied to its end.
  int64_t expected = -1;
  const int32_t size = stream->GetSize();
  const int32_t pos = stream->Tell();
  if (size >= 0 && pos >= 0 && pos <= size) expected = size - pos;

  int64_t copied = 0;
  Md5Context md5;
  Md5Init(&md5);
  if (!stream->IsEOF()) {
    std::vector<char> buf;
    try {
      buf.resize(0x10000);
    } catch (const std::bad_alloc&) {
      return Status::IoError(std::string("out of memory copying ") + path);
    }
    for (;;) {
      const int32_t n = stream->Read(buf.data(), static_cast<int32_t>(buf.size()));
      if (n < 0) {
        return Status::Corrupt(std::string("the content for ") + path +
                               " cannot be read after " + std::to_string(copied) + " bytes");
      }
      if (n == 0) break;
      if (Status s = out.Write(buf.data(), static_cast<size_t>(n)); !s.ok()) return s;
      Md5Update(&md5, buf.data(), n);
      copied += n;
      if (stream->IsEOF()) break;
    }
  }
  if (expected >= 0 && copied < expected) {
    return Status::Corrupt(std::string("the content for ") + path + " ended after " +
                           std::to_string(copied) + " of " + std::to_string(expected) + " bytes");
  }
  if (Status s = out.Commit(); !s.ok()) return s;
  const uint32_t time = stream->GetTime();
  if (time >= 1) (void)SetFileTimes(path, time);
  if (digest) Md5Final(&md5, digest);
  return Status::Ok();
}

}  // namespace pw
