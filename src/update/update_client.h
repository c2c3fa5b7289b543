// The update client: one object per UpdateGame call, owning everything a run needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/file_download.h"
#include "manifest/file_ver_mgr.h"
#include "pack/entry_cipher.h"
#include "pack/file_manager.h"
#include "patchwell/patchwell.h"
#include "support/report.h"
#include "support/signature.h"
#include "support/status.h"

namespace pw {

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

// The callback of the run in progress in this process, null between runs.  One update
// run at a time per process: a run started while this is set (a host calling UpdateGame
// from inside its callback) returns at once.
extern HostCallback g_pCallback;

// The client.  The downloader fetches each file into "Update.tmp"; the manifests live in
// m_VerMgr; applied files are written through m_pFMan.  The client is the host channel
// of the run: the layers below report to it (RunReporter), and it turns their reports
// into callback codes and run states.
class UpdateClient2 : public IUpdateClient, private RunReporter {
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
  // Releases what the run still holds: m_pFMan and the process-wide read-side manager.
  void Release();

  // Appends one printf-formatted text to "UpdateLog.txt" in the game directory.
  // 0 when it was written, -1 when the log cannot be opened.
  int WriteLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends an already formatted text unchanged (a '%' in it stays a '%').
  int WriteLogText(const char* text);

  // A file of the game directory: the directory, the platform's separator and the name
  // (just the name when the host gave no directory, which is then the current one).
  std::string GamePath(const char* name) const;

  // When the files stored so far are verified and recorded (CommitGroup): once the
  // group has taken `intervalMs` milliseconds since its first file was stored, and at
  // least `costFactor` times as long as the last commit took to write the package
  // indexes and its record (so that those writes, the indexes growing with the
  // installation, never take more than about 1/costFactor of a run), or once it holds
  // `maxFiles` files (0: no such limit).  A crash costs at most the group being
  // gathered.
  struct CommitPolicy {
    uint32_t intervalMs = 1000;
    uint32_t costFactor = 20;
    uint32_t maxFiles = 0;
  };
  // Tests set other limits (a group of a fixed number of files).
  void SetCommitPolicy(const CommitPolicy& policy) { m_commitPolicy = policy; }

  // Read access for tests.
  int State() const { return m_nState; }
  const std::string& GameDir() const { return m_strGameDir; }
  const std::string& BaseUrl() const { return m_Download.BaseUrl(); }
  int Mode() const { return m_nMode; }
  const char* Key() const { return m_szKey.Text(); }
  bool HasCallback() const { return m_pCallback != nullptr; }

 private:
  // ---- the update sequence (update_sequence.cc) ----
  void DoUpdate();
  // Handles the file that the last download left in "Update.tmp" (named by
  // m_strCurFile): the digest file, or a listed file.  1 when the server manifest must
  // be fetched next, else 0.
  int ProcessDownloaded();
  // Fetches "NewVer.dat" until it has the digest of the digest file (twice at most),
  // then installs it and the digest file and builds the download list.  False for a
  // failed download (state 4, reported); a manifest that never matches ends the run in
  // state 4 with "Download fail on : NewVer.dat.\n" (detail 103), nothing installed.
  bool FetchServerManifest();
  // Takes the downloaded digest file out of "Update.tmp" into m_strDigestFile and its
  // digest into m_strDigest.  False (state 4, reported with detail 103) when its first 32
  // characters are not hexadecimal digits.
  bool TakeDigestFile();
  // Stores m_strDigestFile as "Update.txt".  False (state 4, reported) when it fails.
  bool InstallDigestFile();
  // Fetches the first file of the download list, or moves the run to state 2.
  void DownloadNext();
  // Fetches one file (at most expect.maxBytes bytes; its manifest size and digest when
  // known); a failure or a stop moves the run to state 4.  False for a failed download
  // (reported); true when the file arrived in "Update.tmp", and for a stopped one (state
  // 4, nothing left behind).
  bool DownloadFile(const char* name, const ExpectedFile& expect);
  // Loads both manifests, compares them, drops unsafe keys and announces the total.
  // False (state 4, reported) when the server manifest cannot be read.
  bool BuildDownloadList(const char* localName, const char* serverName);
  // Code 201: the total byte count of the download list, halved and rounded up.
  void AnnounceTotal(uint32_t totalBytes);
  // True when the MD5 text of a file of the game directory is `digest`.
  bool HasDigest(const char* fileName, const std::string& digest);
  // Rebuilds "Ver.dat" by scanning the game directory.
  void RebuildVerFile();

  // ---- signed releases (release_signature.cc) ----
  // Asks the host once for the keys it trusts (code 102) and reads its text into
  // m_vecTrustedKeys; text that does not read is kept in m_trustInput.
  void AskTrustedKeys();
  // True when the run checks signatures: the host gave keys, or text meant as keys.
  bool ChecksSignatures() const { return !m_vecTrustedKeys.empty() || !m_trustInput.ok(); }
  // False (state 4, reported with detail 204) when the host's text did not read as keys.
  bool CheckTrustInput();
  // Fetches "NewVer.sig" into m_vecSignatures.  False when the run ends: a failed
  // download (reported, then detail 204), a damaged file (detail 204), or a stop.
  bool FetchManifestSignature();
  // True when the run checks no signatures, or when the file `fileName` of the game
  // directory (the server manifest, or a file with its bytes) is signed by a trusted
  // key.  Otherwise false: state 4, reported with detail 204.
  bool VerifyManifest(const char* fileName);
  // "Release not trusted : <reason>.\n" to the log and the host (detail 204); state 4.
  void RefuseRelease(const std::string& reason);

  // ---- applying downloaded files (apply_file.cc) ----
  // A listed file stored by ApplyFile and not yet verified and recorded.
  struct PendingFile {
    std::string key;          // its manifest key
    std::string target;       // where it was stored (InstallTarget of the key)
    std::string package;      // the package it went into, "" for a plain file
    bool toPackage = false;   // m_bToPackage of the file
    uint8_t current[16] = {}; // the digest of the content as it was handed over
    char curHex[33] = {};
    char destHex[33] = {};    // the server's digest (zeros for a key it does not list)
    uint32_t serverSize = 0;
  };
  // Stores "Update.tmp" under the target name.  The run's own files (the digest file,
  // the server manifest) are then done.  A listed file joins the group of stored files
  // (m_vecPending), which CommitGroup verifies and records once the group is due
  // (CommitPolicy), or at once when its content does not match the server's digest, so
  // that it is reported right after its download.  Ok when the file was stored;
  // otherwise the failure, which has been logged and told to the host (a file that
  // cannot be stored ends the run, StopOnStorageFailure).
  Status ApplyFile(const char* targetName);
  // The commit of the group: every package edit of the group reaches the disk
  // (FileInstaller::Commit: data, names, then one index write per package), each file
  // of the group is read back from disk and compared with the server's digest, the
  // files that match are recorded in the local manifest and on disk (RecordGroup).  A
  // file that fails is reported as ApplyFile always reported it (detail 202) and is not
  // recorded; a package, the journal or "Ver.dat" that cannot be written ends the run
  // (StopOnStorageFailure).  Returns the storage failure, if any.
  Status CommitGroup();
  // True when the group is due for its commit (CommitPolicy).
  bool GroupDue() const;
  // Records the verified files `keys` (already in the local manifest) on disk: appended
  // to the journal of "Ver.dat" (ver_journal.h), which the first group of a run starts
  // for "Ver.dat" as it is on disk; "Ver.dat" is written whole instead once the journal
  // holds more than a quarter of the installation's entries (kJournalMinEntries at
  // least), so each whole write is paid for by as many files.  The failure when neither
  // could be written.
  Status RecordGroup(const std::vector<std::string>& keys);
  // Writes "Ver.dat" whole from the local manifest, then lets the journal go.
  Status WriteWholeVerFile();
  // Applies a journal a crash left beside "Ver.dat" to the local manifest (read from
  // "Ver.dat" just before) and returns true: the caller then writes "Ver.dat" whole
  // (WriteWholeVerFile), once the comparison has set the entries' states; should that
  // fail, the journal stays for the next run.  A journal that extends another "Ver.dat"
  // is removed; false when none was applied.
  bool TakeOverVerJournal();
  // Reads one stored file of the group back from disk and compares its digest with the
  // server's; a failure is logged and told to the host.
  Status VerifyStored(const PendingFile& file);
  // Ends the run in state 4 because `target` could not be stored (`why`): the reason to
  // the log, and to the host a message with detail 402 that says what to do (free disk
  // space, or restart once the programs holding the game's files are closed).
  void StopOnStorageFailure(const char* target, const Status& why);
  // The package at `base` holds the file being applied but its index does not read
  // (`why`): its recorded files leave the local manifest and "Ver.dat" is rewritten,
  // then the package is set aside (FileInstaller::SetAsidePackage) and those of its
  // files the server lists are queued to be fetched again right after the current one.
  // Logged.  The failure when "Ver.dat" cannot be written (the package then stays) or
  // the package cannot be set aside.
  Status SetAsideDamagedPackage(const std::string& base, const Status& why);
  // Logs a storage or read-back failure and tells the host (detail 202).  `fmt` takes
  // the target and, when it has a second conversion, `code`.
  void ReportFailure(const char* fmt, const char* target, int code);
  // Logs and tells the host (detail 202) that a file's digest is not the server's:
  // "File : %s ,Dest MD5 : %s and <which> MD5 : %s Diff!!!\n" ("Calc": as read back,
  // "Cur": as handed over).
  void ReportDigestMismatch(const char* which, const char* target, const char* destHex,
                            const char* gotHex);
  // "Download fail on : <name>.\n" to the log and the host (detail 103), and state 4.
  void FailDownloadOf(const char* name);

  // ---- the tidy pass (tidy_packages.cc) ----
  // Compacts the main packages with much dead space.  A package whose swap could not be
  // finished sets m_bTidyUnfinished: the run must not end current.
  void TidyPackages();
  // Finishes or rolls back a package swap that a crash interrupted.  False when a swap
  // is still unfinished (a rename failed): the package must not be touched this run.
  bool RecoverTidySwap();

  // Sends code 301 with a detail and a text; a nonzero answer sets state 4 when the
  // detail is one whose answer counts (202, 401, 402).  Returns the answer.
  int SendMessage(int detail, const char* text);
  // Writes a text to the log, then sends it to the host (every text goes to the log
  // before it goes to the host).
  void LogAndSend(int detail, const char* text) {
    WriteLogText(text);
    SendMessage(detail, text);
  }
  int Callback(int code, char* a, char* b) { return m_pCallback ? m_pCallback(code, a, b) : 0; }

  // ---- RunReporter: what the downloader and the scan tell the host ----
  int Message(int detail, const char* text) override { return SendMessage(detail, text); }
  void Log(const char* text) override { WriteLogText(text); }
  int DownloadProgress(const char* shortName, const DownloadFigures& figures) override;
  void DownloadFailed() override { Callback(PW_CODE_DOWNLOAD_FAILED, nullptr, nullptr); }
  int ScanProgress(uint32_t hashed, uint32_t total) override;
  bool StopRequested() const override { return m_nState == PW_STATE_ABORTED; }

  FileVerMgr m_VerMgr;
  // The run's installer: its package writers stay open from one file to the next and
  // commit with each group (CommitGroup); it goes before the tidy pass.
  std::unique_ptr<FileInstaller> m_pFMan;
  // The group being gathered, when its first file was stored (plat::TickCount), how long
  // the last commit took to write the indexes and its record, and when a group is due.
  std::vector<PendingFile> m_vecPending;
  uint32_t m_dwGroupStart = 0;
  uint32_t m_dwLastCommitMs = 0;
  CommitPolicy m_commitPolicy;
  // The journal of "Ver.dat" this run started (RecordGroup), and the entries it holds.
  bool m_bJournal = false;
  size_t m_nJournalEntries = 0;
  static constexpr size_t kJournalMinEntries = 4096;
  const char* const* m_pPackDirs;
  int m_nState = PW_STATE_RUNNING;
  int m_nMode = 0;
  // The manifest key of the file being fetched or applied.
  std::string m_strCurFile;
  // The game directory as the host gave it, without one trailing backslash.
  std::string m_strGameDir;
  // Where the run's files are addressed: the game directory as the system names it once
  // the run has moved into it (empty: the current directory, bare names).
  std::string m_strGamePath;
  // The package key of the run (the built-in key once the run has started).
  PackageKey m_szKey;
  bool m_bToPackage = false;
  // A package was left half swapped by the tidy pass (its marker stays for the next
  // run's recovery): the run ends stopped instead of current.
  bool m_bTidyUnfinished = false;
  // The digest file of this run as the server sent it, and its digest in lowercase.
  std::string m_strDigestFile;
  std::string m_strDigest;
  // The keys the host trusts (code 102), or why its text did not read; the signatures of
  // this run's server manifest ("NewVer.sig").
  std::vector<P256Point> m_vecTrustedKeys;
  Status m_trustInput;
  std::vector<P256Signature> m_vecSignatures;
  // Fetches the files; owns the socket client and the progress counters of the run.
  FileDownloader m_Download;
  HostCallback m_pCallback = nullptr;
};

}  // namespace pw
