// The tidy pass at the end of a successful update: every main package whose dead space
// (content of replaced entries) exceeds 40 percent of its data file is compacted into
// the triple "tmp" and swapped in (pack/package_swap.h: the marker "tmp.swap" holds the
// package name while the renames run, so that the next run finishes a swap a crash
// interrupted).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "pack/file_manager.h"
#include "pack/format.h"
#include "pack/package_swap.h"
#include "platform/platform.h"
#include "support/strings.h"
#include "update/package_dirs.h"
#include "update/update_client.h"
#include "update/update_log.h"

namespace pw {

namespace {

constexpr const char kTemp[] = "tmp";

std::string Join(const char* base, const char* ext) { return std::string(base) + ext; }

}  // namespace

bool UpdateClient2::RecoverTidySwap() {
  // The marker names one of the tidied packages; anything else is no swap of ours.
  auto packageFor = [this](const std::string& name) -> std::string {
    const int dir = FindPackageDir(name.c_str());
    if (dir < 0 || dir >= kTidyPackageCount) return "";
    return GamePath(g_PackageDirs[dir]);
  };
  SwapRecovery outcome = SwapRecovery::kNothing;
  std::string name;
  if (!RecoverPackageSwap(GamePath(kTemp), packageFor, &outcome, &name).ok()) {
    return false;  // the marker stays for the next run
  }
  const PackageSwap temporaries(std::string(), GamePath(kTemp));  // the temporary triple alone
  if (!temporaries.MarkerExists()) {
    // A temporary triple without a marker is a compaction that a crash interrupted: it
    // may not read, and a scan would take it for the game's package "tmp".
    temporaries.Discard();
  }
  if (outcome == SwapRecovery::kFinished) {
    char stamp[20];
    WriteLog("%s Tidy Packet : %s%s Recovered\n", FormatTime(std::time(nullptr), stamp),
             g_PackageDirs[FindPackageDir(name.c_str())], ".dat");
  }
  return true;
}

void UpdateClient2::TidyPackages() {
  // Nothing may hold a package open while its files are replaced.
  FileManagerRelease();
  // An unfinished swap owns the temporary triple until a run completes it.
  if (plat::Exists(PackageSwap::MarkerPath(GamePath(kTemp)).c_str())) return;
  for (int p = 0; p < kTidyPackageCount; ++p) {
    const char* pkg = g_PackageDirs[p];
    const std::string idxName = Join(pkg, ".idx");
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
      LogAndSend(PW_DETAIL_TIDY_FAILED, text);
    };

    const PackageSwap swap(GamePath(pkg), GamePath(kTemp));
    // A failed compaction leaves no temporary files.
    if (!swap.Compact().ok()) {
      reportError();
      continue;
    }
    if (!swap.PackageWritable()) {
      swap.Discard();
      SendMessage(PW_DETAIL_ACCESS_FILES, "Access Files Error,Plese restart the Update App.\n");
      return;
    }
    // The marker names the package whose swap is under way; see RecoverTidySwap.  A
    // marker that cannot be written leaves neither itself nor the temporary files.
    if (!swap.WriteMarker(pkg).ok()) {
      reportError();
      continue;
    }
    bool whole = true;
    if (Status finished = swap.Finish(&whole); !finished.ok()) {
      reportError();
      WriteLog("%s Tidy Packet : %s : %s\n", FormatTime(std::time(nullptr), stamp), datName.c_str(),
               finished.ToString().c_str());
      // Not one file was replaced: the package is as it was and the swap is gone.
      if (whole) continue;
      // Half swapped: the marker stays, the next run finishes this swap before it does
      // anything else, and no other package may use the temporary triple meanwhile.
      // Until then the package does not read, so the run must not end current.
      WriteLog("%s Tidy Packet : %s is half swapped; the next run finishes it\n",
               FormatTime(std::time(nullptr), stamp), datName.c_str());
      SendMessage(PW_DETAIL_ACCESS_FILES, "Access Files Error,Plese restart the Update App.\n");
      m_bTidyUnfinished = true;
      return;
    }
    WriteLog("%s Tidy Done\n", FormatTime(std::time(nullptr), stamp));
  }
}

}  // namespace pw
