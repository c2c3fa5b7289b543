// The entry point and the update client's life cycle: the host callback protocol's
// first exchange (code 101), the game directory as the current directory for the
// length of the run, and the hand-over to the update sequence.
#include "update/update_client.h"

#include <cstring>
#include <new>

#include "manifest/key_rules.h"
#include "pack/file_manager.h"
#include "platform/platform.h"
#include "support/strings.h"
#include "update/package_dirs.h"

namespace pw {

HostCallback g_pCallback = nullptr;

UpdateClient2::UpdateClient2() : m_pPackDirs(g_PackageDirs) {
  m_Download.SetReporter(this);
  m_Download.SetFiles(DownloadFiles{kDownloadFile, kPartialDownload, kPartialRecord});
  plat::DebugOutput("UpdateClient2()\n");
}

UpdateClient2::~UpdateClient2() {
  plat::DebugOutput("~UpdateClient2()\n");
  Release();
}

void UpdateClient2::SetMode(int mode) {
  char text[256];
  std::snprintf(text, sizeof text, "SetMode: %d\n", mode);
  plat::DebugOutput(text);
  m_nMode = mode;
  m_Download.SetMode(mode);
}

std::string UpdateClient2::GamePath(const char* name) const {
  if (m_strGamePath.empty()) return name;
  std::string path = m_strGamePath;
  path += plat::kSep;
  path += name;
  return path;
}

void UpdateClient2::Run(HostCallback callback, int mode) {
  // The host fills these; one byte more than it is told about keeps them terminated
  // even when it writes all 255 bytes.
  char gameDir[256] = {};
  char baseUrl[256] = {};
  char savedDir[256] = {};
  // One run at a time per process: a host calling UpdateGame from its own callback would
  // have two runs share the current directory and the process-wide file manager.
  if (!callback || g_pCallback) return;

  m_pCallback = callback;
  g_pCallback = callback;
  if (callback(PW_CODE_GET_SETTINGS, gameDir, baseUrl) != 0) {
    m_pCallback = nullptr;
    g_pCallback = nullptr;
    return;
  }
  AskTrustedKeys();

  m_strGameDir = gameDir;
  if (!m_strGameDir.empty() && m_strGameDir.back() == '\\') m_strGameDir.pop_back();

  plat::GetCurrentDir(savedDir, sizeof savedDir);
  // From here on the game directory is the current one.  Its files are addressed by the
  // absolute name the system gives it, so a relative game directory works as well.
  bool inGameDir = true;
  if (gameDir[0] != '\0') {
    inGameDir = plat::ChangeDir(gameDir) == 0;
    char here[1024];
    if (inGameDir && plat::GetCurrentDir(here, sizeof here)) m_strGamePath = here;
  }

  SetMode(mode);
  m_Download.SetGamePath(m_strGamePath);

  std::string base = baseUrl;
  if (!base.empty() && base.back() != '/') base += '/';
  m_Download.SetBaseUrl(base);

  m_szKey.Set(kPackageKey);
  m_VerMgr.SetKey(kPackageKey);

  Init();
  if (inGameDir) {
    DoUpdate();
  } else {
    // Without the game directory every file would land in the launcher's directory.
    char text[512];
    FormatBounded(text, sizeof text, "Can't open game directory : %s.\n", gameDir);
    SendMessage(PW_DETAIL_TEMP_FILE, text);
    m_nState = PW_STATE_ABORTED;
  }
  Release();

  if (savedDir[0] != '\0') plat::ChangeDir(savedDir);
  m_pCallback = nullptr;
  g_pCallback = nullptr;
}

bool UpdateClient2::Init() {
  m_nState = PW_STATE_RUNNING;
  m_Download.Progress() = TransferProgress();
  m_bToPackage = false;
  m_bTidyUnfinished = false;
  m_vecPending.clear();
  m_dwLastCommitMs = 0;
  m_bJournal = false;
  m_nJournalEntries = 0;
  m_VerMgr.SetKey(m_szKey.Text());
  m_VerMgr.SetReporter(this);
  // When no installer can be made here, ApplyFile makes its own.
  m_pFMan.reset(new (std::nothrow) FileInstaller());
  if (m_pFMan) m_pFMan->SetFlags(kInstallMayCreatePackage);
  return true;
}

void UpdateClient2::Release() {
  plat::DebugOutput("Release()\n");
  m_pFMan.reset();
  // The launcher gets its files back: no package stays open after the run, and no
  // connection to the update server either.
  FileManagerRelease();
  m_Download.CloseConnections();
}

bool UpdateClient2::Stop() {
  m_nState = PW_STATE_ABORTED;
  m_VerMgr.StopScan();
  return true;
}

int UpdateClient2::SendMessage(int detail, const char* text) {
  int answer = Callback(PW_CODE_MESSAGE, reinterpret_cast<char*>(static_cast<intptr_t>(detail)),
                        const_cast<char*>(text));
  if (answer != 0 && (detail == PW_DETAIL_DIGEST_MISMATCH || detail == PW_DETAIL_TIDY_FAILED ||
                      detail == PW_DETAIL_ACCESS_FILES)) {
    m_nState = PW_STATE_ABORTED;
  }
  return answer;
}

int UpdateClient2::DownloadProgress(const char* shortName, const DownloadFigures& figures) {
  int32_t record[4] = {figures.fileSize, figures.received, figures.halfDone, figures.bytesPerSecond};
  return Callback(PW_CODE_DOWNLOAD_PROGRESS, const_cast<char*>(shortName),
                  reinterpret_cast<char*>(record));
}

int UpdateClient2::ScanProgress(uint32_t hashed, uint32_t total) {
  uint32_t counts[2] = {hashed, total};
  char empty[1] = {'\0'};
  return Callback(PW_CODE_SCAN_PROGRESS, empty, reinterpret_cast<char*>(counts));
}

}  // namespace pw
