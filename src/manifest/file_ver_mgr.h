// The manifest manager of an update run: the local and the server manifest, the
// comparison that orders the downloads, and the directory scan that rebuilds the local
// manifest when "Ver.dat" is missing.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "manifest/ver_file.h"
#include "manifest/ver_scanner.h"

namespace pw {

class FileVerMgr {
 public:
  // Empty manifests and lists, the excluded names (the updater's own files that are
  // never in a manifest, see key_rules.h: "Ver.dat", "NewVer.dat", "NewVer.txt",
  // "Update.txt", "VerManager.exe", in this order) and a scanner with no key.  Writes
  // "FileVerMgr()\n" to the debug output.
  FileVerMgr();
  // Writes "~FileVerMgr()\n" to the debug output.
  ~FileVerMgr();
  FileVerMgr(const FileVerMgr&) = delete;
  FileVerMgr& operator=(const FileVerMgr&) = delete;

  // Hands the package key (a NUL-terminated text, at most 127 characters kept; null
  // means none) to the scanner's file manager, so that enciphered package entries read
  // by a scan are deciphered.
  void SetKey(const char* key);
  // Where a scan reports its progress (borrowed; null: nowhere).
  void SetReporter(RunReporter* reporter) { m_Scanner.SetReporter(reporter); }

  // Rebuilds the local manifest from the tree below `root` (see VerScanner::Scan): every
  // file's key, size and digest, packages walked as directories and hashed by their
  // content, progress reported to the reporter with {hashed, total}.  A nonzero
  // answer to a report, or StopScan, ends the scan after the current file; what was
  // hashed until then stays in the local manifest.  `key` is set with SetKey first.
  void ScanDir(const char* root, const char* key);

  // Stops a running scan after the file it is working on; returns true.  A scan that
  // starts later clears the request.
  bool StopScan();

  // The directory given to the last ScanDir.
  const std::string& RootDir() const { return m_strRootDir; }
  // The scanner, for its counters.
  const VerScanner& Scanner() const { return m_Scanner; }

  // Empties the local (intoLocal) or the server manifest and fills it from the manifest
  // file at `path`.  True when the file opened and began with the signature; otherwise
  // false and the manifest stays empty.  Nothing is reported.
  bool ReadVerFile(const char* path, bool intoLocal);

  // Removes the excluded names from the local manifest for good (even when the write
  // fails), then writes the local manifest to `path`: to a temporary file beside it that
  // is renamed over it, so a crash leaves the old file or the whole new one.  The
  // failure (kNoSpace for a full disk) when the file could not be written; nothing is
  // reported.
  Status WriteVerFile(const char* path);

  // Compares the server manifest with the local one.  Each local entry's state becomes
  // 0 (not on the server), 1 (same digest) or 2 (different digest); every server key
  // that is missing locally or differs goes to the download list and its server size to
  // the total (32-bit, wrapping).  Download order: "DuRedida.exe" and "DuRedidaD.exe"
  // first (each put in front as met), then the rest in key order, then "Zy.exe", then
  // "cfg/client/VOZ_cfg.txt" (names compared ignoring ASCII case).  Cannot fail.
  void CompareVer();

  // Members in their fixed order; the update client uses the public ones directly.
 private:
  std::string m_strRootDir;

 public:
  // The local manifest (what is installed) and the server manifest ("NewVer.dat").
  FileVerMap m_mapLocal;
  FileVerMap m_mapServer;
  // Keys to fetch, in download order (the result of CompareVer).
  std::list<std::string> m_listDownload;
  // Keys held back to the end of the download order (working list of CompareVer).
  std::list<std::string> m_listDeferred;
  // Names never written into a manifest file (whole keys, manifest key order), filled
  // from the table of the updater's own files (UpdaterFiles, role kUpdaterNotInManifest).
  std::vector<std::string> m_vecExclude;
  // Server size of everything on the download list, in bytes.
  uint32_t m_dwTotalSize = 0;

 private:
  VerScanner m_Scanner;
};

}  // namespace pw
