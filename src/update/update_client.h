// The update client: one object per UpdateGame call, owning everything a run needs.
#pragma once

#include <cstdio>
#include <string>

#include "download/file_download.h"
#include "manifest/file_ver_mgr.h"
#include "patchwell/patchwell.h"

namespace pw {

class FileInstaller;

// The update client's interface, as a caller that holds the object sees it.
class IUpdateClient {
 public:
  virtual ~IUpdateClient() = default;
  // Stores the download mode (0: system URL downloader, anything else: socket mode).
  virtual void SetMode(int mode) = 0;
  // One complete update run; the outcome reaches the host through the callback.
  virtual void Run(HostCallback callback, int mode) = 0;
  // Asks a running update to stop: the state becomes aborted and a directory scan ends
  // after its current file.  Returns true.
  virtual bool Stop() = 0;
};

// The client.  Its download half (DownloadFile, the progress counters, the run state,
// the base URL, the socket client) comes from FileDownloader; the manifests from
// m_VerMgr; applied files are written through m_pFMan.
class UpdateClient2 : public IUpdateClient, private FileDownloader {
 public:
  UpdateClient2();
  ~UpdateClient2() override;
  UpdateClient2(const UpdateClient2&) = delete;
  UpdateClient2& operator=(const UpdateClient2&) = delete;

  void SetMode(int mode) override;
  void Run(HostCallback callback, int mode) override;
  bool Stop() override;

  // Resets the run's counters and state and creates m_pFMan.  Returns true.
  bool Init();
  // Releases what the run still holds (m_pFMan).
  void Release();

  // Appends one printf-formatted text to "UpdateLog.txt" in the game directory.
  // 0 when it was written, -1 when the log cannot be opened.
  int WriteLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends an already formatted text unchanged (a '%' in it stays a '%').
  int WriteLogText(const char* text) override;

  // A file of the game directory: the directory, the platform's separator and the name
  // (just the name when the host gave no directory, which is then the current one).
  std::string GamePath(const char* name) const;

  // Read access for tests.
  int State() const { return m_nState; }
  const std::string& GameDir() const { return m_strGameDir; }
  const std::string& BaseUrl() const { return m_strBaseUrl; }
  int Mode() const { return m_nMode; }
  const char* Key() const { return m_szKey; }

 private:
  // ---- the update sequence (update_sequence.cc) ----
  void DoUpdate();
  // Handles the file that the last download left in "Update.tmp" (named by
  // m_strCurFile).  1 when the server manifest must be fetched next, else 0.
  int ProcessDownloaded();
  // Fetches the first file of the download list, or moves the run to state 2.
  void DownloadNext();
  // Loads both manifests, compares them, drops unsafe keys and announces the total.
  // False (state 4, reported) when the server manifest cannot be read.
  bool BuildDownloadList(const char* localName, const char* serverName);
  // True when the first 32 characters of the digest file equal the MD5 text of the file.
  bool CheckDigestFile(const char* digestName, const char* fileName);
  // Rebuilds "Ver.dat" by scanning the game directory.
  void RebuildVerFile();

  // ---- applying one downloaded file (apply_file.cc) ----
  // Stores "Update.tmp" under the target name, reads it back and records it.  True when
  // the file was stored (and, for a listed file, verified).
  bool ApplyFile(const char* targetName);
  // Logs a storage or read-back failure and tells the host (detail 202).  `fmt` takes
  // the target and, when it has a second conversion, `code`.
  void ReportFailure(const char* fmt, const char* target, int code);

  // ---- the tidy pass (tidy_packages.cc) ----
  void TidyPackages();
  // Finishes or rolls back a package swap that a crash interrupted.  False when a swap
  // is still unfinished (a rename failed): the package must not be touched this run.
  bool RecoverTidySwap();

  // Sends code 301 with a detail and a text; a nonzero answer sets state 4 when the
  // detail is one whose answer counts (202, 401, 402).
  void SendMessage(int detail, const char* text);
  int Callback(int code, char* a, char* b) { return m_pCallback ? m_pCallback(code, a, b) : 0; }

  FileVerMgr m_VerMgr;
  FileInstaller* m_pFMan = nullptr;
  const char* const* m_pPackDirs;
  char m_szKey[128];
  bool m_bToPackage = false;
};

}  // namespace pw
