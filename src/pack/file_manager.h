// Routing paths to packages or plain files.
//
// The rest of the updater names files by ordinary paths.  A path lies in a package when
// some prefix of it, cut at a separator, is the base path of an existing package triple
// (all of "<base>.idx", "<base>.nam", "<base>.dat" present): game/data/gfx/ui/a.bmp lies
// in the package game/data/gfx at the inner path ui/a.bmp when game/data/gfx.idx, .nam
// and .dat exist.  The deepest such prefix wins.  Both separators count, and on every
// platform letter case does not matter for finding a package (the platform layer
// resolves plain paths as Windows would; package inner paths and the keys of every map
// here ignore ASCII case and treat '/' and '\\' alike).
//
// FileManager is the read side: files, sizes, existence and directory listings through
// packages and plain directories alike, in the order its mode sets, with a memory cache
// of whole files (FileCache).  One process-wide instance sits behind FileManagerInit and
// its companions.  FileInstaller is the write side: it stores one file's content at a
// path, in the package that holds the path, in a package it creates, or as a plain file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/package_reader.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "support/status.h"

namespace pw {

// Access modes of a FileManager: which way a path is tried first, or only.
enum FileAccessMode : uint32_t {
  kAccessPackageFirst = 0,  // package, then plain file
  kAccessPlainFirst = 1,    // plain file, then package
  kAccessPackageOnly = 2,
  kAccessPlainOnly = 3,
};

// Case-insensitive map keys for paths: ASCII letters fold and '/' equals '\\'.
struct PathKeyHash {
  size_t operator()(const std::string& key) const;
};
struct PathKeyEqual {
  bool operator()(const std::string& a, const std::string& b) const;
};

// A memory cache of whole files, keyed by path (letter case and separator kind do not
// matter).  Chained, with bucket counts from kBucketPrimes, grown so that the bucket
// count always exceeds the number of files.  The bytes of a cached file stay alive as
// long as anybody holds its shared pointer, so a stream over them survives UncacheFile.
class FileCache : public CachedFileLookup {
 public:
  struct CachedFile {
    std::string name;
    std::vector<uint8_t> bytes;
  };

  FileCache();
  ~FileCache() override;

  // The largest file the cache takes: whole files are held in memory.
  static constexpr uint32_t kMaxCachedFileBytes = 256u << 20;

  // Reads a whole plain file into the cache.  Fails when the path is cached already or
  // names a directory, an empty file or one larger than kMaxCachedFileBytes
  // (kInvalidArgument), is missing (kNotFound), cannot be read in full, or memory runs
  // out (kIoError).
  Status CacheFile(const char* path);
  // Removes a file from the cache and returns it (null when it was not cached).  The
  // bytes are freed when the last holder lets go.
  std::shared_ptr<const CachedFile> Remove(const char* path);
  // The cached file of a path, or null.
  std::shared_ptr<const CachedFile> Find(const char* path) const;
  bool Contains(const char* path) const { return Find(path) != nullptr; }
  uint32_t Count() const { return count_; }
  uint32_t BucketCount() const { return static_cast<uint32_t>(buckets_.size()); }

  // CachedFileLookup: the bytes of a cached file for a package reader.
  bool FindCachedFile(const char* path, const uint8_t** data, int32_t* size) override;

 private:
  using Entry = std::shared_ptr<CachedFile>;
  size_t BucketOf(const char* path) const;
  void Grow(uint32_t minBuckets);

  std::vector<std::vector<Entry>> buckets_;
  uint32_t count_ = 0;
};

// The read-side operations, in their fixed slot order.
class FileManagerBase {
 public:
  virtual ~FileManagerBase();
  virtual uint32_t SetAccessMode(uint32_t mode) = 0;
  virtual uint32_t GetAccessMode() = 0;
  virtual void SetKey(const char* keyText) = 0;
  virtual Status CachePackage(const char* basePath) = 0;
  virtual Status UncachePackage(const char* basePath) = 0;
  virtual Status CacheFile(const char* path) = 0;
  virtual Status UncacheFile(const char* path) = 0;
  virtual Stream* OpenFile(const char* path, const char* modeText) = 0;
  virtual void CloseFile(Stream* stream) = 0;
  virtual int32_t GetSize(const char* path) = 0;
  virtual bool Exists(const char* path) = 0;
  virtual DirIterator* OpenDir(const char* path) = 0;
};

class FileManager : public FileManagerBase {
 public:
  FileManager();
  // Destroys every package reader and the cache.  Streams and listings opened through
  // the manager must be closed before.
  ~FileManager() override;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Sets the mode (see FileAccessMode) and returns it.  With a value above 3 every
  // lookup fails (null, -1 or false).
  uint32_t SetAccessMode(uint32_t mode) override;
  uint32_t GetAccessMode() override { return mode_; }
  // The key that package entries are deciphered with (at most 127 characters kept);
  // null or "" reads entries as stored.  Applies to every package file opened later.
  void SetKey(const char* keyText) override;

  // Caches "<base>.idx", "<base>.dat" and "<base>.nam" in that order; the failure of the
  // first that cannot be cached, and then none of the three stays cached by this call.
  Status CachePackage(const char* basePath) override;
  // Uncaches the three files; kNotFound when any of them was not cached.
  Status UncachePackage(const char* basePath) override;
  // FileCache::CacheFile.
  Status CacheFile(const char* path) override;
  // Removes a file from the cache; kNotFound when it was not cached.  Streams and
  // package readers opened over the cached bytes keep them until they are closed.
  Status UncacheFile(const char* path) override;

  // Opens a file for reading, owned by the caller (close it with CloseFile or
  // CloseStream).  A mode text other than null or "rb" opens the plain file with that
  // stdio mode, whatever the access mode.  Otherwise the package way (the entry of the
  // package that holds the path, deciphered with the key) and the plain way (the cached
  // bytes when the path is cached, else the file on disk) are tried in the order of the
  // access mode.  Null when no way finds the file.
  Stream* OpenFile(const char* path, const char* modeText) override;
  // Destroys a stream opened by OpenFile.
  void CloseFile(Stream* stream) override;
  // The size of a file, tried like OpenFile (an entry's size inside a package, or the
  // plain file's size); -1 when no way finds a file.
  int32_t GetSize(const char* path) override;
  // True when a file (not a directory) is found in a package, or the plain path exists.
  bool Exists(const char* path) override;
  // Lists a directory, owned by the caller; trailing separators of the path are
  // ignored.  The package way lists a directory inside a package (a package's own base
  // path lists its root); the plain way lists a plain directory with packages shown as
  // directories and their files hidden.  Null when no way finds the directory.
  DirIterator* OpenDir(const char* path) override;

  // Finds the package that holds `path`: the deepest prefix ending at a separator whose
  // triple exists (in the cache or as regular files on disk).  With `forDirectory` the
  // whole path is tried as a base path too.  True with the base path and the inner path
  // (without trailing separator; "" for the package's root); false when the path lies in
  // no package.
  bool SplitPackagePath(const char* path, bool forDirectory, std::string* base,
                        std::string* inner) const;

  FileCache& Cache() { return cache_; }

 private:
  bool ModeValid() const { return mode_ <= kAccessPlainOnly; }
  // Package first (true) or plain first (false) for the current mode.
  bool PackageFirst() const { return mode_ == kAccessPackageFirst || mode_ == kAccessPackageOnly; }
  bool TriesPackage() const { return mode_ != kAccessPlainOnly; }
  bool TriesPlain() const { return mode_ != kAccessPackageOnly; }
  // The open reader of a package, opening it on first use; null when it cannot be
  // opened (it is tried again on the next request).
  PackageReader* ReaderFor(const std::string& base);
  Stream* OpenInPackage(const char* path);
  Stream* OpenPlain(const char* path);
  int32_t PackageSize(const char* path);
  DirIterator* OpenPackageDir(const char* path);
  DirIterator* OpenPlainDir(const char* path);
  void Retire(std::shared_ptr<const FileCache::CachedFile> file);

  uint32_t mode_ = kAccessPackageFirst;
  PackageKey key_;
  FileCache cache_;
  std::unordered_map<std::string, std::unique_ptr<PackageReader>, PathKeyHash, PathKeyEqual>
      readers_;
  // Uncached files whose bytes an open reader may still read; freed with the readers.
  std::vector<std::shared_ptr<const FileCache::CachedFile>> retired_;
};

// ---- the process-wide read-side file manager --------------------------------------------

// Creates the process-wide FileManager with `mode` when there is none and returns true
// (false when it cannot be created).  When one exists its mode is left as it is and the
// result says whether it equals `mode`.
bool FileManagerInit(uint32_t mode);
// Destroys the process-wide FileManager if there is one (streams opened through it must
// be closed before).
void FileManagerRelease();
// SetKey on the process-wide FileManager; nothing when there is none.
void FileManagerSetKey(const char* keyText);
// OpenFile on the process-wide FileManager; null when there is none.
Stream* FileManagerOpen(const char* path, const char* modeText);
// Closes a stream opened by FileManagerOpen.
void FileManagerClose(Stream* stream);
// stream->Read(buffer, count); -1 for a null stream.
int32_t StreamRead(Stream* stream, void* buffer, int32_t count);

// ---- the write side ---------------------------------------------------------------------

// Bit 0 of FileInstaller's flags: a path outside every package may go into a new one.
inline constexpr uint32_t kInstallMayCreatePackage = 1;

class FileInstaller {
 public:
  FileInstaller();
  // Closes every package writer it opened, which writes each changed index back.
  virtual ~FileInstaller();
  FileInstaller(const FileInstaller&) = delete;
  FileInstaller& operator=(const FileInstaller&) = delete;

  // The key that package entries are enciphered with from now on (at most 127
  // characters kept); null or "" stores entries unenciphered.
  virtual void SetKey(const char* keyText);
  // Stores the content of `stream` (from its current position; borrowed) at `path`.
  //   - When a package holds the path (its triple exists on disk), the entry at the
  //     inner path is replaced or added; an empty stream deletes what the inner path
  //     names instead: a file, or a directory with everything in it.
  //   - Otherwise, without allowCreate, the content becomes the plain file `path`
  //     (PutPlainFile).
  //   - Otherwise, when the flags allow it, a new package is created at the location
  //     NewPackageLocation gives and the entry added to it; an empty stream creates
  //     nothing and succeeds.
  // compressMode 1 compresses entry blocks with zlib.  Fails when the flags forbid a new
  // package or no location can be found for one, or an empty stream is aimed at the
  // root of a package (kInvalidArgument), the package cannot be opened or created,
  // or the content cannot be written (kNoSpace for a full disk, kCorrupt for a source
  // that does not deliver what it announces, kIoError when memory runs out).  A package
  // that holds the path but whose index does not read (kCorrupt) is never written to or
  // replaced here; its base path is then left in DamagedPackage().
  virtual Status PutFile(const char* path, Stream* stream, bool allowCreate, int compressMode);
  // The base path of the package whose index the last PutFile found damaged, "" when it
  // met no such package.
  const std::string& DamagedPackage() const { return damaged_; }
  // What the last successful PutFile stored: the MD5 of the content it was handed,
  // computed while the content was written (the digest of no bytes for an empty
  // stream), and the base path of the package it went into ("" for a plain file or an
  // empty stream that created nothing).  Unspecified after a failed PutFile.
  const uint8_t* StoredDigest() const { return storedDigest_; }
  const std::string& StoredPackage() const { return storedPackage_; }
  // Closes every open package writer, which writes its index to disk when it changed;
  // writers reopen on the next PutFile.  The first failure when an index could not be
  // written (every writer is closed all the same).
  virtual Status FlushAll();
  // Makes every package edit since the last commit durable and keeps the writers open
  // (PackageWriter::Commit): the data and names of each changed package reach the disk,
  // then its index.  Many files stored between two commits cost one index write per
  // package instead of one per file.  A writer whose commit fails is abandoned and
  // closed (its package keeps the index it had; the edits since the last commit are
  // lost as dead space) and its base path appended to *failed (may be null).  The first
  // failure.
  Status Commit(std::vector<std::string>* failed);
  // Reads back what is stored at `path`: a new stream, owned by the caller, over the
  // entry of the package that holds the path as its committed index gives it
  // (PackageWriter::OpenCommittedFile: read from disk through a handle of its own,
  // deciphered with `keyText`), or over the plain file when no package holds the path.
  // The package's writer is the one this installer holds open (opened for the purpose
  // when it holds none).  Null when nothing is stored there, or the package holds edits
  // not yet committed.
  Stream* OpenStored(const char* path, const char* keyText);

  void SetFlags(uint32_t flags) { flags_ = flags; }
  uint32_t Flags() const { return flags_; }
  // Block size of packages created from now on (65536 by default).
  void SetBlockSize(uint32_t blockSize) { blockSize_ = blockSize; }

  // Where a new package for `path` goes: below the deepest existing ancestor directory
  // (the directory that directly holds the file does not count), the first directory
  // level of the path becomes the package's base path and the rest of the path its
  // inner path.  a/new/b/c.txt with only a existing gives the base a/new and the inner
  // path b/c.txt.  False for a path without separator.
  static bool NewPackageLocation(const char* path, std::string* base, std::string* inner);
  // Finds the package that holds `path` as FileManager::SplitPackagePath does, testing
  // the disk only.
  static bool FindPackageOnDisk(const char* path, std::string* base, std::string* inner);
  // Writes the rest of `stream` to the plain file `path`, creating missing parent
  // directories.  The content goes through an AtomicFile, which replaces the target only
  // when every byte was read and written and is on disk; then the target gets
  // the stream's modification time when it has one.  Fails with kCorrupt when the stream
  // fails or ends before its announced size, or with the system's reason when a write
  // fails or the target cannot be replaced (a read-only target is made writable first);
  // the target is then as it was.  With `digest`, the MD5 of the bytes copied is stored
  // there on success.
  static Status PutPlainFile(const char* path, Stream* stream, uint8_t digest[16] = nullptr);

  // Appended to each file of a package that is set aside.
  static constexpr const char kDamagedSuffix[] = ".damaged";
  // Sets a damaged package aside so that a new one can be made in its place: renames
  // "<base>.idx", "<base>.nam" and "<base>.dat" (those present, in that order) to the
  // same names with kDamagedSuffix, replacing an older set-aside copy.  The index goes
  // first, so no triple is left at the base path once it has moved, even when a later
  // rename fails.  The system's reason when a rename fails.
  static Status SetAsidePackage(const std::string& base);

 private:
  // PutFile without its guard against running out of memory.
  Status Put(const char* path, Stream* stream, bool allowCreate, int compressMode);
  // The open writer of a package into *out; opens it on first use, creating the package
  // when `mayCreate` and no package can be opened there.
  Status WriterFor(const std::string& base, bool mayCreate, PackageWriter** out);

  uint32_t flags_ = 0;
  uint32_t blockSize_ = kDefaultBlockSize;
  PackageKey key_;
  std::string damaged_;  // see DamagedPackage
  uint8_t storedDigest_[16] = {};  // see StoredDigest
  std::string storedPackage_;      // see StoredPackage
  std::unordered_map<std::string, std::unique_ptr<PackageWriter>, PathKeyHash, PathKeyEqual>
      writers_;
};

}  // namespace pw
