// The update sequence of one run: the digest file decides whether the server manifest
// is fetched, a missing "Ver.dat" is rebuilt by scanning the installation, every new or
// changed file is fetched and applied in order, the packages are tidied, and the run
// ends with code 207 (success) or in state 4 (aborted).
#include <cstring>

#include "manifest/key_rules.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "support/strings.h"
#include "update/update_client.h"

namespace pw {

namespace {

// How large the server's own files may be on the wire.  The digest file holds a 32-digit
// digest and a line end; a manifest of a million files of 60-byte paths is 90 MB.
constexpr int64_t kMaxDigestFileBytes = 4096;
constexpr int64_t kMaxManifestBytes = 256 * 1024 * 1024;

}  // namespace

void UpdateClient2::DoUpdate() {
  WriteLog("***********************************\r\n");
  if (!RecoverTidySwap()) {
    // A package is half swapped and cannot be put right now: nothing may touch it.
    SendMessage(PW_DETAIL_ACCESS_FILES, "Access Files Error,Plese restart the Update App.\n");
    m_nState = PW_STATE_ABORTED;
  }

  // Keys the launcher meant to give but that do not read end the run before anything
  // is fetched.
  if (m_nState == PW_STATE_RUNNING) (void)CheckTrustInput();

  // A failed download of either file ends the run here: no tidy pass, no final code, no
  // exit code line.  A stopped one leaves state 4, and nothing it left is used.
  if (m_nState == PW_STATE_RUNNING) {
    if (!DownloadFile(kDigestFile, ExpectedFile(kMaxDigestFileBytes))) return;
    if (m_nState == PW_STATE_RUNNING && ProcessDownloaded() == 1 && !FetchServerManifest()) {
      return;
    }
  }

  if (m_nState == PW_STATE_RUNNING) {
    DownloadNext();
    while (m_nState == PW_STATE_RUNNING) {
      ProcessDownloaded();
      DownloadNext();
      plat::SleepMs(10);
    }
  }
  // The files stored since the last commit are verified and recorded, however the loop
  // ended (a stopped run resumes after them); then the installer lets its packages go,
  // so that the tidy pass may replace them, and "Ver.dat" is written whole: the journal
  // of the run's groups goes.
  (void)CommitGroup();
  m_pFMan.reset();
  if (m_bJournal) {
    if (Status s = WriteWholeVerFile(); !s.ok()) {
      // The journal stays, and the next run takes it over.  A run ending stopped has
      // said why already; one that would end current must not.
      if (m_nState == PW_STATE_ABORTED) {
        WriteLog("Write File : %s Fail : %s\n", kLocalManifest, s.ToString().c_str());
      } else {
        ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", kLocalManifest, -1);
        StopOnStorageFailure(kLocalManifest, s);
      }
    }
  }

  if (m_nState == PW_STATE_FILES_DONE) {
    Callback(PW_CODE_FILES_DONE, nullptr, nullptr);
    Callback(PW_CODE_TIDY_BEGIN, nullptr, nullptr);
    TidyPackages();
    Callback(PW_CODE_TIDY_END, nullptr, nullptr);
    // Whatever the pass left in the state, the files are current; but a package left
    // half swapped does not read until the next run's recovery finishes it.
    m_nState = m_bTidyUnfinished ? PW_STATE_ABORTED : PW_STATE_UP_TO_DATE;
  }
  if (m_nState == PW_STATE_UP_TO_DATE) Callback(PW_CODE_UP_TO_DATE, nullptr, nullptr);

  plat::DeleteFile(GamePath(kDownloadFile).c_str());
  // Every file is in place: kept bytes of an interrupted download belong to nothing.
  if (m_nState == PW_STATE_UP_TO_DATE) m_Download.DiscardPartial();
  WriteLog("Update Exit Code:%d\n", m_nState);
}

int UpdateClient2::ProcessDownloaded() {
  if (m_strCurFile == kDigestFile) {
    // The new digest is held in memory; "Update.txt" on disk stays as it is until a
    // manifest with that digest is in place, so a page that is no digest file (a captive
    // portal's) or a manifest that does not match it changes nothing.
    if (!TakeDigestFile()) return 0;
    // A run that checks signatures has them before the digest decides anything.
    if (ChecksSignatures() && !FetchManifestSignature()) return 0;
    if (!FileExists(GamePath(kLocalManifest).c_str())) {
      m_nState = PW_STATE_REBUILDING;
      RebuildVerFile();
      if (m_nState == PW_STATE_ABORTED) {
        plat::DeleteFile(GamePath(kLocalManifest).c_str());
        return 0;
      }
      m_nState = PW_STATE_RUNNING;
    }
    if (FileExists(GamePath(kServerManifest).c_str()) && HasDigest(kServerManifest, m_strDigest)) {
      if (VerifyManifest(kServerManifest) && InstallDigestFile()) BuildDownloadList(kLocalManifest, kServerManifest);
      return 0;
    }
    if (HasDigest(kLocalManifest, m_strDigest)) {
      // A current installation's manifest is the server's, byte for byte; a journal a
      // crash left after its last write has nothing to add.
      plat::DeleteFile(GamePath(kLocalManifestJournal).c_str());
      if (VerifyManifest(kLocalManifest) && InstallDigestFile()) m_nState = PW_STATE_UP_TO_DATE;
      return 0;
    }
    m_nState = PW_STATE_RUNNING;
    return 1;
  }

  // A file that fails is reported by ApplyFile and fetched again by the next run.
  if (!m_strCurFile.empty()) (void)ApplyFile(InstallTarget(m_strCurFile).c_str());
  if (!m_VerMgr.m_listDownload.empty()) m_VerMgr.m_listDownload.pop_front();
  return 0;
}

bool UpdateClient2::FetchServerManifest() {
  // A stale copy on a proxy or CDN, or a manifest the server has not finished
  // replacing, gets one more chance; what does not match the digest is never used.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!DownloadFile(kServerManifest, ExpectedFile(kMaxManifestBytes))) return false;
    if (m_nState != PW_STATE_RUNNING) return true;
    char actual[33];
    Md5FileHex(GamePath(kDownloadFile).c_str(), actual);
    if (m_strDigest == actual) {
      // Refused: state 4, reported; the run's end removes the download.
      if (!VerifyManifest(kDownloadFile)) return true;
      if (!ApplyFile(kServerManifest).ok() || !InstallDigestFile()) {
        m_nState = PW_STATE_ABORTED;
        return true;
      }
      BuildDownloadList(kLocalManifest, kServerManifest);
      return true;
    }
    WriteLog("NewVer.dat does not match Update.txt : MD5 %s, expected %s\n", actual,
             m_strDigest.c_str());
  }
  plat::DeleteFile(GamePath(kDownloadFile).c_str());
  FailDownloadOf(kServerManifest);
  return true;
}

bool UpdateClient2::TakeDigestFile() {
  const std::string tmp = GamePath(kDownloadFile);
  char bytes[kMaxDigestFileBytes];
  int32_t count = sizeof bytes;
  const bool read = ReadWholeFile(tmp.c_str(), bytes, &count).ok();
  plat::DeleteFile(tmp.c_str());
  m_strDigestFile.assign(bytes, read ? static_cast<size_t>(count) : 0);
  // The first 32 characters must be the digest, in hexadecimal digits.
  m_strDigest = m_strDigestFile.substr(0, 32);
  bool hex = m_strDigest.size() == 32;
  for (char& c : m_strDigest) {
    c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (hex) return true;
  FailDownloadOf(kDigestFile);
  return false;
}

void UpdateClient2::FailDownloadOf(const char* name) {
  char text[128];
  FormatBounded(text, sizeof text, "Download fail on : %s.\n", name);
  LogAndSend(PW_DETAIL_DOWNLOAD_FAIL, text);
  m_nState = PW_STATE_ABORTED;
}

bool UpdateClient2::InstallDigestFile() {
  // Stored the way every download is: through "Update.tmp" and ApplyFile.
  const std::string tmp = GamePath(kDownloadFile);
  FILE* f = plat::OpenFile(tmp.c_str(), "wb");
  bool written = f != nullptr;
  if (f) {
    written = std::fwrite(m_strDigestFile.data(), 1, m_strDigestFile.size(), f) == m_strDigestFile.size();
    written = std::fclose(f) == 0 && written;
  }
  if (!written) {
    ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", kDigestFile, -1);
    m_nState = PW_STATE_ABORTED;
    return false;
  }
  // A digest file that could not be stored would leave an old one to decide with.
  m_strCurFile = kDigestFile;
  if (!ApplyFile(kDigestFile).ok()) {
    m_nState = PW_STATE_ABORTED;
    return false;
  }
  return true;
}

void UpdateClient2::DownloadNext() {
  if (m_VerMgr.m_listDownload.empty() || m_nState != PW_STATE_RUNNING) {
    if (m_nState != PW_STATE_ABORTED) m_nState = PW_STATE_FILES_DONE;
    return;
  }
  const std::string name = m_VerMgr.m_listDownload.front();
  auto it = m_VerMgr.m_mapServer.find(name);
  // Every listed key is in the server manifest; a body never grows past what its entry
  // allows (its content, or the content wrapped as a single-file package).  The entry's
  // size and digest tell the downloader which kept bytes, if any, belong to this file.
  ExpectedFile expect;
  expect.maxBytes = MaxWireBytesForContent(0);
  if (it != m_VerMgr.m_mapServer.end()) {
    const uint32_t size = it->second.size;
    char digest[33];
    m_Download.Progress().m_fExpected = static_cast<float>(size);
    expect.maxBytes = MaxWireBytesForContent(size);
    expect.size = size;
    expect.md5 = Md5ToHex(it->second.md5, digest);
  }
  // A failure has set state 4, which ends the loop of DoUpdate.
  DownloadFile(name.c_str(), expect);
}

bool UpdateClient2::DownloadFile(const char* name, const ExpectedFile& expect) {
  m_strCurFile = name;
  switch (m_Download.DownloadFile(name, expect)) {
    case FileDownloader::Result::kArrived:
      return true;
    case FileDownloader::Result::kStopped:
      // Not a failed file: the run ends in the stopped state, with its exit code line.
      m_nState = PW_STATE_ABORTED;
      return true;
    case FileDownloader::Result::kFailed:
      break;
  }
  m_nState = PW_STATE_ABORTED;
  return false;
}

bool UpdateClient2::BuildDownloadList(const char* localName, const char* serverName) {
  m_VerMgr.ReadVerFile(GamePath(localName).c_str(), true);
  // What a crash left in the journal was verified: it is not fetched again.
  const bool journaled = TakeOverVerJournal();
  if (!m_VerMgr.ReadVerFile(GamePath(serverName).c_str(), false)) {
    // A server manifest that does not read (missing, or a page that is not a manifest)
    // is a failed download, not an installation with nothing to fetch.
    char text[512];
    FormatBounded(text, sizeof text, "Download fail on : %s.\n", serverName);
    SendMessage(PW_DETAIL_DOWNLOAD_FAIL, text);
    m_nState = PW_STATE_ABORTED;
    return false;
  }
  m_VerMgr.CompareVer();
  // Written whole once the comparison has set which entries the server confirms, as
  // every write of "Ver.dat" is.
  if (journaled) (void)WriteWholeVerFile();

  // Keys that would write outside the game directory, or over the run's own working
  // files, are never fetched.
  for (auto it = m_VerMgr.m_listDownload.begin();
       it != m_VerMgr.m_listDownload.end() && m_nState == PW_STATE_RUNNING;) {
    if (IsSafeKey(*it) && !IsUpdaterFile(*it, kUpdaterWorkingFile)) {
      ++it;
      continue;
    }
    char text[512];
    FormatBounded(text, sizeof text, "Skip unsafe file : %s\n", PrintableKey(*it).c_str());
    WriteLogText(text);
    auto entry = m_VerMgr.m_mapServer.find(*it);
    if (entry != m_VerMgr.m_mapServer.end()) m_VerMgr.m_dwTotalSize -= entry->second.size;
    it = m_VerMgr.m_listDownload.erase(it);
    SendMessage(PW_DETAIL_DIGEST_MISMATCH, text);
  }
  if (m_nState != PW_STATE_RUNNING) return false;

  m_Download.Progress().m_fDone = 0;
  AnnounceTotal(m_VerMgr.m_dwTotalSize);
  return true;
}

void UpdateClient2::AnnounceTotal(uint32_t totalBytes) {
  // Code 201 carries half the total.  Rounded up, so that a total of one byte does not
  // arrive as 0 and read as "nothing to download"; doubled, it is the total or one byte
  // more, never less than the bytes that follow.
  const uint32_t half = (totalBytes >> 1) + (totalBytes & 1u);
  Callback(PW_CODE_TOTAL_SIZE, reinterpret_cast<char*>(static_cast<uintptr_t>(half)), nullptr);
}

bool UpdateClient2::HasDigest(const char* fileName, const std::string& digest) {
  char actual[33];
  Md5FileHex(GamePath(fileName).c_str(), actual);
  return digest == actual;
}

void UpdateClient2::RebuildVerFile() {
  // A journal extends a "Ver.dat" that is gone.
  plat::DeleteFile(GamePath(kLocalManifestJournal).c_str());
  Callback(PW_CODE_SCAN_BEGIN, nullptr, nullptr);
  m_VerMgr.ScanDir(m_strGamePath.empty() ? "." : m_strGamePath.c_str(), m_szKey.Text());
  const std::string temp = GamePath(kRebuiltManifest);
  if (!m_VerMgr.WriteVerFile(temp.c_str()).ok()) {
    // No "Ver.dat" from this scan (and none from an older, stale "TempVer.dat"): the
    // next run scans again.
    plat::DeleteFile(temp.c_str());
    ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", kRebuiltManifest, -1);
    m_nState = PW_STATE_ABORTED;
    return;
  }
  if (Callback(PW_CODE_SCAN_END, nullptr, nullptr) != 0) {
    m_nState = PW_STATE_ABORTED;
    return;
  }
  plat::RenameReplace(temp.c_str(), GamePath(kLocalManifest).c_str());
}

}  // namespace pw
