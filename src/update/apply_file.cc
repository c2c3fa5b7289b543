// Applying one downloaded file: "Update.tmp" is unpacked when it is a single-file
// package, stored under its target name (inside the package that holds the path, or as
// a plain file), read back through a fresh file manager and checked against the server
// manifest's digest.  Only a file that passes is recorded in the local manifest, and
// "Ver.dat" is rewritten at once, so "Ver.dat" always lists exactly the verified files.
#include <cstring>
#include <new>
#include <vector>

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

// A file that could not be stored or read back is not installed: the log gets the text,
// and so does the host (detail 202, whose nonzero answer stops the run), so that a run
// never looks clean while a file is missing.
void UpdateClient2::ReportFailure(const char* fmt, const char* target, int code) {
  char text[1024];
  FormatBounded(text, sizeof text, fmt, target, code);
  WriteLogText(text);
  SendMessage(PW_DETAIL_DIGEST_MISMATCH, text);
}

bool UpdateClient2::ApplyFile(const char* targetName) {
  const std::string target = targetName;  // may alias m_strCurFile
  m_bToPackage = IsPackageTarget(target.c_str());

  // The read-back manager of the previous file still holds its packages open; they
  // are about to be written, and an open file cannot be replaced on Windows.
  FileManagerRelease();
  delete m_pFMan;
  m_pFMan = new (std::nothrow) FileInstaller();
  if (!m_pFMan) {
    WriteLog("Create m_pFMan Failed!!!!!!\n");
    return false;
  }
  m_pFMan->SetFlags(1);
  m_pFMan->SetKey(m_szKey);

  // The destination digest: the server's, or all zeros for a key it does not list.
  char destHex[33];
  uint32_t serverSize = 0;
  {
    uint8_t zero[16] = {};
    auto it = m_VerMgr.m_mapServer.find(m_strCurFile);
    if (it != m_VerMgr.m_mapServer.end()) serverSize = it->second.size;
    Md5ToHex(it != m_VerMgr.m_mapServer.end() ? it->second.md5 : zero, destHex);
  }

  const std::string tmpPath = GamePath("Update.tmp");
  Stream* tmp = OpenFileStream(tmpPath.c_str(), "rb");
  if (!tmp) {
    delete m_pFMan;
    m_pFMan = nullptr;
    ReportFailure("Open Tmp File for : %s Fail.!!!!!!\n", target.c_str(), 0);
    return false;
  }
  Stream* unpacked = OpenSingleFileStream(tmp, m_szKey);
  Stream* content = unpacked ? unpacked : tmp;

  content->Seek(0, 0);
  // The log and the host get -1 for a file that could not be stored.
  const int result = m_pFMan->PutFile(target.c_str(), content, m_bToPackage, 1).ok() ? 0 : -1;
  uint8_t current[16];
  content->GetDigest(current);
  char curHex[33];
  Md5ToHex(current, curHex);
  const int32_t contentSize = content->GetSize();

  CloseStream(unpacked);
  CloseStream(tmp);
  plat::DeleteFile(tmpPath.c_str());

  for (const std::string& name : m_VerMgr.m_vecExclude) {
    if (target == name) {
      // The digest file and the manifests are neither verified nor recorded.
      delete m_pFMan;
      m_pFMan = nullptr;
      if (result != 0) {
        ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", target.c_str(), result);
        return false;
      }
      WriteLog("File : %s ,MD5 : %s,Size : %d\n", target.c_str(), curHex, contentSize);
      return true;
    }
  }

  if (result != 0) {
    ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", target.c_str(), result);
  } else {
    // Read back through a fresh process-wide manager: the installer is destroyed first
    // so that the package it wrote has its index on disk.
    delete m_pFMan;
    m_pFMan = nullptr;
    FileManagerRelease();
    FileManagerInit(0);
    FileManagerSetKey(m_szKey);

    // An empty file is stored as an empty plain file, or as no entry at all in a
    // package; both read back as the empty content the server asked for.
    const bool wantEmpty = std::strcmp(destHex, kEmptyDigest) == 0;
    char calcHex[33];
    Stream* stored = FileManagerOpen(target.c_str(), nullptr);
    if (!stored) {
      if (!wantEmpty || !m_bToPackage) {
        ReportFailure("Open File for : %s Fail.!!!!!!\n", target.c_str(), 0);
        return false;
      }
      std::memcpy(calcHex, kEmptyDigest, sizeof calcHex);
    } else {
      const bool read = DigestStream(stored, calcHex);
      FileManagerClose(stored);
      if (!read) {
        if (!wantEmpty) {
          ReportFailure("Read File for : %s Fail.!!!!!!\n", target.c_str(), 0);
          return false;
        }
        std::memcpy(calcHex, kEmptyDigest, sizeof calcHex);
      }
    }

    if (std::strcmp(calcHex, destHex) != 0) {
      char text[1024];
      FormatBounded(text, sizeof text, "File : %s ,Dest MD5 : %s and Calc MD5 : %s Diff!!!\n",
                    target.c_str(), destHex, calcHex);
      WriteLogText(text);
      SendMessage(PW_DETAIL_DIGEST_MISMATCH, text);
      return false;
    }

    FileVerInfo& entry = m_VerMgr.m_mapLocal[m_strCurFile];
    entry.SetName(m_strCurFile);
    entry.SetDigest(current);
    entry.size = serverSize;
    entry.state = 1;
    if (!m_VerMgr.WriteVerFile(GamePath("Ver.dat").c_str())) {
      // The file is in place, but the next run will not know it.
      ReportFailure("Write File : %s Fail. ErrNo : %d !!!!!!\n", "Ver.dat", -1);
    }
  }

  const bool ok = result == 0 && std::strcmp(curHex, destHex) == 0;
  if (std::strcmp(curHex, destHex) != 0) {
    WriteLog("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    char text[1024];
    FormatBounded(text, sizeof text, "File : %s ,Dest MD5 : %s and Cur MD5 : %s Diff!!!\n",
                  target.c_str(), destHex, curHex);
    WriteLogText(text);
    SendMessage(PW_DETAIL_DIGEST_MISMATCH, text);
  } else {
    WriteLog("File : %s ,MD5 : %s\n", target.c_str(), curHex);
  }
  delete m_pFMan;
  m_pFMan = nullptr;
  return ok;
}

}  // namespace pw
