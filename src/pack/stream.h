// The content stream and directory listing interfaces of the package store, their
// plain-file and memory implementations, and the plain file-system utilities the store
// uses.  Plain files, memory buffers, package entries and single-file packages all read
// as a Stream; plain directories and directories inside packages all list through a
// DirIterator.  Every operating-system call goes through the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "support/status.h"

namespace pw {

// Origins of Stream::Seek.
enum SeekOrigin : int32_t { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };

// Abstract content stream.  Whoever opens a stream owns it and destroys it through the
// virtual destructor (or CloseStream).  The slot order of the operations is fixed.
class Stream {
 public:
  virtual ~Stream();
  // Total content size in bytes.
  virtual int32_t GetSize() = 0;
  // Modification time in seconds since 1970; 0 when the stream has none.
  virtual uint32_t GetTime() = 0;
  // Copies at most `count` bytes into `buffer`; returns the number copied, 0 at the end
  // (and for a count below 1).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Moves the position: origin 0 from the start, 1 from the current position, 2 from the
  // end.  0 on success.
  virtual int32_t Seek(int32_t offset, int32_t origin) = 0;
  // True when the read position is at or past the end.
  virtual bool IsEOF() = 0;
  // The current position.
  virtual int32_t Tell() = 0;
  // Writes `count` bytes at the position; the number written, -1 for read-only streams.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // MD5 of the whole content into `digest`.  The default rewinds the stream, reads it to
  // its end in pieces of 4096 bytes and leaves it there.  Returns 0.
  virtual int32_t GetDigest(uint8_t digest[16]);
  // The standard I/O file behind a plain-file stream; null for every other stream.
  virtual FILE* GetHandle();
};

// A stream whose Write always fails with -1 (package entries, single-file packages).
class ReadOnlyStream : public Stream {
 public:
  int32_t Write(const void* buffer, int32_t count) final;
};

// A plain file opened through the platform layer.  Owns its FILE* and closes it when
// destroyed.  The size is recorded at open (GetFileSize, so -1 for something that is not
// a regular file) and grows when writes pass it.
class FileStream : public Stream {
 public:
  FileStream(FILE* file, int32_t size) : file_(file), size_(size) {}
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  int32_t GetSize() override { return size_; }
  // The modification time of the open file, 0 when it cannot be queried.
  uint32_t GetTime() override;
  int32_t Read(void* buffer, int32_t count) override;
  // fseek; its result (0 on success, -1 on failure).
  int32_t Seek(int32_t offset, int32_t origin) override;
  // The end-of-file indicator of the FILE* (set by a read that hit the end).
  bool IsEOF() override;
  int32_t Tell() override;
  int32_t Write(const void* buffer, int32_t count) override;
  FILE* GetHandle() override { return file_; }

 private:
  FILE* file_;
  int32_t size_;
};

// A stream over a caller's buffer, which it never owns, frees or grows.  Reads and
// writes stop at the end of the buffer; Seek clamps the position to [0, size].
class MemoryStream : public Stream {
 public:
  MemoryStream(void* buffer, int32_t size);

  int32_t GetSize() override { return size_; }
  uint32_t GetTime() override { return 0; }
  int32_t Read(void* buffer, int32_t count) override;
  // Always 0; an unknown origin leaves the position as it was (then clamped).
  int32_t Seek(int32_t offset, int32_t origin) override;
  bool IsEOF() override { return pos_ >= size_; }
  int32_t Tell() override { return pos_; }
  // Copies what fits between the position and the end of the buffer; the number copied.
  int32_t Write(const void* buffer, int32_t count) override;

 private:
  uint8_t* buf_;
  int32_t size_;
  int32_t pos_ = 0;
};

// One entry of a directory listing.
struct DirEntry {
  uint8_t isDirectory = 0;  // 1 for a directory, 0 for a file
  uint32_t size = 0;        // file size; a package directory's number of direct children
  char name[260] = {};      // the name without its directory
};

// Abstract directory listing.  Owned by whoever opened it; destroyed through the virtual
// destructor, which also ends the listing.
class DirIterator {
 public:
  virtual ~DirIterator();
  // Ends the listing; later Next calls return null (plain listings may be reopened).
  virtual void Close() = 0;
  // The next entry, owned by the iterator and valid until the next call, or null when
  // the listing is exhausted.
  virtual DirEntry* Next() = 0;
};

// Lists a plain directory.  "." and ".." are returned as the platform reports them.
class PlainDirIterator : public DirIterator {
 public:
  PlainDirIterator() = default;
  ~PlainDirIterator() override;

  // Ends any open search and records the directory to list (the search starts on the
  // first Next).  kInvalidArgument when the path does not fit in 511 characters.
  Status Open(const char* path);
  void Close() override;
  // The next entry of the directory; null when it cannot be listed or has no more.
  DirEntry* Next() override;
  // The directory being listed.
  const char* Path() const { return path_; }

 protected:
  DirEntry entry_;

 private:
  char path_[512] = {};
  plat::DirSearch search_;
  bool started_ = false;
};

// A plain listing that shows each package triple (name.idx, name.nam, name.dat, all
// present) as one directory entry "name" of size 0 and hides its three files.  Files of
// an incomplete triple are listed as they are.
class PackageAwareDirIterator : public PlainDirIterator {
 public:
  DirEntry* Next() override;
};

// ---- factories and utilities -----------------------------------------------------------

// Opens a plain file with a standard I/O mode; a new FileStream (size from GetFileSize)
// owned by the caller, or null when the file cannot be opened.
Stream* OpenFileStream(const char* path, const char* mode);
// A new MemoryStream over the caller's buffer (which must outlive it), position 0; null
// for a negative size or a null buffer with a positive size.
Stream* OpenMemoryStream(void* buffer, int32_t size);
// Destroys the stream; null is ignored.
void CloseStream(Stream* stream);

// Size of a regular file in bytes; -1 when it does not exist, is a directory or is too
// large for a signed 32-bit size.
int32_t GetFileSize(const char* path);
// True for an empty path; otherwise whether the path names an existing file or directory.
bool FileExists(const char* path);
// Reads up to *count bytes of a file into buffer and stores the number read in *count.
// Fails when the file cannot be opened (kNotFound when it does not exist) or an argument
// is missing.
Status ReadWholeFile(const char* path, void* buffer, int32_t* count);
// Sets the access and modification times of a file.
Status SetFileTimes(const char* path, uint32_t time);
// Clears read-only and other attributes.
Status SetNormalAttributes(const char* path);
// Copies everything before the last '/' or '\\' of path into out (outSize bytes; out may
// be null) and returns true; false, with out emptied, when there is no separator or the
// parent does not fit.
bool GetParentDir(const char* path, char* out, size_t outSize);
// Creates one directory; fails also when it exists already.
Status MakeDir(const char* path);
// Creates every missing directory of a path; the failure of the first that cannot be
// created.
Status MakeDirs(const char* path);
// Makes path the current directory; kInvalidArgument for a null or empty path.
Status ChangeDir(const char* path);
// The current directory into buffer (size bytes); fails when it cannot be told or does
// not fit.
Status GetCurrentDir(char* buffer, size_t size);
// "dir/name" into out (outSize bytes); false, with out emptied, when it does not fit.
bool JoinPath(const char* dir, const char* name, char* out, size_t outSize);

}  // namespace pw
