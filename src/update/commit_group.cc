// The commit of a group of stored files: the installer's package edits reach the disk
// (data and names, then one index write per changed package), every file of the group
// is read back from disk and checked against the server manifest's digest, and the
// files that pass are recorded in the local manifest and appended to the journal of
// "Ver.dat" (ver_journal.h), which "Ver.dat" takes in when it is written whole: at the
// end of the run, or once the journal has grown to a quarter of the installation.
//
// Until its commit, a stored file is not listed (or is listed with its old digest): a
// crash before the journal's record is on disk costs the group, which the next run
// fetches again, and never leaves a file listed that is not stored and verified.  The
// group is due after about a second (CommitPolicy), so that the package indexes, whose
// size grows with the installation, are written once a second rather than once per
// file, and "Ver.dat" once per run.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "manifest/key_rules.h"
#include "manifest/ver_journal.h"
#include "pack/file_manager.h"
#include "pack/format.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "update/update_client.h"

namespace pw {

namespace {

constexpr const char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";

// Reads the whole stream and digests it.  False when nothing could be read.
bool DigestStream(Stream* stream, char hex[33]) {
  std::vector<uint8_t> buf(0x10000);
  Md5Context ctx;
  Md5Init(&ctx);
  int64_t total = 0;
  for (;;) {
    int32_t n = StreamRead(stream, buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 1) break;
    Md5Update(&ctx, buf.data(), n);
    total += n;
  }
  if (total == 0) return false;
  uint8_t digest[16];
  Md5Final(&ctx, digest);
  Md5ToHex(digest, hex);
  return true;
}

}  // namespace

bool UpdateClient2::GroupDue() const {
  if (m_vecPending.empty()) return false;
  if (m_commitPolicy.maxFiles != 0 && m_vecPending.size() >= m_commitPolicy.maxFiles) return true;
  const uint32_t elapsed = plat::TickCount() - m_dwGroupStart;  // wraps as the ticks do
  uint64_t due = static_cast<uint64_t>(m_commitPolicy.costFactor) * m_dwLastCommitMs;
  if (due < m_commitPolicy.intervalMs) due = m_commitPolicy.intervalMs;
  return elapsed >= due;
}

Status UpdateClient2::CommitGroup() {
  if (m_vecPending.empty()) return Status::Ok();
  std::vector<PendingFile> group;
  group.swap(m_vecPending);

  // The group's package edits reach the disk: data and names, then each index once.
  // The time of the writes whose size grows with the installation (the indexes and
  // "Ver.dat") spaces the commits (GroupDue); the read-back grows with the group only.
  uint32_t started = plat::TickCount();
  std::vector<std::string> failedPackages;
  Status committed = m_pFMan ? m_pFMan->Commit(&failedPackages) : Status::Ok();
  uint32_t writing = plat::TickCount() - started;
  const PendingFile* firstLost = nullptr;

  // Each file is read back from disk and checked; those that pass are recorded.
  std::vector<std::string> recorded;
  for (const PendingFile& file : group) {
    bool lost = false;
    for (const std::string& base : failedPackages) lost = lost || PathKeyEqual()(base, file.package);
    if (lost && !file.package.empty()) {
      // Its package's index could not be written: the file is not stored after all.
      ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", file.target.c_str(), -1);
      if (!firstLost) firstLost = &file;
      continue;
    }
    if (!VerifyStored(file).ok()) continue;
    FileVerInfo& entry = m_VerMgr.m_mapLocal[file.key];
    entry.SetName(file.key);
    entry.SetDigest(file.current);
    entry.size = file.serverSize;
    entry.state = kVerStateSame;
    recorded.push_back(file.key);
    // The content as it was handed over must be what the server listed, too.
    if (std::strcmp(file.curHex, file.destHex) != 0) {
      WriteLog("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
      ReportDigestMismatch("Cur", file.target.c_str(), file.destHex, file.curHex);
    } else {
      WriteLog("File : %s ,MD5 : %s\n", file.target.c_str(), file.curHex);
    }
  }

  // The group's files go on record once: "Ver.dat" and its journal list exactly the
  // files verified so far.
  Status written;
  if (!recorded.empty()) {
    started = plat::TickCount();
    written = RecordGroup(recorded);
    writing += plat::TickCount() - started;
    if (!written.ok()) {
      // The files are in place, but the next run will not know them.
      ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", kLocalManifest, -1);
    }
  }
  m_dwLastCommitMs = writing;

  if (!committed.ok()) {
    // Named by a file it lost, else by its index.
    std::string what = firstLost ? firstLost->target : std::string(kLocalManifest);
    if (!firstLost && !failedPackages.empty()) what = failedPackages.front() + "." + kExtIndex;
    StopOnStorageFailure(what.c_str(), committed);
    return committed;
  }
  if (!written.ok()) {
    StopOnStorageFailure(kLocalManifest, written);
    return written;
  }
  return Status::Ok();
}

Status UpdateClient2::RecordGroup(const std::vector<std::string>& keys) {
  const std::string journal = GamePath(kLocalManifestJournal);
  const size_t limit = std::max(kJournalMinEntries, m_VerMgr.m_mapLocal.size() / 4);
  if (m_bJournal && m_nJournalEntries + keys.size() > limit) return WriteWholeVerFile();
  if (!m_bJournal) {
    // The journal extends "Ver.dat" as it is on disk; without one it has nothing to
    // extend.
    uint8_t base[16];
    if (!Md5File(GamePath(kLocalManifest).c_str(), base)) return WriteWholeVerFile();
    if (Status s = StartVerJournal(journal.c_str(), base); !s.ok()) return s;
    m_bJournal = true;
    m_nJournalEntries = 0;
  }
  Status s = AppendVerJournal(journal.c_str(), m_VerMgr.m_mapLocal, keys);
  if (s.ok()) m_nJournalEntries += keys.size();
  return s;
}

Status UpdateClient2::WriteWholeVerFile() {
  Status s = m_VerMgr.WriteVerFile(GamePath(kLocalManifest).c_str());
  if (!s.ok()) return s;
  // The journal extended the old "Ver.dat": whatever happens to it now, it is never
  // applied to this one.
  plat::DeleteFile(GamePath(kLocalManifestJournal).c_str());
  m_bJournal = false;
  m_nJournalEntries = 0;
  return s;
}

bool UpdateClient2::TakeOverVerJournal() {
  const std::string journal = GamePath(kLocalManifestJournal);
  if (!FileExists(journal.c_str())) return false;
  uint8_t base[16];
  int applied = -1;
  if (Md5File(GamePath(kLocalManifest).c_str(), base)) {
    applied = ReplayVerJournal(journal.c_str(), base, &m_VerMgr.m_mapLocal);
  }
  if (applied < 0) {
    plat::DeleteFile(journal.c_str());
    return false;
  }
  WriteLog("Ver.journal : %d verified files recorded\n", applied);
  return true;
}

Status UpdateClient2::VerifyStored(const PendingFile& file) {
  const char* target = file.target.c_str();
  // An empty file is stored as an empty plain file, or as no entry at all in a
  // package; both read back as the empty content the server asked for.
  const bool wantEmpty = std::strcmp(file.destHex, kEmptyDigest) == 0;
  char calcHex[33];
  std::unique_ptr<Stream> stored(m_pFMan ? m_pFMan->OpenStored(target, m_szKey.Text()) : nullptr);
  if (!stored) {
    if (!wantEmpty || !file.toPackage) {
      ReportFailure("Open File for : %s Fail.!!!!!!\n", target, 0);
      return Status::NotFound("stored file cannot be opened");
    }
    std::memcpy(calcHex, kEmptyDigest, sizeof calcHex);
  } else {
    const bool read = DigestStream(stored.get(), calcHex);
    stored.reset();
    if (!read) {
      if (!wantEmpty) {
        ReportFailure("Read File for : %s Fail.!!!!!!\n", target, 0);
        return Status::IoError("stored file cannot be read");
      }
      std::memcpy(calcHex, kEmptyDigest, sizeof calcHex);
    }
  }

  if (std::strcmp(calcHex, file.destHex) != 0) {
    ReportDigestMismatch("Calc", target, file.destHex, calcHex);
    return Status::Corrupt("stored file does not match its digest");
  }
  return Status::Ok();
}

}  // namespace pw
