#include "manifest/ver_scanner.h"

#include <cstring>

#include "manifest/key_rules.h"
#include "pack/package_reader.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "support/report.h"
#include "support/strings.h"

namespace pw {

namespace {

constexpr int32_t kReadBlock = 65536;

}  // namespace

// ---- DirWalker -------------------------------------------------------------------

DirWalker::~DirWalker() = default;

int32_t DirWalker::OnEnterDir(const char*) { return 0; }

int32_t DirWalker::OnLeaveDir(const char*) { return 0; }

int32_t DirWalker::OnListFailed(const char*) { return -1; }

DirIterator* DirWalker::OpenListing(const char* dir, bool* inPackage) {
  *inPackage = false;
  if (!m_pLister) return nullptr;
  // The lister's mode 0 tries the package way and then the disk; doing the two steps
  // here tells which one answered, so files of plain directories can be opened without
  // looking for packages again.
  uint32_t mode = m_pLister->GetAccessMode();
  DirIterator* it = nullptr;
  if (mode == kAccessPackageFirst) {
    m_pLister->SetAccessMode(kAccessPackageOnly);
    it = m_pLister->OpenDir(dir);
    *inPackage = it != nullptr;
    if (!it) {
      m_pLister->SetAccessMode(kAccessPlainOnly);
      it = m_pLister->OpenDir(dir);
    }
    m_pLister->SetAccessMode(mode);
  } else {
    it = m_pLister->OpenDir(dir);
    *inPackage = mode == kAccessPackageOnly && it != nullptr;
  }
  return it;
}

int32_t DirWalker::Walk(const char* dir, bool recurse) {
  const std::string self = dir ? dir : "";
  m_strCurDir = self;
  if (OnEnterDir(self.c_str()) < 0) return -1;
  bool inPackage = false;
  std::unique_ptr<DirIterator> it(OpenListing(self.c_str(), &inPackage));
  if (!it) return OnListFailed(self.c_str()) < 0 ? -1 : 0;
  m_bCurInPackage = inPackage;
  ++m_nDepth;
  int32_t result = 0;
  while (!m_bStop) {
    DirEntry* e = it->Next();
    if (!e) break;
    if (!e->isDirectory) {
      if (OnFile(e->name) < 0) {
        result = -1;
        break;
      }
      continue;
    }
    if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
    int32_t r = OnDir(e->name);
    if (r < 0) {
      result = -1;
      break;
    }
    if (r == kSkipDir || !recurse) continue;
    std::string sub = self;
    sub.append("/").append(e->name);
    int32_t sr = Walk(sub.c_str(), recurse);
    m_strCurDir = self;
    m_bCurInPackage = inPackage;
    if (sr < 0) {
      result = sr;
      break;
    }
  }
  --m_nDepth;
  it.reset();
  if (result != 0) return result;
  return OnLeaveDir(self.c_str()) < 0 ? -1 : 0;
}

// ---- VerScanner ------------------------------------------------------------------

VerScanner::VerScanner() { ResetFileManager(); }

VerScanner::~VerScanner() = default;

void VerScanner::ResetFileManager() {
  m_pFileMan = std::make_unique<FileManager>();
  m_pFileMan->SetAccessMode(kAccessPackageFirst);
  m_pFileMan->SetKey(m_key.Text());
}

void VerScanner::SetKey(const char* key) {
  m_key.Set(key);
  m_pFileMan->SetKey(m_key.Text());
}

void VerScanner::RequestStop() {
  Stop();
  m_bScanStop = true;
}

size_t VerScanner::RelativeDirLength() const {
  const std::string& cur = CurrentDir();
  return cur.size() > m_nRootLen ? cur.size() - m_nRootLen - 1 : 0;
}

void VerScanner::Scan(const char* root) {
  // An empty root means the current directory, never the file system's root.
  size_t len = root ? std::strlen(root) : 0;
  while (len > 1 && (root[len - 1] == '/' || root[len - 1] == '\\')) --len;
  const std::string top = len ? std::string(root, len) : std::string(".");
  if (m_pTarget) m_pTarget->clear();

  // Packages are read as they are now, not as an earlier scan found them.
  ResetFileManager();
  // The listing manager lives for this scan only: no key, mode 0.
  FileManager lister;
  lister.SetAccessMode(kAccessPackageFirst);
  SetLister(&lister);

  m_bHashing = false;
  m_nTotalFiles = 0;
  m_nHashedFiles = 0;
  m_nSkippedFiles = 0;
  m_nSkippedDirs = 0;
  m_bScanStop = false;
  ClearStop();
  m_nRootLen = static_cast<uint32_t>(top.size());
  ResetDepth();
  Walk(top.c_str(), true);  // counting pass; its result does not matter

  if (!m_bScanStop) {
    m_bHashing = true;
    ClearStop();
    m_nRootLen = static_cast<uint32_t>(top.size());
    ResetDepth();
    Walk(top.c_str(), true);
  }
  SetLister(nullptr);
  // Close every package the scan opened: the update client writes into them next.
  ResetFileManager();
}

int32_t VerScanner::OnDir(const char* name) {
  // Every key below this directory would be its relative path, "/" and a name: beyond
  // 252 bytes no key can fit, so the directory is not entered at all (which also bounds
  // the walk's depth on trees that loop back through links).
  size_t rel = RelativeDirLength();
  size_t sub = (rel ? rel + 1 : 0) + std::strlen(name);
  if (sub + 2 > kMaxVerKeyLength) {
    if (m_bHashing) {
      std::string msg = "Skip directory ";
      msg.append(CurrentDir()).append("/").append(name).append(": path too long\n");
      plat::DebugOutput(msg.c_str());
    }
    return kSkipDir;
  }
  return 0;
}

int32_t VerScanner::OnLeaveDir(const char*) { return 0; }

void VerScanner::LogSkipped(const std::string& what) {
  const std::string line = "Scan: " + what + "\n";
  plat::DebugOutput(line.c_str());
  m_pReporter->Log(line.c_str());
}

int32_t VerScanner::OnListFailed(const char* path) {
  // Both passes leave the directory out; the hashing pass says so, once.
  if (!m_bHashing) return 0;
  ++m_nSkippedDirs;
  std::string why = "cannot be listed";
  std::string base, inner;
  if (m_pFileMan->SplitPackagePath(path, true, &base, &inner) && inner.empty()) {
    // A package triple whose index does not load: the reader says what is wrong with it.
    PackageReader reader;
    Status s = reader.Open(base.c_str(), nullptr);
    if (s.ok()) s = reader.LoadIndex();
    why = "is a package that cannot be read (" + (s.ok() ? std::string("unknown") : s.ToString()) + ")";
  }
  LogSkipped(std::string("skip directory ") + path + ": it " + why +
             "; its files will be fetched again");
  return 0;
}

int32_t VerScanner::OnFile(const char* name) {
  if (!m_bHashing) {
    plat::PumpMessages();
    ++m_nTotalFiles;
    return 0;
  }
  return HashFile(name);
}

int32_t VerScanner::HashFile(const char* name) {
  m_strFullPath = CurrentDir();
  m_strFullPath += '/';
  m_strFullPath += name;
  if (StrICmp(name, "Thumbs.db") == 0) return 3;  // neither hashed nor recorded
  if (m_strFullPath.size() <= m_nRootLen) return 0;
  std::string key = m_strFullPath.substr(m_nRootLen + 1);
  // Only what a manifest can carry is recorded (a longer key would be dropped by the
  // writer anyway, after the work of hashing it).
  if (!FitsManifest(key)) {
    std::string msg = "Skip file ";
    msg.append(m_strFullPath).append(": path too long\n");
    plat::DebugOutput(msg.c_str());
    return 0;
  }

  // Files of a plain directory cannot lie in a package (the listing already looked for
  // one on this path), so they are opened from the disk directly.
  m_pFileMan->SetAccessMode(CurrentDirInPackage() ? kAccessPackageFirst : kAccessPlainOnly);
  Stream* stream = m_pFileMan->OpenFile(m_strFullPath.c_str(), "rb");
  m_pFileMan->SetAccessMode(kAccessPackageFirst);
  if (!stream) {
    ++m_nSkippedFiles;
    LogSkipped("skip file " + m_strFullPath +
               ": it cannot be opened; it will be fetched again");
    return 0;
  }

  if (m_buffer.size() != static_cast<size_t>(kReadBlock)) m_buffer.resize(kReadBlock);
  Md5Context ctx;
  Md5Init(&ctx);
  // Only a file read to its announced end is recorded: the digest of part of a damaged
  // entry would stand in the manifest as if it were the file.
  const int32_t announced = stream->GetSize();
  int64_t read = 0;
  bool failed = false;
  while (!stream->IsEOF()) {
    plat::PumpMessages();
    int32_t got = stream->Read(m_buffer.data(), kReadBlock);
    if (got < 0) failed = true;
    if (got < 1) break;
    Md5Update(&ctx, m_buffer.data(), got);
    read += got;
  }
  m_pFileMan->CloseFile(stream);
  if (failed || announced < 0 || read != announced) {
    ++m_nSkippedFiles;
    LogSkipped("skip file " + m_strFullPath + ": it cannot be read (" + std::to_string(read) +
               " of " + std::to_string(announced) + " bytes); it will be fetched again");
    return 0;
  }
  uint8_t digest[16];
  Md5Final(&ctx, digest);
  const uint32_t size = static_cast<uint32_t>(announced);

  if (m_pTarget) {
    FileVerInfo info;
    info.SetName(key);
    info.SetDigest(digest);
    info.size = size;
    info.state = kVerStateSame;
    // The last file seen under a key wins, with its own spelling.
    m_pTarget->erase(key);
    m_pTarget->emplace(std::move(key), info);
  }

  ++m_nHashedFiles;
  if (m_pReporter->ScanProgress(m_nHashedFiles, m_nTotalFiles) != 0) RequestStop();
  return 0;
}

}  // namespace pw
