// Applying downloaded files: "Update.tmp" is unpacked when it is a single-file package
// and stored under its target name (inside the package that holds the path, or as a
// plain file).  Listed files are then verified and recorded in groups: the installer
// keeps its package writers open from one file to the next, and the commit of a group
// (CommitGroup) writes each changed package index once, reads every file of the group
// back from disk, checks it against the server manifest's digest, and records the
// files that pass in the local manifest and the journal of "Ver.dat" (commit_group.cc).
// "Ver.dat" and its journal therefore list only files stored and verified on disk, and
// a crash costs at most the group being gathered (about a second of work, see
// CommitPolicy), which the next run fetches again.
//
// A file that cannot be stored (a full disk, a file another program holds, a package
// that cannot be written) ends the run in the stopped state: the cause is the machine's,
// and what follows would meet it too.  A package whose index does not read is set aside
// and made afresh, its recorded files dropped from "Ver.dat" first and fetched again in
// this run.
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "manifest/key_rules.h"
#include "pack/file_manager.h"
#include "pack/package_reader.h"
#include "pack/single_file.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "support/strings.h"
#include "update/package_dirs.h"
#include "update/update_client.h"

namespace pw {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// True when the target lies in the package at `base` (the deepest package holding it).
bool LiesInPackage(const std::string& target, const std::string& base) {
  if (target.size() <= base.size() || !IsSep(target[base.size()])) return false;
  if (!PathKeyEqual()(target.substr(0, base.size()), base)) return false;
  std::string found, inner;
  return FileInstaller::FindPackageOnDisk(target.c_str(), &found, &inner) && PathKeyEqual()(found, base);
}

}  // namespace

// A file that could not be stored or read back is not installed: the log gets the text,
// and so does the host (detail 202, whose nonzero answer stops the run), so that a run
// never looks clean while a file is missing.
void UpdateClient2::ReportFailure(const char* fmt, const char* target, int code) {
  char text[1024];
  FormatBounded(text, sizeof text, fmt, target, code);
  LogAndSend(PW_DETAIL_DIGEST_MISMATCH, text);
}

void UpdateClient2::ReportDigestMismatch(const char* which, const char* target, const char* destHex,
                                         const char* gotHex) {
  char text[1024];
  FormatBounded(text, sizeof text, "File : %s ,Dest MD5 : %s and %s MD5 : %s Diff!!!\n", target,
                destHex, which, gotHex);
  LogAndSend(PW_DETAIL_DIGEST_MISMATCH, text);
}

Status UpdateClient2::ApplyFile(const char* targetName) {
  const std::string target = targetName;  // may alias m_strCurFile
  m_bToPackage = IsPackageTarget(target.c_str());
  // One installer for the run: its package writers, and the indexes they hold, stay
  // open from one file to the next.
  if (!m_pFMan) {
    m_pFMan.reset(new (std::nothrow) FileInstaller());
    if (!m_pFMan) {
      WriteLog("Create m_pFMan Failed!!!!!!\n");
      return Status::IoError("no memory for the installer");
    }
    m_pFMan->SetFlags(kInstallMayCreatePackage);
  }
  m_pFMan->SetKey(m_szKey.Text());

  // The destination digest: the server's, or all zeros for a key it does not list.
  PendingFile file;
  file.key = m_strCurFile;
  file.target = target;
  file.toPackage = m_bToPackage;
  {
    uint8_t zero[16] = {};
    auto it = m_VerMgr.m_mapServer.find(m_strCurFile);
    if (it != m_VerMgr.m_mapServer.end()) file.serverSize = it->second.size;
    Md5ToHex(it != m_VerMgr.m_mapServer.end() ? it->second.md5 : zero, file.destHex);
  }

  // Store the content, unpacking a single-file package on the way.
  const std::string tmpPath = GamePath(kDownloadFile);
  std::unique_ptr<Stream> tmp(OpenFileStream(tmpPath.c_str(), "rb"));
  if (!tmp) {
    ReportFailure("Open Tmp File for : %s Fail.!!!!!!\n", target.c_str(), 0);
    return Status::NotFound("no downloaded file");
  }
  std::unique_ptr<Stream> unpacked(OpenSingleFileStream(tmp.get(), m_szKey.Text()));
  Stream* content = unpacked ? unpacked.get() : tmp.get();
  content->Seek(0, kSeekSet);
  Status stored = m_pFMan->PutFile(target.c_str(), content, m_bToPackage, 1);
  if (!stored.ok() && !m_pFMan->DamagedPackage().empty()) {
    // A package that never opens again would refuse this file on every run: it is set
    // aside and the file goes into a new one.
    const std::string damaged = m_pFMan->DamagedPackage();
    stored = SetAsideDamagedPackage(damaged, stored);
    if (stored.ok()) {
      content->Seek(0, kSeekSet);
      stored = m_pFMan->PutFile(target.c_str(), content, m_bToPackage, 1);
    }
  }
  // The log and the host get -1 for a file that could not be stored.
  const int putResult = stored.ok() ? 0 : -1;
  // The digest of the content as it was handed over: the installer computed it while
  // storing; what could not be stored is digested on its own.
  if (stored.ok()) {
    std::memcpy(file.current, m_pFMan->StoredDigest(), 16);
    file.package = m_pFMan->StoredPackage();
  } else {
    content->GetDigest(file.current);
  }
  Md5ToHex(file.current, file.curHex);
  const int32_t contentSize = content->GetSize();
  unpacked.reset();
  tmp.reset();
  plat::DeleteFile(tmpPath.c_str());

  if (putResult != 0) {
    ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", target.c_str(), putResult);
  }
  bool excluded = false;
  for (const std::string& name : m_VerMgr.m_vecExclude) excluded = excluded || target == name;
  if (excluded) {
    // The digest file and the manifests are neither verified nor recorded.
    if (putResult != 0) {
      StopOnStorageFailure(target.c_str(), stored);
      return stored.Prefixed("cannot store " + target);
    }
    WriteLog("File : %s ,MD5 : %s,Size : %d\n", target.c_str(), file.curHex, contentSize);
    return Status::Ok();
  }

  if (putResult != 0) {
    // The content as it was handed over must be what the server listed, too.
    if (std::strcmp(file.curHex, file.destHex) != 0) {
      WriteLog("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
      ReportDigestMismatch("Cur", target.c_str(), file.destHex, file.curHex);
    } else {
      WriteLog("File : %s ,MD5 : %s\n", target.c_str(), file.curHex);
    }
    StopOnStorageFailure(target.c_str(), stored);
    return stored.Prefixed("cannot store " + target);
  }

  // Stored: verified and recorded with its group.  Content that does not match the
  // server's digest fails its check for certain; its group is committed now, so that
  // it is reported right after its download as it always was.
  if (m_vecPending.empty()) m_dwGroupStart = plat::TickCount();
  const bool matches = std::strcmp(file.curHex, file.destHex) == 0;
  m_vecPending.push_back(std::move(file));
  if (!matches || GroupDue()) {
    if (Status committed = CommitGroup(); !committed.ok()) return committed;
  }
  if (!matches) return Status::Corrupt("content does not match its digest");
  return Status::Ok();
}

void UpdateClient2::StopOnStorageFailure(const char* target, const Status& why) {
  char text[1024];
  FormatBounded(text, sizeof text, "Write File : %s Fail : %s\n", target, why.ToString().c_str());
  WriteLogText(text);
  if (why.IsNoSpace()) {
    FormatBounded(text, sizeof text,
                  "Disk full : %s cannot be written. Free some disk space and restart the Update App.\n",
                  target);
    LogAndSend(PW_DETAIL_ACCESS_FILES, text);
  } else {
    LogAndSend(PW_DETAIL_ACCESS_FILES, "Access Files Error,Plese restart the Update App.\n");
  }
  m_nState = PW_STATE_ABORTED;
}

Status UpdateClient2::SetAsideDamagedPackage(const std::string& base, const Status& why) {
  char text[1024];
  FormatBounded(text, sizeof text, "Damaged package : %s (%s) is set aside as %s.*%s\n", base.c_str(),
                why.ToString().c_str(), base.c_str(), FileInstaller::kDamagedSuffix);
  WriteLogText(text);

  // Its files are gone with it: "Ver.dat" stops listing them before they go, so that a
  // crash in between leaves them unlisted rather than listed and missing.
  std::vector<std::string> lost;
  for (const auto& entry : m_VerMgr.m_mapLocal) {
    if (LiesInPackage(InstallTarget(entry.first), base)) lost.push_back(entry.first);
  }
  for (const std::string& key : lost) m_VerMgr.m_mapLocal.erase(key);
  if (Status s = WriteWholeVerFile(); !s.ok()) {
    return s.Prefixed("cannot write " + std::string(kLocalManifest));
  }
  if (Status s = FileInstaller::SetAsidePackage(base); !s.ok()) return s;

  // Those the server lists are fetched again in this run, right after the current file.
  std::set<std::string, VerKeyLess> queued(m_VerMgr.m_listDownload.begin(), m_VerMgr.m_listDownload.end());
  auto at = m_VerMgr.m_listDownload.begin();
  if (at != m_VerMgr.m_listDownload.end()) ++at;
  int again = 0;
  for (const std::string& key : lost) {
    auto server = m_VerMgr.m_mapServer.find(key);
    if (server == m_VerMgr.m_mapServer.end() || CompareVerKeys(server->first, m_strCurFile) == 0 ||
        !queued.insert(server->first).second) {
      continue;
    }
    m_VerMgr.m_listDownload.insert(at, server->first);
    ++again;
  }
  WriteLog("Damaged package : %s set aside, %d files to fetch again\n", base.c_str(), again);
  return Status::Ok();
}

}  // namespace pw
