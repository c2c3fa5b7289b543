// Writing packages: PackageWriter creates a package triple and edits its tree in place.
//
// Two styles of building.  The sequential style (BeginDir, AddFileHere, EndDir) appends
// records in tree order and is how a new package gets its root.  The path style
// (MakeDirPath, AddFile, ReplaceFile, Delete) edits any place of a complete tree.
//
// Entry data and names are appended to the data file and the name table at once; the
// index lives in memory while the package is open and is written back by Close, only
// when it changed, after the data file and the name table have been flushed: through an
// AtomicFile ("<base>.idx.pwtmp" renamed over "<base>.idx"), so the index on disk is
// always either the old or the new one and never points at data that is not on disk.
// A new package has no index until its first Close, so it appears whole or not at all.
//
// Every edit either succeeds completely or leaves the tree as it was: records are
// inserted or changed only after their entry and names were written in full, so no
// record ever points at a partial entry.  A failed write leaves its bytes in the data
// file and name table as dead space, as a replaced entry does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/format.h"
#include "pack/stream.h"
#include "support/status.h"

namespace pw {

// The editing operations of a package, in their fixed slot order.
class PackageEditor {
 public:
  virtual ~PackageEditor();
  virtual Status MakeDirPath(const char* path) = 0;
  virtual Status AddFile(const char* path, Stream* stream, int compressMode) = 0;
  virtual Status ReplaceFile(const char* path, Stream* stream, int compressMode) = 0;
  virtual Status Delete(const char* path) = 0;
  virtual Status BeginDir(const char* name) = 0;
  virtual Status AddFileHere(const char* name, Stream* stream, int compressMode) = 0;
  virtual void EndDir() = 0;
  virtual DirIterator* OpenDir(const char* path) = 0;
  virtual DirIterator* OpenDirAt(int32_t index) = 0;
  virtual void SetKeyString(const char* keyText) = 0;
  virtual void Reserved() = 0;
};

class PackageWriter : public PackageEditor {
 public:
  PackageWriter();
  // Closes the package (see Close) and frees everything.
  ~PackageWriter() override;
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Starts a new package whose entries use blocks of `blockSize` bytes, with an empty
  // tree: BeginDir(""), EndDir() and Close() complete it as the two-record root.  An
  // existing "<base>.idx" is removed and "<base>.dat" and "<base>.nam" are created
  // (truncated); the index appears only when Close writes it, so the package is on disk
  // whole or not at all (a crash before leaves no triple).  kInvalidArgument when the
  // block size is not usable (0 or above kMaxBlockSize) or the path is too long; the
  // system's reason when the old index cannot be removed or a file cannot be created.
  Status Create(const char* basePath, uint32_t blockSize = kDefaultBlockSize);
  // Opens an existing package for editing: reads the header (version exactly 2, a usable
  // block size), every record and the whole name table into memory.  Fails, with nothing
  // open, when a file cannot be opened for update (the system's reason), with kCorrupt
  // when the header is not one this writer edits, the index holds more than
  // kMaxIndexRecords records or the name table more than kMaxNameTableBytes (checked
  // before anything is allocated for them), the index is cut short inside a record, the
  // records do not form one sound tree, or a name lies outside the table, or with
  // kIoError when memory runs out.
  Status OpenForUpdate(const char* basePath);
  // Ends any directory still open in the sequential style, flushes the data file and the
  // name table to disk, closes them, and when the tree changed writes the index through
  // an AtomicFile.  Fails when the data could not be flushed or the index could not be
  // written (kNoSpace for a full disk; the old index then stays in place and the changes
  // since the last Close are lost; their data remains as dead space).  Ok when nothing
  // is open.
  Status Close();
  // Makes the edits since the package was opened (or last committed) durable and keeps
  // the package open for more: flushes the data file and the name table to disk, then,
  // when the tree changed, writes the index through an AtomicFile.  The index on disk is
  // then exactly the tree in memory.  A writer that stays open across many edits and
  // commits once in a while writes its index once per commit instead of once per edit.
  // Fails with kInvalidArgument while a directory is open in the sequential style, or
  // as Close does (kNoSpace for a full disk); the old index then stays in place and the
  // writer should be abandoned.  Ok when nothing is open.
  Status Commit();
  // Closes the package without writing its index: the edits since the last commit are
  // dropped (their bytes stay in the data file and the name table as dead space).
  void Abandon();
  // True while the tree in memory holds edits that the index on disk does not.
  bool HasUncommittedEdits() const { return open_ && indexChanged_; }
  // A new stream over the stored content of the file at `path`, read back from the data
  // file on disk through a handle of its own and deciphered with `keyText` (null or
  // "": as stored), at the place the committed index gives; owned by the caller and to
  // be closed before the writer.  Null when the tree holds uncommitted edits, the path
  // names no file, the data file cannot be opened, or the entry's header on disk does
  // not match its record.
  Stream* OpenCommittedFile(const char* path, const char* keyText);

  // Path style.  Paths are split at '/' and '\\' (empty components kept, at most 64),
  // names compare ignoring ASCII case.  Each fails with the tree unchanged: with
  // kInvalidArgument when the request does not fit the tree (or no complete tree is
  // open) or the package is full (kMaxIndexRecords records, kMaxNameTableBytes of names,
  // a 2 GiB data file), kNotFound for a missing path, kCorrupt for a source that does
  // not deliver what it announces, or the system's reason when a write fails.
  //
  // Creates the missing directories of a path; fails when the whole path exists already,
  // a component before the last names a file, or a name is longer than 254 characters.
  Status MakeDirPath(const char* path) override;
  // Adds a file at a path that does not exist, creating the missing directories before
  // it.  The stream is borrowed; its announced size must be exactly what it delivers.
  // compressMode 1 compresses each block with zlib, any other value stores blocks as
  // they are.  Fails when the path exists, cannot be created, or the entry cannot be
  // written.
  Status AddFile(const char* path, Stream* stream, int compressMode) override;
  // Writes a new entry for an existing file; the old one becomes dead space (its size is
  // added to deadBytes).  kNotFound when the path is missing, kInvalidArgument when it
  // names a directory or the root, or the failure of the write.
  Status ReplaceFile(const char* path, Stream* stream, int compressMode) override;
  // Removes a file, or a directory with everything inside it; the sizes of the removed
  // files are added to deadBytes.  kNotFound when the path is missing, kInvalidArgument
  // for the root.
  Status Delete(const char* path) override;

  // Sequential style, for a package just created.  BeginDir appends a directory start
  // and opens it (the first one is the root; a second top-level directory is refused);
  // AddFileHere writes an entry and appends its file record to the open directory (fails
  // when no directory is open, the name is taken in it, or the write fails: then no
  // record is added); EndDir appends the open directory's end and counts it in its
  // parent (nothing happens when no directory is open).
  Status BeginDir(const char* name) override;
  Status AddFileHere(const char* name, Stream* stream, int compressMode) override;
  void EndDir() override;

  // A new listing of a directory's direct children, owned by the caller; null unless
  // the path (index) names a directory start.  A listing must not outlive the writer;
  // edits made while it is open may make it skip or stop early, never read out of range.
  DirIterator* OpenDir(const char* path) override;
  DirIterator* OpenDirAt(int32_t index) override;
  // Sets the key of the entry cipher: a non-empty text (at most 127 characters kept)
  // makes every block written from now on be enciphered; null or empty stores blocks
  // unenciphered.
  void SetKeyString(const char* keyText) override;
  // Does nothing (the index is written by Close).
  void Reserved() override {}

  // Lookups.  FindChild: the child of a directory by name, or -1.  FindPath: the record
  // of a path, 0 for the empty path, -1 when missing.  FindDeepest: the deepest existing
  // record on the path (the last component's own record when the whole path exists) and
  // in *rest the missing components joined with "/" ("" when nothing is missing); -1
  // when a component before the last names a file or the path has more than 64
  // components.
  int32_t FindChild(int32_t dirIndex, const char* name) const;
  int32_t FindPath(const char* path) const;
  int32_t FindDeepest(const char* path, std::string* rest) const;

  // The state held in memory (for listings, tools and tests).
  bool IsOpen() const { return open_; }
  // True for a package made by Create (until it is closed), false after OpenForUpdate.
  bool IsNew() const { return isNew_; }
  const PackageHeader& Header() const { return header_; }
  int32_t RecordCount() const { return static_cast<int32_t>(recs_.size()); }
  const IndexRecord& Record(int32_t i) const { return recs_[i].rec; }
  // The name of record i ("" for a directory end or an index out of range).
  const char* NameOf(int32_t i) const;

 private:
  struct Slot {
    IndexRecord rec;
    uint32_t hash;  // HashName of the record's name (0 for directory ends)
  };
  // Result of walking a path from the root.
  struct Walk {
    int32_t index = -1;           // deepest record reached, -1 on failure
    int missingAt = 0;            // first missing component (== count when all exist)
    std::vector<int32_t> chain;   // directory starts from the root to the deepest one
  };
  bool WalkPath(const PathComponents& parts, Walk* w) const;
  // Ok when `more` records fit the index (kMaxIndexRecords) besides those it holds and
  // the ends of the directories still open; kInvalidArgument ("full") otherwise.
  Status RoomForRecords(size_t more) const;
  bool TreeReady() const;
  // Sequential style: a child of the innermost open directory has this name (and hash).
  bool TakenInOpenDir(const char* name, uint32_t hash) const;
  Status WriteName(const char* name, uint32_t* offset);
  Status WriteEntry(Stream* stream, int compressMode, IndexRecord* rec);
  // Writes n bytes to the data file or the name table; the system's reason on failure.
  Status WriteAll(FILE* f, const void* data, size_t n) const;
  Status FileError(FILE* f, const char* what) const;  // errno as a status about f
  // The records of new nested directories (name offsets and hashes outermost first), the
  // innermost holding `inner` when it is given: the starts, the inner record, the ends.
  static std::vector<Slot> NestedBlock(const std::vector<uint32_t>& nameOffsets,
                                       const std::vector<uint32_t>& hashes, const Slot* inner);
  void InsertUnder(const std::vector<int32_t>& chain, std::vector<Slot>& block);
  void AddDead(uint64_t bytes);
  Status WriteIndexFile();
  Status CloseFiles();
  void Reset();

  EntryCipher cipher_;
  FILE* data_ = nullptr;
  FILE* names_ = nullptr;
  char base_[260] = {};
  PackageHeader header_;
  std::vector<Slot> recs_;
  std::vector<char> nameTable_;  // the name table as on disk (loaded, then appended to)
  // Sequential style: open directory starts, each with its children's names by hash.
  std::vector<int32_t> dirStack_;
  std::vector<std::unordered_multimap<uint32_t, int32_t>> dirNames_;
  std::vector<uint8_t> readBuf_;  // one block of content
  std::vector<uint8_t> packBuf_;  // its compressed form (EncodeBlock's scratch)
  bool open_ = false;
  bool isNew_ = false;
  bool indexChanged_ = false;
};

}  // namespace pw
