// A whole update run against the work it cannot avoid.
//
// The scene: an installation of --entries files (default 50,000), most of them inside
// the game's packages (bld, cj, RESOURCE, mb, sy, pm) and the rest plain files, with a
// matching "Ver.dat"; a new release in which --files of them (default 2,000: changed
// files and new ones, about --mib MiB of text, compressible binary and random bytes) differ,
// built with the release builder and served by nginx on loopback.
//
// Ours: one whole update run (UpdateClient2::Run, what UpdateGame calls) from a fresh
// copy of the installation, in socket mode and, with --modes=socket,url, in URL-downloader
// mode too.  The run is checked afterwards: no message from the library, and "Ver.dat"
// byte for byte the server manifest.
//
// The reference, measured in the same run over the same bytes, each piece on its own:
//   transfer   one curl process fetching all the files (a config file of url/output
//              pairs, -K) over one kept-alive connection; the same with
//              "Connection: close" (a connection per file, as our client does) is shown
//              beside it, not added
//   compress   zlib compress of every 64 KiB block of the files that go into packages
//              (a block is kept as stored when it does not shrink, as packages do)
//   encipher   the entry cipher over those stored blocks; decipher: back again
//   inflate    uncompress of the compressed blocks
//   md5 x2     two MD5 passes over every file (downloaded content, read-back content)
// Each piece is the best of --ref-rounds rounds.  The transfer is kept alive because it
// is the least the transfer can cost; our client's connection per file is its own
// choice, and the curl figure with a connection per file shows what that choice costs.
// The 10 ms pause between two files is part of the run; its share is shown on its own
// so the run can be judged with and without it: measured in the run by the phases build
// (update_bench_phases, see below), else the length of one SleepMs(10) times the number
// of files.
//
// Scale: --entries, --files, --mib (a quick run: --entries=3000 --files=100 --mib=5).
// Scratch space under /dev/shm (--dir elsewhere), about 1.5 GiB at the default scale,
// removed at the end unless --keep.
//
// Output: a readable account, then "result NAME VALUE" lines (milliseconds unless the
// name says otherwise) for bench/compare.d/60-update.sh.  Exit status 1 when a step
// fails or the run does not leave the installation current.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "pack/entry_cipher.h"
#include "pack/format.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "tests/support/content.h"
#include "tests/support/installation.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tools/patchwell/release.h"
#include "update/package_dirs.h"
#include "update/update_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pw::test::Content;
using pw::test::ContentKind;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Processor time (user + system) this process has used so far, in milliseconds.
double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// ---- options ---------------------------------------------------------------------------

struct Options {
  int entries = 50000;
  int files = 2000;
  double mib = 200;
  std::string dir;  // scratch parent; default /dev/shm when writable, else the temp dir
  bool socketMode = true;
  bool urlMode = false;
  int runs = 1;
  int refRounds = 2;
  bool keep = false;
  bool reference = true;
  unsigned seed = 1;
};

void Usage() {
  std::printf(
      "usage: update_bench [--entries=N] [--files=N] [--mib=X] [--dir=PATH]\n"
      "                    [--modes=socket|url|socket,url] [--runs=N] [--ref-rounds=N]\n"
      "                    [--seed=N] [--keep] [--no-reference]\n"
      "  --no-reference: our runs only (for profiling)\n"
      "  defaults: 50000 entries, 2000 files, 200 MiB, /dev/shm, socket, 1 run, 2 rounds\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&a](const char* name, std::string* out) {
      std::string prefix = std::string(name) + "=";
      if (a.compare(0, prefix.size(), prefix) != 0) return false;
      *out = a.substr(prefix.size());
      return true;
    };
    std::string v;
    if (value("--entries", &v)) o->entries = std::atoi(v.c_str());
    else if (value("--files", &v)) o->files = std::atoi(v.c_str());
    else if (value("--mib", &v)) o->mib = std::atof(v.c_str());
    else if (value("--dir", &v)) o->dir = v;
    else if (value("--runs", &v)) o->runs = std::max(1, std::atoi(v.c_str()));
    else if (value("--ref-rounds", &v)) o->refRounds = std::max(1, std::atoi(v.c_str()));
    else if (value("--seed", &v)) o->seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    else if (value("--modes", &v)) {
      o->socketMode = v.find("socket") != std::string::npos;
      o->urlMode = v.find("url") != std::string::npos;
    } else if (a == "--keep") o->keep = true;
    else if (a == "--no-reference") o->reference = false;
    else {
      Usage();
      return false;
    }
  }
  if (o->entries < 100 || o->files < 1 || o->mib <= 0 || (!o->socketMode && !o->urlMode)) {
    Usage();
    return false;
  }
  return true;
}

// ---- the installation and the release ----------------------------------------------------

struct Entry {
  std::string key;
  int package = -1;       // index into g_PackageDirs, -1 for a plain file
  bool installed = true;  // false: new in the release
  uint32_t oldSize = 0;
  bool changed = false;
  ContentKind newKind = ContentKind::kText;
  uint32_t newSize = 0;
};

const char* const kExts[] = {".tga", ".dds", ".txt", ".bin", ".wav", ".xml"};

// Shares of the installation per package (out of 100); the rest are plain files.
const int kPackageShare[pw::kPackageDirCount] = {24, 16, 24, 12, 6, 6};

unsigned OldSeed(size_t i) { return static_cast<unsigned>(i * 2654435761u + 17); }
unsigned NewSeed(size_t i) { return static_cast<unsigned>(i * 40503u + 99991u); }

std::string OldContent(const Entry& e, size_t i) {
  return Content(static_cast<ContentKind>(i % 3), e.oldSize, OldSeed(i));
}
std::string NewContent(const Entry& e, size_t i) { return Content(e.newKind, e.newSize, NewSeed(i)); }

// Keys of the installation: per package, leaf directories of 64 files two levels deep;
// plain files in data/ the same way, and a few at the top of the game directory.
std::vector<Entry> MakeEntries(const Options& o, std::mt19937& rng) {
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(o.entries + o.files));
  int assigned = 0;
  char buf[256];
  for (int p = 0; p <= pw::kPackageDirCount; ++p) {
    const bool plain = p == pw::kPackageDirCount;
    const int count = plain ? o.entries - assigned : o.entries * kPackageShare[p] / 100;
    assigned += count;
    for (int j = 0; j < count; ++j) {
      Entry e;
      e.package = plain ? -1 : p;
      const int leaf = j / 64;
      if (plain && j < 40) {
        std::snprintf(buf, sizeof buf, "top%03d%s", j, j % 2 ? ".dll" : ".cfg");
      } else {
        std::snprintf(buf, sizeof buf, "%s/d%02d/s%02d/f%05d%s", plain ? "data" : pw::g_PackageDirs[p],
                      leaf / 16, leaf % 16, j, kExts[j % 6]);
      }
      e.key = buf;
      e.oldSize = 64 + rng() % 1985;
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// Marks --files entries changed: a sixth of them new keys (in new directories of the
// packages and of data/), the rest existing entries picked at random.  Sizes are
// log-uniform between 2 KiB and 2 MiB, then scaled so that they add up to --mib MiB.
void ChooseChanges(const Options& o, std::vector<Entry>* entries, std::mt19937& rng) {
  const int fresh = o.files / 6;
  const int changed = o.files - fresh;
  std::set<size_t> picked;
  while (static_cast<int>(picked.size()) < std::min(changed, o.entries)) {
    picked.insert(rng() % static_cast<size_t>(o.entries));
  }
  for (size_t i : picked) (*entries)[i].changed = true;
  char buf[256];
  for (int j = 0; j < o.files - static_cast<int>(picked.size()); ++j) {
    Entry e;
    e.installed = false;
    e.changed = true;
    const int r = static_cast<int>(rng() % 100);
    int p = -1;
    for (int acc = 0, k = 0; k < pw::kPackageDirCount; ++k) {
      acc += kPackageShare[k];
      if (r < acc) {
        p = k;
        break;
      }
    }
    e.package = p;
    std::snprintf(buf, sizeof buf, "%s/new%02d/n%05d%s", p < 0 ? "data" : pw::g_PackageDirs[p], j % 7, j,
                  kExts[j % 6]);
    e.key = buf;
    entries->push_back(std::move(e));
  }

  std::vector<double> raw;
  double sum = 0;
  for (Entry& e : *entries) {
    if (!e.changed) continue;
    double v = std::exp(std::log(2048.0) + (std::log(2097152.0) - std::log(2048.0)) *
                                               (rng() / 4294967296.0));
    raw.push_back(v);
    sum += v;
  }
  const double scale = o.mib * 1048576.0 / sum;
  size_t k = 0, n = 0;
  for (Entry& e : *entries) {
    if (!e.changed) continue;
    e.newSize = static_cast<uint32_t>(std::clamp(raw[k++] * scale, 16.0, 64.0 * 1048576.0));
    e.newKind = static_cast<ContentKind>(n++ % 3);
  }
}

bool WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// The installation: every installed entry, in its package or as a plain file, and
// "Ver.dat" listing them (tests/support/installation.h).
bool BuildInstallation(const std::vector<Entry>& entries, const fs::path& game, std::string* error) {
  std::vector<std::string> keys;
  std::vector<size_t> index;  // into entries
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].installed) continue;
    keys.push_back(entries[i].key);
    index.push_back(i);
  }
  return pw::test::BuildInstallation(
      game.string(), keys, [&](size_t k) { return OldContent(entries[index[k]], index[k]); }, error);
}

// The release's source tree: every file as it is in the new release, as plain files.
bool WriteReleaseSource(const std::vector<Entry>& entries, const fs::path& src, std::string* error) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!WriteFile(src / e.key, e.changed ? NewContent(e, i) : OldContent(e, i))) {
      *error = "cannot write " + (src / e.key).string();
      return false;
    }
  }
  return true;
}

// ---- phases (the update_bench_phases build only) ----------------------------------------
//
// Built with PW_UPDATE_BENCH_PHASES and linked with --wrap for the functions below (see
// bench/CMakeLists.txt), the program times what the update run spends in each of them:
// calls from the update sequence and from ApplyFile into other files of the library
// pass through these wrappers.  Nothing of the product changes.
#ifdef PW_UPDATE_BENCH_PHASES
namespace {
enum Phase {
  kPhaseDownload,    // FileDownloader::DownloadFile: request, transfer into "Update.tmp"
  kPhaseApply,       // UpdateClient2::ApplyFile as a whole (the commits it makes included)
  kPhaseIndexLoad,   //   PackageWriter::OpenForUpdate: a package's index read for editing
  kPhaseCommit,      // UpdateClient2::CommitGroup, wherever it is called
  kPhaseIndexWrite,  //   PackageWriter::Commit: data and names flushed, the index written
  kPhaseVerFile,     //   FileVerMgr::WriteVerFile: "Ver.dat" written whole (also at the run's end)
  kPhaseJournal,     //   AppendVerJournal: a group's entries appended to the journal
  kPhaseOpenBack,    //   FileInstaller::OpenStored: the read-back open
  kPhaseReadBack,    //   StreamRead: reading the stored file back (decipher, inflate, MD5)
  kPhasePause,       // plat::SleepMs
  // Once per run, outside apply:
  kPhaseReadVer,     // FileVerMgr::ReadVerFile: a manifest read into memory
  kPhaseCompare,     // FileVerMgr::CompareVer: the download list
  kPhaseDigest,      // Md5FileHex: a manifest's digest against the digest file
  kPhaseTidy,        // UpdateClient2::TidyPackages: the tidy pass
  kPhaseCount
};
const char* const kPhaseNames[kPhaseCount] = {
    "download",         "apply (all of it)", "  index loads",     "commits",
    "  index writes",   "  Ver.dat written whole", "  journal appends", "  read-back opens", "  read-back reads",
    "pauses",           "manifest reads",    "comparison",        "manifest digests", "tidy pass"};
double g_phaseMs[kPhaseCount];
long g_phaseCalls[kPhaseCount];
bool g_inApply = false;
bool g_inCommit = false;
double g_commitInApplyMs = 0;
double g_verFileInCommitMs = 0;

struct PhaseTimer {
  Phase phase;
  Clock::time_point t0 = Clock::now();
  explicit PhaseTimer(Phase p) : phase(p) {}
  ~PhaseTimer() {
    const double ms = MsSince(t0);
    g_phaseMs[phase] += ms;
    ++g_phaseCalls[phase];
    if (phase == kPhaseCommit && g_inApply) g_commitInApplyMs += ms;
    if (phase == kPhaseVerFile && g_inCommit) g_verFileInCommitMs += ms;
  }
};
}  // namespace

// Each wrapper has the signature of the function it wraps (a member function takes its
// object first); a result returned in memory is passed the same way for both.
extern "C" {
// The wrappers must have the real functions' signatures, return type included: a
// function that returns a Status receives the place for it as a hidden first argument.
pw::FileDownloader::Result __real__ZN2pw14FileDownloader12DownloadFileEPKcRKNS_12ExpectedFileE(
    void* self, const char* name, const pw::ExpectedFile& expect);
pw::FileDownloader::Result __wrap__ZN2pw14FileDownloader12DownloadFileEPKcRKNS_12ExpectedFileE(
    void* self, const char* name, const pw::ExpectedFile& expect) {
  PhaseTimer t(kPhaseDownload);
  return __real__ZN2pw14FileDownloader12DownloadFileEPKcRKNS_12ExpectedFileE(self, name, expect);
}
pw::Status __real__ZN2pw13UpdateClient29ApplyFileEPKc(void* self, const char* target);
pw::Status __wrap__ZN2pw13UpdateClient29ApplyFileEPKc(void* self, const char* target) {
  PhaseTimer t(kPhaseApply);
  g_inApply = true;
  pw::Status s = __real__ZN2pw13UpdateClient29ApplyFileEPKc(self, target);
  g_inApply = false;
  return s;
}
pw::Status __real__ZN2pw13PackageWriter13OpenForUpdateEPKc(void* self, const char* base);
pw::Status __wrap__ZN2pw13PackageWriter13OpenForUpdateEPKc(void* self, const char* base) {
  PhaseTimer t(kPhaseIndexLoad);
  return __real__ZN2pw13PackageWriter13OpenForUpdateEPKc(self, base);
}
pw::Status __real__ZN2pw13UpdateClient211CommitGroupEv(void* self);
pw::Status __wrap__ZN2pw13UpdateClient211CommitGroupEv(void* self) {
  PhaseTimer t(kPhaseCommit);
  g_inCommit = true;
  pw::Status s = __real__ZN2pw13UpdateClient211CommitGroupEv(self);
  g_inCommit = false;
  return s;
}
pw::Status __real__ZN2pw13PackageWriter6CommitEv(void* self);
pw::Status __wrap__ZN2pw13PackageWriter6CommitEv(void* self) {
  PhaseTimer t(kPhaseIndexWrite);
  return __real__ZN2pw13PackageWriter6CommitEv(self);
}
pw::Status __real__ZN2pw10FileVerMgr12WriteVerFileEPKc(void* self, const char* path);
pw::Status __wrap__ZN2pw10FileVerMgr12WriteVerFileEPKc(void* self, const char* path) {
  PhaseTimer t(kPhaseVerFile);
  return __real__ZN2pw10FileVerMgr12WriteVerFileEPKc(self, path);
}
pw::Status __real__ZN2pw16AppendVerJournalEPKcRKSt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_11FileVerInfoENS_10VerKeyLessESaISt4pairIKS8_S9_EEERKSt6vectorIS8_SaIS8_EE(const char* path, const pw::FileVerMap& map,
                     const std::vector<std::string>& keys);
pw::Status __wrap__ZN2pw16AppendVerJournalEPKcRKSt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_11FileVerInfoENS_10VerKeyLessESaISt4pairIKS8_S9_EEERKSt6vectorIS8_SaIS8_EE(const char* path, const pw::FileVerMap& map,
                     const std::vector<std::string>& keys) {
  PhaseTimer t(kPhaseJournal);
  return __real__ZN2pw16AppendVerJournalEPKcRKSt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_11FileVerInfoENS_10VerKeyLessESaISt4pairIKS8_S9_EEERKSt6vectorIS8_SaIS8_EE(path, map, keys);
}
pw::Stream* __real__ZN2pw13FileInstaller10OpenStoredEPKcS2_(void* self, const char* path, const char* key);
pw::Stream* __wrap__ZN2pw13FileInstaller10OpenStoredEPKcS2_(void* self, const char* path, const char* key) {
  PhaseTimer t(kPhaseOpenBack);
  return __real__ZN2pw13FileInstaller10OpenStoredEPKcS2_(self, path, key);
}
int32_t __real__ZN2pw10StreamReadEPNS_6StreamEPvi(pw::Stream* s, void* buf, int32_t n);
int32_t __wrap__ZN2pw10StreamReadEPNS_6StreamEPvi(pw::Stream* s, void* buf, int32_t n) {
  PhaseTimer t(kPhaseReadBack);
  return __real__ZN2pw10StreamReadEPNS_6StreamEPvi(s, buf, n);
}
bool __real__ZN2pw10FileVerMgr11ReadVerFileEPKcb(void* self, const char* path, bool intoLocal);
bool __wrap__ZN2pw10FileVerMgr11ReadVerFileEPKcb(void* self, const char* path, bool intoLocal) {
  PhaseTimer t(kPhaseReadVer);
  return __real__ZN2pw10FileVerMgr11ReadVerFileEPKcb(self, path, intoLocal);
}
void __real__ZN2pw10FileVerMgr10CompareVerEv(void* self);
void __wrap__ZN2pw10FileVerMgr10CompareVerEv(void* self) {
  PhaseTimer t(kPhaseCompare);
  __real__ZN2pw10FileVerMgr10CompareVerEv(self);
}
char* __real__ZN2pw10Md5FileHexEPKcPc(const char* path, char* text);
char* __wrap__ZN2pw10Md5FileHexEPKcPc(const char* path, char* text) {
  PhaseTimer t(kPhaseDigest);
  return __real__ZN2pw10Md5FileHexEPKcPc(path, text);
}
void __real__ZN2pw13UpdateClient212TidyPackagesEv(void* self);
void __wrap__ZN2pw13UpdateClient212TidyPackagesEv(void* self) {
  PhaseTimer t(kPhaseTidy);
  __real__ZN2pw13UpdateClient212TidyPackagesEv(self);
}
void __real__ZN2pw4plat7SleepMsEj(uint32_t ms);
void __wrap__ZN2pw4plat7SleepMsEj(uint32_t ms) {
  PhaseTimer t(kPhasePause);
  __real__ZN2pw4plat7SleepMsEj(ms);
}
}  // extern "C"

namespace {
void ResetPhases() {
  for (int i = 0; i < kPhaseCount; ++i) {
    g_phaseMs[i] = 0;
    g_phaseCalls[i] = 0;
  }
  g_commitInApplyMs = 0;
  g_verFileInCommitMs = 0;
}
double MeasuredPauses() { return g_phaseMs[kPhasePause]; }
// ApplyFile without the commits it made and the index loads: unpacking, compressing,
// enciphering and writing the entries (PutFile is called through its virtual slot, which
// a link-time wrapper does not reach).
double ApplyRestMs() { return g_phaseMs[kPhaseApply] - g_phaseMs[kPhaseIndexLoad] - g_commitInApplyMs; }
// The read-back of the commits: opens and reads.
double ReadBackMs() { return g_phaseMs[kPhaseOpenBack] + g_phaseMs[kPhaseReadBack]; }
// The commits without their index and manifest writes and the read-back: recording,
// the log.  "Ver.dat" written whole at the end of the run is not part of a commit.
double CommitRestMs() {
  return g_phaseMs[kPhaseCommit] - g_phaseMs[kPhaseIndexWrite] - g_phaseMs[kPhaseJournal] - ReadBackMs() -
         g_verFileInCommitMs;
}
// The phases of the last run as result names and milliseconds.
std::vector<std::pair<std::string, double>> PhaseResults(double totalMs) {
  return {{"download", g_phaseMs[kPhaseDownload]},
          {"apply", g_phaseMs[kPhaseApply]},
          {"indexload", g_phaseMs[kPhaseIndexLoad]},
          {"commit", g_phaseMs[kPhaseCommit]},
          {"commits", static_cast<double>(g_phaseCalls[kPhaseCommit])},
          {"indexwrite", g_phaseMs[kPhaseIndexWrite]},
          {"verfile", g_phaseMs[kPhaseVerFile]},
          {"verfiles", static_cast<double>(g_phaseCalls[kPhaseVerFile])},
          {"journal", g_phaseMs[kPhaseJournal]},
          {"readver", g_phaseMs[kPhaseReadVer]},
          {"compare", g_phaseMs[kPhaseCompare]},
          {"digest", g_phaseMs[kPhaseDigest]},
          {"tidy", g_phaseMs[kPhaseTidy]},
          {"openback", g_phaseMs[kPhaseOpenBack]},
          {"readback", ReadBackMs()},
          {"commitrest", CommitRestMs()},
          {"applyrest", ApplyRestMs()},
          {"other", totalMs - g_phaseMs[kPhaseDownload] - g_phaseMs[kPhaseApply] - g_phaseMs[kPhasePause]}};
}
void PrintPhases(const char* mode, double totalMs, int files) {
  std::printf("  phases of the %s-mode run (wall clock):\n", mode);
  const double known = g_phaseMs[kPhaseDownload] + g_phaseMs[kPhaseApply] + g_phaseMs[kPhasePause];
  for (int i = 0; i < kPhaseCount; ++i) {
    std::printf("    %-24s %10.1f ms %8ld calls %8.3f ms per file\n", kPhaseNames[i], g_phaseMs[i],
                g_phaseCalls[i], g_phaseMs[i] / files);
  }
  std::printf("    %-24s %10.1f ms %8s       %8.3f ms per file\n", "  the rest of commits", CommitRestMs(), "",
              CommitRestMs() / files);
  std::printf("    %-24s %10.1f ms %8s       %8.3f ms per file\n", "store (rest of apply)", ApplyRestMs(), "",
              ApplyRestMs() / files);
  std::printf("    %-24s %10.1f ms %8s       %8.3f ms per file\n", "everything else", totalMs - known, "",
              (totalMs - known) / files);
  std::printf("    (commits are counted within apply when ApplyFile made them: %.1f ms)\n", g_commitInApplyMs);
}
}  // namespace
#else
namespace {
void ResetPhases() {}
double MeasuredPauses() { return -1; }
std::vector<std::pair<std::string, double>> PhaseResults(double) { return {}; }
void PrintPhases(const char*, double, int) {}
}  // namespace
#endif

// ---- one update run --------------------------------------------------------------------

struct RunStats {
  bool ok = false;
  double ms = 0;
  double cpuMs = 0;          // processor time of this process during the run
  double pauseMs = -1;       // the pauses as measured in the run (phases build), else -1
  std::vector<std::pair<std::string, double>> phases;  // phases build: name, milliseconds
  int files = 0;             // files of the download list that reported progress
  int messages = 0;          // code 301
  bool upToDate = false;     // code 207
  uint64_t progressReports = 0;
  std::string firstMessage;
};

struct HostState {
  std::string gameDir, baseUrl;
  RunStats* stats = nullptr;
  std::string current;  // the file the last progress report named
} g_host;

int HostCallbackFn(int code, char* a, char* b) {
  switch (code) {
    case PW_CODE_GET_SETTINGS:
      std::snprintf(a, 255, "%s", g_host.gameDir.c_str());
      std::snprintf(b, 255, "%s", g_host.baseUrl.c_str());
      break;
    case PW_CODE_DOWNLOAD_PROGRESS:
      ++g_host.stats->progressReports;
      if (g_host.current != a) {
        g_host.current = a;
        if (std::strcmp(a, "Update.txt") != 0 && std::strcmp(a, "NewVer.dat") != 0) ++g_host.stats->files;
      }
      break;
    case PW_CODE_MESSAGE:
      if (g_host.stats->messages++ == 0) g_host.stats->firstMessage = b ? b : "";
      break;
    case PW_CODE_UP_TO_DATE:
      g_host.stats->upToDate = true;
      break;
    default:
      break;
  }
  return 0;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunStats RunUpdate(const fs::path& pristine, const fs::path& game, const fs::path& srv,
                   const std::string& baseUrl, int mode) {
  RunStats stats;
  std::error_code ec;
  fs::remove_all(game, ec);
  fs::copy(pristine, game, fs::copy_options::recursive, ec);
  if (ec) {
    stats.firstMessage = "cannot copy the installation: " + ec.message();
    return stats;
  }
  g_host.gameDir = game.string();
  g_host.baseUrl = baseUrl;
  g_host.stats = &stats;
  g_host.current.clear();

  ResetPhases();
  const double cpu0 = CpuMs();
  const Clock::time_point t0 = Clock::now();
  {
    pw::UpdateClient2 client;
    client.Run(HostCallbackFn, mode);
  }
  stats.ms = MsSince(t0);
  stats.cpuMs = CpuMs() - cpu0;
  stats.pauseMs = MeasuredPauses();
  stats.phases = PhaseResults(stats.ms);
  g_host.current.clear();

  const bool current = Slurp(game / "Ver.dat") == Slurp(srv / "NewVer.dat");
  stats.ok = stats.upToDate && stats.messages == 0 && current;
  if (!current && stats.firstMessage.empty()) stats.firstMessage = "Ver.dat differs from NewVer.dat";
  return stats;
}

// ---- the reference ---------------------------------------------------------------------

struct Block {
  bool zlib = false;
  uint32_t rawSize = 0;
  std::vector<uint8_t> bytes;
};

struct Reference {
  double transfer = 1e300, transferClose = 1e300, compress = 1e300, encipher = 1e300,
         decipher = 1e300, inflate = 1e300, md5a = 1e300, md5b = 1e300;
  double Sum() const { return transfer + compress + encipher + decipher + inflate + md5a + md5b; }
};

// One curl process fetching every file; false when it fails or delivers other sizes.
bool CurlAll(const std::vector<std::string>& keys, const std::vector<std::string>& contents,
             const std::string& baseUrl, const fs::path& out, const fs::path& scratch, bool close,
             double* ms, std::string* error) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  const fs::path cfg = scratch / "curl.cfg";
  {
    std::ofstream c(cfg, std::ios::binary | std::ios::trunc);
    if (close) c << "header = \"Connection: close\"\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      c << "url = \"" << baseUrl << keys[i] << "\"\n";
      c << "output = \"" << (out / std::to_string(i)).string() << "\"\n";
    }
  }
  const Clock::time_point t0 = Clock::now();
  pw::test::ProcessResult r =
      pw::test::RunProcess({"curl", "-s", "-S", "-f", "-K", cfg.string()}, scratch.string());
  *ms = MsSince(t0);
  if (r.status != 0) {
    *error = "curl failed (" + std::to_string(r.status) + "): " + r.err;
    return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (fs::file_size(out / std::to_string(i), ec) != contents[i].size()) {
      *error = "curl delivered a short " + keys[i];
      return false;
    }
  }
  fs::remove_all(out, ec);
  return true;
}

// Compresses the package-bound contents block by block as the package writer does.
std::vector<Block> CompressAll(const std::vector<const std::string*>& packed, double* ms) {
  std::vector<Block> blocks;
  const uint32_t bs = pw::kDefaultBlockSize;
  std::vector<uint8_t> buf(2 * static_cast<size_t>(bs));
  const Clock::time_point t0 = Clock::now();
  for (const std::string* c : packed) {
    for (size_t at = 0; at < c->size(); at += bs) {
      const size_t n = std::min<size_t>(bs, c->size() - at);
      const uint8_t* src = reinterpret_cast<const uint8_t*>(c->data()) + at;
      uLongf plen = static_cast<uLongf>(buf.size());
      Block b;
      b.rawSize = static_cast<uint32_t>(n);
      if (compress2(buf.data(), &plen, src, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION) == Z_OK &&
          plen <= n) {
        b.zlib = true;
        b.bytes.assign(buf.data(), buf.data() + plen);
      } else {
        b.bytes.assign(src, src + n);
      }
      blocks.push_back(std::move(b));
    }
  }
  *ms = MsSince(t0);
  return blocks;
}

bool MeasureReference(const Options& o, const std::vector<std::string>& keys,
                      const std::vector<std::string>& contents, const std::vector<bool>& toPackage,
                      const std::string& baseUrl, const fs::path& scratch, Reference* ref,
                      std::string* error) {
  std::vector<const std::string*> packed;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (toPackage[i]) packed.push_back(&contents[i]);
  }
  pw::EntryCipher cipher;
  cipher.SetKey(pw::kPackageKey);
  std::vector<uint8_t> out(pw::kDefaultBlockSize);
  volatile uint8_t sink = 0;

  for (int round = 0; round < o.refRounds; ++round) {
    double ms = 0;
    if (!CurlAll(keys, contents, baseUrl, scratch / "curl-out", scratch, false, &ms, error)) return false;
    ref->transfer = std::min(ref->transfer, ms);
    if (!CurlAll(keys, contents, baseUrl, scratch / "curl-out", scratch, true, &ms, error)) return false;
    ref->transferClose = std::min(ref->transferClose, ms);

    std::vector<Block> blocks = CompressAll(packed, &ms);
    ref->compress = std::min(ref->compress, ms);

    Clock::time_point t0 = Clock::now();
    for (Block& b : blocks) cipher.Encipher(b.bytes.data(), static_cast<int32_t>(b.bytes.size()));
    ref->encipher = std::min(ref->encipher, MsSince(t0));

    t0 = Clock::now();
    for (Block& b : blocks) cipher.Decipher(b.bytes.data(), static_cast<int32_t>(b.bytes.size()));
    ref->decipher = std::min(ref->decipher, MsSince(t0));

    uint64_t inflated = 0;
    t0 = Clock::now();
    for (const Block& b : blocks) {
      if (!b.zlib) continue;
      uLongf n = static_cast<uLongf>(out.size());
      if (uncompress(out.data(), &n, b.bytes.data(), static_cast<uLong>(b.bytes.size())) != Z_OK ||
          n != b.rawSize) {
        *error = "a compressed block does not inflate";
        return false;
      }
      inflated += n;
      sink = sink ^ out[0];
    }
    ref->inflate = std::min(ref->inflate, MsSince(t0));

    for (double* slot : {&ref->md5a, &ref->md5b}) {
      uint8_t digest[16];
      t0 = Clock::now();
      for (const std::string& c : contents) {
        pw::Md5Buffer(c.data(), static_cast<int32_t>(c.size()), digest);
        sink = sink ^ digest[0];
      }
      *slot = std::min(*slot, MsSince(t0));
    }
    (void)inflated;
  }
  (void)sink;
  return true;
}

// The mean length of one SleepMs(10), as the run's pause between files takes it.
double MeasurePause() {
  const int n = 100;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < n; ++i) pw::plat::SleepMs(10);
  return MsSince(t0) / n;
}

fs::path ScratchParent(const Options& o) {
  if (!o.dir.empty()) return o.dir;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;

  const fs::path scratch = ScratchParent(o) / ("pw-update-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  struct Cleanup {
    fs::path dir;
    bool keep;
    ~Cleanup() {
      std::error_code e;
      if (!keep) fs::remove_all(dir, e);
    }
  } cleanup{scratch, o.keep};
  const fs::path src = scratch / "src", srv = scratch / "srv", pristine = scratch / "pristine",
                 game = scratch / "game", nginxDir = scratch / "nginx";
  fs::create_directories(srv);
  fs::create_directories(nginxDir);

  // ---- the scene ----
  std::mt19937 rng(o.seed);
  Clock::time_point t0 = Clock::now();
  std::vector<Entry> entries = MakeEntries(o, rng);
  ChooseChanges(o, &entries, rng);
  std::string error;
  if (!BuildInstallation(entries, pristine, &error)) {
    std::fprintf(stderr, "update_bench: %s\n", error.c_str());
    return 1;
  }
  if (!WriteReleaseSource(entries, src, &error)) {
    std::fprintf(stderr, "update_bench: %s\n", error.c_str());
    return 1;
  }
  pw::tool::ReleaseResult release;
  if (!pw::tool::BuildRelease(src.string(), srv.string(), -1, &error, &release)) {
    std::fprintf(stderr, "update_bench: release: %s\n", error.c_str());
    return 1;
  }
  fs::remove_all(src, ec);
  const double setupMs = MsSince(t0);

  // The changed files, in the bytes the server holds.
  std::vector<std::string> keys, contents;
  std::vector<bool> toPackage;
  uint64_t totalBytes = 0, packageBytes = 0;
  int fresh = 0, intoPackages = 0;
  for (const Entry& e : entries) {
    if (!e.changed) continue;
    keys.push_back(e.key);
    contents.push_back(Slurp(srv / e.key));
    toPackage.push_back(e.package >= 0);
    totalBytes += contents.back().size();
    if (e.package >= 0) {
      packageBytes += contents.back().size();
      ++intoPackages;
    }
    if (!e.installed) ++fresh;
    if (contents.back().size() != e.newSize) {
      std::fprintf(stderr, "update_bench: the release holds another %s\n", e.key.c_str());
      return 1;
    }
  }
  const int nFiles = static_cast<int>(keys.size());

  std::printf("update_bench: %d entries (%d plain), %d files (%d changed, %d new; %d into packages),\n"
              "  %.1f MiB (%.1f MiB into packages), scratch %s, set up in %.1f s\n",
              o.entries,
              static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                             [](const Entry& e) { return e.installed && e.package < 0; })),
              nFiles, nFiles - fresh, fresh, intoPackages, totalBytes / 1048576.0, packageBytes / 1048576.0,
              scratch.c_str(), setupMs / 1000);
  std::fflush(stdout);

  pw::test::NginxServer nginx;
  if (!nginx.Start(srv.string(), nginxDir.string(), &error)) {
    std::fprintf(stderr, "update_bench: %s\n", error.c_str());
    return 1;
  }

  // ---- ours ----
  struct ModeResult {
    const char* name;
    int mode;
    RunStats best;
    bool ran = false;
  };
  std::vector<ModeResult> modes;
  if (o.socketMode) modes.push_back({"socket", 1, {}, false});
  if (o.urlMode) modes.push_back({"url", 0, {}, false});
  for (ModeResult& m : modes) {
    for (int r = 0; r < o.runs; ++r) {
      RunStats s = RunUpdate(pristine, game, srv, nginx.BaseUrl(), m.mode);
      if (!s.ok) {
        std::fprintf(stderr, "update_bench: the %s-mode run failed: %s\n", m.name, s.firstMessage.c_str());
        return 1;
      }
      if (s.files != nFiles) {
        std::fprintf(stderr, "update_bench: the %s-mode run fetched %d files, not %d\n", m.name, s.files,
                     nFiles);
        return 1;
      }
      std::printf("run %d, %s mode: %.1f ms, processor time %.1f ms\n", r + 1, m.name, s.ms, s.cpuMs);
      PrintPhases(m.name, s.ms, nFiles);
      std::fflush(stdout);
      if (!m.ran || s.ms < m.best.ms) m.best = s;
      m.ran = true;
    }
  }
  fs::remove_all(game, ec);
  if (!o.reference) {
    for (const ModeResult& m : modes) {
      std::printf("ours, %s mode (best of %d): %.1f ms, processor time %.1f ms\n", m.name, o.runs, m.best.ms,
                  m.best.cpuMs);
      std::printf("result ours_%s %.1f\n", m.name, m.best.ms);
    }
    return 0;
  }

  // ---- the reference ----
  Reference ref;
  if (!MeasureReference(o, keys, contents, toPackage, nginx.BaseUrl(), scratch, &ref, &error)) {
    std::fprintf(stderr, "update_bench: reference: %s\n", error.c_str());
    return 1;
  }
  const double pause = MeasurePause();
  const double sum = ref.Sum();
  // The pauses of a run: as measured in it (phases build), else the length of one
  // SleepMs(10) measured now, once per file.
  auto pausesOf = [&](const RunStats& s) { return s.pauseMs >= 0 ? s.pauseMs : pause * nFiles; };

  std::printf("\nreference (best of %d), ms:\n", o.refRounds);
  std::printf("  %-34s %10.1f\n", "transfer (curl -K, kept alive)", ref.transfer);
  std::printf("  %-34s %10.1f  (not added)\n", "transfer (curl, connection per file)", ref.transferClose);
  std::printf("  %-34s %10.1f\n", "compress", ref.compress);
  std::printf("  %-34s %10.1f\n", "encipher", ref.encipher);
  std::printf("  %-34s %10.1f\n", "decipher", ref.decipher);
  std::printf("  %-34s %10.1f\n", "inflate", ref.inflate);
  std::printf("  %-34s %10.1f\n", "md5 (first pass)", ref.md5a);
  std::printf("  %-34s %10.1f\n", "md5 (second pass)", ref.md5b);
  std::printf("  %-34s %10.1f\n", "sum", sum);
  std::printf("one SleepMs(10) takes %.3f ms\n", pause);
  for (const ModeResult& m : modes) {
    const RunStats& s = m.best;
    const double pauses = pausesOf(s);
    std::printf("\nours, %s mode (best of %d): %.1f ms; ratio %.2f (%.2f without the pauses)\n", m.name, o.runs,
                s.ms, s.ms / sum, (s.ms - pauses) / sum);
    std::printf("  pauses: %.1f ms (%s)\n", pauses, s.pauseMs >= 0 ? "measured in the run" : "files x one pause");
    std::printf("  per-file overhead: %.3f ms (%.3f ms without the pauses)\n", (s.ms - sum) / nFiles,
                (s.ms - pauses - sum) / nFiles);
    std::printf("  processor time of the run: %.1f ms; progress reports: %llu\n", s.cpuMs,
                static_cast<unsigned long long>(s.progressReports));
  }

  std::printf("\nresult files %d\n", nFiles);
  std::printf("result entries %d\n", o.entries);
  std::printf("result bytes %llu\n", static_cast<unsigned long long>(totalBytes));
  for (const ModeResult& m : modes) {
    std::printf("result ours_%s %.1f\n", m.name, m.best.ms);
    std::printf("result pauses_%s %.1f\n", m.name, pausesOf(m.best));
    std::printf("result cpu_%s %.1f\n", m.name, m.best.cpuMs);
    for (const auto& [name, ms] : m.best.phases) std::printf("result phase_%s_%s %.1f\n", name.c_str(), m.name, ms);
  }
  std::printf("result ref_transfer %.1f\n", ref.transfer);
  std::printf("result ref_transfer_close %.1f\n", ref.transferClose);
  std::printf("result ref_compress %.1f\n", ref.compress);
  std::printf("result ref_encipher %.1f\n", ref.encipher);
  std::printf("result ref_decipher %.1f\n", ref.decipher);
  std::printf("result ref_inflate %.1f\n", ref.inflate);
  std::printf("result ref_md5a %.1f\n", ref.md5a);
  std::printf("result ref_md5b %.1f\n", ref.md5b);
  std::printf("result ref_sum %.1f\n", sum);
  return 0;
}
