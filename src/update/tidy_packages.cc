// The tidy pass at the end of a successful update: every main package whose dead space
// (content of replaced entries) exceeds 40 percent of its data file is compacted into
// the triple "tmp" and swapped in.
//
// The swap cannot lose a package.  The temporary triple is complete and on disk before
// the marker "tmp.swap" (holding the package name) is written; then each temporary file
// is renamed over its old counterpart in the order idx, nam, dat, and the marker goes
// last.  A crash leaves either no marker (the old package is whole) or a marker whose
// remaining temporary files are a tail of that order, which the next run finishes.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "pack/file_manager.h"
#include "pack/format.h"
#include "pack/package_compact.h"
#include "platform/platform.h"
#include "support/strings.h"
#include "update/package_dirs.h"
#include "update/update_client.h"
#include "update/update_log.h"

namespace pw {

namespace {

constexpr const char* kExts[3] = {".idx", ".nam", ".dat"};
constexpr const char kTemp[] = "tmp";
constexpr const char kMarker[] = "tmp.swap";

std::string Join(const char* base, const char* ext) { return std::string(base) + ext; }

void DeleteTemporaries(const UpdateClient2& client) {
  for (const char* ext : kExts) plat::DeleteFile(client.GamePath(Join(kTemp, ext).c_str()).c_str());
}

}  // namespace

bool UpdateClient2::RecoverTidySwap() {
  const std::string marker = GamePath(kMarker);
  FILE* f = plat::OpenFile(marker.c_str(), "rb");
  if (!f) return true;
  char name[64] = {};
  size_t n = std::fread(name, 1, sizeof name - 1, f);
  std::fclose(f);
  name[n] = '\0';
  TrimSet(name, " \t\r\n");

  bool present[3];
  for (int i = 0; i < 3; ++i) present[i] = plat::Exists(GamePath(Join(kTemp, kExts[i]).c_str()).c_str());
  // The renames run in order, so a swap in progress leaves a tail of the triple.
  bool tail = true;
  for (int i = 1; i < 3; ++i) tail = tail && (present[i] || !present[i - 1]);

  const int dir = FindPackageDir(name);
  if (dir < 0 || dir >= kTidyPackageCount || !tail) {
    DeleteTemporaries(*this);
    plat::DeleteFile(marker.c_str());
    return true;
  }
  for (int i = 0; i < 3; ++i) {
    if (present[i] && !plat::RenameReplace(GamePath(Join(kTemp, kExts[i]).c_str()).c_str(),
                                           GamePath(Join(g_PackageDirs[dir], kExts[i]).c_str()).c_str())) {
      return false;  // the marker stays for the next run
    }
  }
  plat::DeleteFile(marker.c_str());
  char stamp[20];
  WriteLog("%s Tidy Packet : %s%s Recovered\n", FormatTime(std::time(nullptr), stamp),
           g_PackageDirs[dir], ".dat");
  return true;
}

void UpdateClient2::TidyPackages() {
  // Nothing may hold a package open while its files are replaced.
  FileManagerRelease();
  // An unfinished swap owns the temporary triple until a run completes it.
  if (plat::Exists(GamePath(kMarker).c_str())) return;
  for (int p = 0; p < kTidyPackageCount; ++p) {
    const char* pkg = g_PackageDirs[p];
    const std::string idxName = Join(pkg, ".idx");
    const std::string namName = Join(pkg, ".nam");
    const std::string datName = Join(pkg, ".dat");

    FILE* idx = plat::OpenFile(GamePath(idxName.c_str()).c_str(), "rb");
    if (!idx) continue;
    FILE* dat = plat::OpenFile(GamePath(datName.c_str()).c_str(), "rb");
    if (!dat) {
      std::fclose(idx);
      continue;
    }
    std::fseek(dat, 0, SEEK_END);
    const long datSize = std::ftell(dat);
    std::fclose(dat);

    uint8_t raw[kPackageHeaderSize];
    if (std::fread(raw, 1, sizeof raw, idx) != sizeof raw) {
      std::fclose(idx);
      continue;
    }
    PackageHeader header;
    header.DecodeFrom(raw);
    // 0 / 0 is not greater than 0.4; dead bytes over an empty data file are.
    const double quotient = static_cast<double>(header.deadBytes) / static_cast<double>(datSize);
    if (!(quotient > 0.4)) {
      std::fclose(idx);
      continue;
    }
    plat::SleepMs(1000);
    std::fclose(idx);

    char stamp[20];
    WriteLog("%s Tidy Packet : %s\n", FormatTime(std::time(nullptr), stamp), datName.c_str());
    int32_t hundred[2] = {100, 100};
    if (Callback(PW_CODE_TIDY_PACKAGE, const_cast<char*>(datName.c_str()),
                 reinterpret_cast<char*>(hundred)) != 0) {
      m_nState = PW_STATE_ABORTED;
      return;
    }

    auto reportError = [&] {
      char text[256];
      FormatBounded(text, sizeof text, "%s Tidy Packet : %s Error\n",
                    FormatTime(std::time(nullptr), stamp), datName.c_str());
      WriteLogText(text);
      SendMessage(PW_DETAIL_TIDY_FAILED, text);
    };

    const std::string srcBase = GamePath(pkg);
    const std::string tmpBase = GamePath(kTemp);
    // A successful compaction has put the whole temporary triple on disk.
    if (CompactPackage(srcBase.c_str(), tmpBase.c_str(), nullptr) < 0) {
      DeleteTemporaries(*this);
      reportError();
      continue;
    }

    if (!plat::IsWritable(GamePath(idxName.c_str()).c_str()) ||
        !plat::IsWritable(GamePath(namName.c_str()).c_str()) ||
        !plat::IsWritable(GamePath(datName.c_str()).c_str())) {
      DeleteTemporaries(*this);
      SendMessage(PW_DETAIL_ACCESS_FILES, "Access Files Error,Plese restart the Update App.\n");
      return;
    }

    // The marker names the package whose swap is under way; see RecoverTidySwap.
    const std::string marker = GamePath(kMarker);
    FILE* m = plat::OpenFile(marker.c_str(), "wb");
    const bool marked = m && std::fputs(pkg, m) >= 0 && plat::FlushToDisk(m);
    if (m) std::fclose(m);
    if (!marked) {
      plat::DeleteFile(marker.c_str());
      DeleteTemporaries(*this);
      reportError();
      continue;
    }
    bool swapped = true;
    for (const char* ext : kExts) {
      swapped = swapped && plat::RenameReplace((tmpBase + ext).c_str(),
                                               GamePath(Join(pkg, ext).c_str()).c_str());
    }
    if (!swapped) {
      // The marker stays: the next run finishes this swap before it does anything else,
      // and no other package may use the temporary triple meanwhile.
      reportError();
      return;
    }
    plat::DeleteFile(marker.c_str());
    WriteLog("%s Tidy Done\n", FormatTime(std::time(nullptr), stamp));
  }
}

}  // namespace pw
