/*
 * Builds the list of names kept out of manifest files, points the scanner at the local manifest,
 * and turns a comparison of the server and local manifests into an ordered download list. ScanDir
 * and ReadVerFile fill the two maps; CompareVer reads both and sets each local entry's state.
 */
#include "manifest/file_ver_mgr.h"

#include <cstring>

#include "manifest/key_rules.h"
#include "platform/platform.h"
#include "support/strings.h"

namespace pw {

FileVerMgr::FileVerMgr() {
  for (const UpdaterFile& own : UpdaterFiles()) {
    if (own.roles & kUpdaterNotInManifest) m_vecExclude.emplace_back(own.name);
  }
  // A scan writes straight into m_mapLocal, which is why ScanDir clears it first.
  m_Scanner.SetTarget(&m_mapLocal);
  plat::DebugOutput("FileVerMgr()\n");
}

FileVerMgr::~FileVerMgr() { plat::DebugOutput("~FileVerMgr()\n"); }

void FileVerMgr::SetKey(const char* key) { m_Scanner.SetKey(key); }

void FileVerMgr::ScanDir(const char* root, const char* key) {
  m_strRootDir = root ? root : "";
  m_mapLocal.clear();
  SetKey(key);
  m_Scanner.Scan(m_strRootDir.c_str());
}

bool FileVerMgr::StopScan() {
  m_Scanner.RequestStop();
  return true;
}

bool FileVerMgr::ReadVerFile(const char* path, bool intoLocal) {
  return ReadVerMap(path, intoLocal ? &m_mapLocal : &m_mapServer);
}

Status FileVerMgr::WriteVerFile(const char* path) {
  // The erase is permanent, so the excluded names are gone from m_mapLocal even if the write
  // fails.
  for (const std::string& name : m_vecExclude) m_mapLocal.erase(name);
  return WriteVerMap(path, m_mapLocal);
}

void FileVerMgr::CompareVer() {
  m_listDownload.clear();
  m_listDeferred.clear();
  m_dwTotalSize = 0;

  // Both maps share one order, so one forward pass over each finds every match.  Local
  // entries start unconfirmed; the pass confirms those the server lists.
  const VerKeyLess less;
  auto local = m_mapLocal.begin();
  for (const auto& [key, server] : m_mapServer) {
    // Local keys that sort before the current server key are absent from the server: with local
    // {a, c} and server {b}, "a" is marked unconfirmed here.
    while (local != m_mapLocal.end() && less(local->first, key)) {
      local->second.state = kVerStateUnconfirmed;
      ++local;
    }
    if (local != m_mapLocal.end() && !less(key, local->first)) {
      FileVerInfo& mine = local->second;
      // Advancing past the matched entry keeps the later pass from revisiting it.
      ++local;
      if (std::memcmp(mine.md5, server.md5, 16) == 0) {
        mine.state = kVerStateSame;
        continue;
      }
      mine.state = kVerStateChanged;
    }
    m_dwTotalSize += server.size;
    const char* k = key.c_str();
    // push_front means that if both names are present, the one met later ends up first.
    if (StrICmp(k, "DuRedida.exe") == 0 || StrICmp(k, "DuRedidaD.exe") == 0) {
      m_listDownload.push_front(key);
    } else if (StrICmp(k, "Zy.exe") == 0) {
      m_listDeferred.push_front(key);
    } else if (StrICmp(k, "cfg/client/VOZ_cfg.txt") == 0) {
      m_listDeferred.push_back(key);
    } else {
      m_listDownload.push_back(key);
    }
  }
  // Local keys after the last server key are never reached by the loop.
  for (; local != m_mapLocal.end(); ++local) local->second.state = kVerStateUnconfirmed;
  // Deferred keys go last: "Zy.exe" is pushed to the front, so it comes before
  // "cfg/client/VOZ_cfg.txt".
  m_listDownload.insert(m_listDownload.end(), m_listDeferred.begin(), m_listDeferred.end());
}

}  // namespace pw
