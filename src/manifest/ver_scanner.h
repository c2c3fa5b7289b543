// Building a manifest from a directory tree: a small generic walker over directory
// listings, and the scanner that counts the files of a tree and then hashes each one
// into the local manifest, reporting progress to the host.
//
// Listings and files go through the read-side FileManager, so a package triple in a
// directory shows up as a subdirectory named after its base name, its entries are walked
// like files on disk, and they are hashed as their deciphered, decompressed content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manifest/ver_file.h"
#include "pack/file_manager.h"
#include "support/report.h"

namespace pw {

// A walk over a directory tree.  Derived classes receive every file and subdirectory
// through the virtual operations; a negative result from any of them ends the walk.
class DirWalker {
 public:
  // Result of OnDir that leaves the subdirectory out of the walk (not descended into).
  static constexpr int32_t kSkipDir = 1;

  DirWalker() = default;
  virtual ~DirWalker();
  DirWalker(const DirWalker&) = delete;
  DirWalker& operator=(const DirWalker&) = delete;

  // A file of the directory being listed (CurrentDir), by name.
  virtual int32_t OnFile(const char* name) = 0;
  // A subdirectory of the directory being listed (never "." or ".."), by name; kSkipDir
  // keeps the walk out of it.
  virtual int32_t OnDir(const char* name) = 0;
  // Called with a directory's path before it is listed.
  virtual int32_t OnEnterDir(const char* path);
  // Called with a directory's path after its listing ended without failure.
  virtual int32_t OnLeaveDir(const char* path);
  // Called with the path of a directory that cannot be listed (a package whose index
  // does not load, a directory removed or unreadable since its parent was listed).  A
  // negative result ends the whole walk, which the default does; any other result
  // leaves that directory out and the walk goes on.
  virtual int32_t OnListFailed(const char* path);

  // Lists `dir` through the listing manager set by SetLister and calls the operations
  // for its entries, descending into subdirectories ("%s/%s") when `recurse` is set.
  // The stop flag is tested before the first entry and after each one.  Returns 0, or -1
  // when an operation returned a negative value (a directory that cannot be listed asks
  // OnListFailed).  The lister is borrowed, not owned.
  int32_t Walk(const char* dir, bool recurse);

  // The manager whose OpenDir lists directories; null makes every Walk fail.
  void SetLister(FileManager* lister) { m_pLister = lister; }
  // Ends the walk after the entry being handled; cleared by ClearStop.
  void Stop() { m_bStop = true; }
  void ClearStop() { m_bStop = false; }
  bool Stopped() const { return m_bStop; }
  // The directory being listed.
  const std::string& CurrentDir() const { return m_strCurDir; }
  // Whether that directory is listed from inside a package (as opposed to the disk).
  bool CurrentDirInPackage() const { return m_bCurInPackage; }
  // Directories currently open in the walk.
  uint32_t Depth() const { return m_nDepth; }
  void ResetDepth() { m_nDepth = 0; }

 private:
  // Lists `dir` the way the lister's mode 0 does (package first, then the disk) and
  // records which of the two answered.
  DirIterator* OpenListing(const char* dir, bool* inPackage);

  bool m_bStop = false;
  std::string m_strCurDir;
  uint32_t m_nDepth = 0;
  bool m_bCurInPackage = false;
  FileManager* m_pLister = nullptr;
};

// The scanner behind FileVerMgr::ScanDir.  A counting pass counts the files of the tree;
// a hashing pass computes each file's size and MD5 digest into the target manifest and
// reports progress ({hashed, total}) to its reporter.
class VerScanner : public DirWalker {
 public:
  // A scanner with no target and a FileManager with no key in mode 0.
  VerScanner();
  ~VerScanner() override;

  // The manifest the hashing pass fills (borrowed; FileVerMgr points it at m_mapLocal).
  void SetTarget(FileVerMap* map) { m_pTarget = map; }
  // Where progress goes (borrowed; null: nowhere).  A nonzero answer stops the scan.
  void SetReporter(RunReporter* reporter) {
    m_pReporter = reporter ? reporter : SilentReporterInstance();
  }
  // Key of the package entry cipher used when files inside packages are read (at most
  // 127 characters kept; null means none).
  void SetKey(const char* key);

  // Empties the target and rebuilds it from the tree below `root` (no trailing
  // separator needed; any is ignored): a counting pass, then, unless the scan was
  // stopped, a hashing pass.  Packages are opened afresh for each scan and closed when
  // it ends, so no package file stays open (or its index cached) after a scan.  The
  // stop flags and counters are cleared first.
  //
  // Damage costs only what it touches: a directory that cannot be listed (a package
  // whose index does not load) and a file that cannot be opened or read to its
  // announced size (a package entry whose header disagrees with its record, a block
  // that does not decode) are logged through the reporter and left out of the target,
  // so that their files count as missing and are fetched again; every other file is
  // hashed.  Files named "Thumbs.db" (any case) are counted but not recorded, and so are
  // files whose key would exceed 254 bytes (those are named on the debug output);
  // directories whose relative path leaves no room for a file name are not entered.
  // Returns nothing: the target is the result.
  void Scan(const char* root);
  // Stops a running scan after the file it is working on (both stop flags).
  void RequestStop();

  int32_t OnFile(const char* name) override;
  int32_t OnDir(const char* name) override;
  int32_t OnLeaveDir(const char* path) override;
  // Logs the directory (with the reason when it is a package) in the hashing pass and
  // leaves it out.
  int32_t OnListFailed(const char* path) override;

  uint32_t TotalFiles() const { return m_nTotalFiles; }
  uint32_t HashedFiles() const { return m_nHashedFiles; }
  // Files and directories the hashing pass left out as unreadable.
  uint32_t SkippedFiles() const { return m_nSkippedFiles; }
  uint32_t SkippedDirs() const { return m_nSkippedDirs; }
  bool ScanStopped() const { return m_bScanStop; }
  // False during the counting pass, true during the hashing pass.
  bool Hashing() const { return m_bHashing; }

 private:
  int32_t HashFile(const char* name);
  // Logs a file or directory the scan leaves out, and why.
  void LogSkipped(const std::string& what);
  // Length of the relative path of the directory being listed ("" for the root).
  size_t RelativeDirLength() const;

  uint32_t m_nRootLen = 0;
  std::string m_strFullPath;
  FileVerMap* m_pTarget = nullptr;
  RunReporter* m_pReporter = SilentReporterInstance();
  // Replaces the file manager by a fresh one with the key: closes every package.
  void ResetFileManager();

  std::unique_ptr<FileManager> m_pFileMan;  // opens the files to hash
  PackageKey m_key;
  bool m_bHashing = false;
  uint32_t m_nTotalFiles = 0;
  uint32_t m_nHashedFiles = 0;
  uint32_t m_nSkippedFiles = 0;
  uint32_t m_nSkippedDirs = 0;
  bool m_bScanStop = false;
  std::vector<uint8_t> m_buffer;  // one 64 KiB read buffer, reused for every file
};

}  // namespace pw
