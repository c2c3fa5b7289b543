/*
 * Gives the end-to-end tests a site in a temporary directory: a source tree, a server directory
 * served by nginx, and a game directory. Put and Remove change the source and the map of published
 * files, Publish builds the release from the source into the server directory, and Run starts the
 * test launcher natively or under Wine and splits what it prints into lines. The checks then read
 * the game directory back: ReleaseDifferences compares it with the release, and
 * UnreadablePackages, UnverifiedListings and Leftovers check what must hold after any run, even a
 * killed one.
 */
#include "tests/e2e/e2e_support.h"

#include "patchwell/patchwell.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "manifest/key_rules.h"
#include "manifest/ver_file.h"
#include "manifest/ver_journal.h"
#include "pack/file_manager.h"
#include "pack/format.h"
#include "pack/package_reader.h"
#include "pack/stream.h"
#include "support/md5.h"
#include "support/strings.h"
#include "support/atomic_file.h"
#include "tests/support/process.h"
#include "tests/support/windows_build.h"
#include "tools/patchwell/release.h"
#include "update/package_dirs.h"

namespace pw::test {

namespace fs = std::filesystem;

std::string HostParamName(const ::testing::TestParamInfo<HostParam>& info) {
  return std::string(info.param.wine ? "Wine" : "Native") + (info.param.mode ? "Socket" : "Url");
}

std::string WindowsHost() {
  const char* env = std::getenv("PW_E2E_WINDOWS_HOST");
  return env && *env ? env : WindowsProgram("e2e_host.exe");
}

// ---- RunResult ---------------------------------------------------------------------------

bool RunResult::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts the lines that begin with prefix; Count("202 ") gives the number of progress lines.
int RunResult::Count(const std::string& prefix) const {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

// Example: lines "101", "102", "201 100", "202 a 1 1 1 0", "207", "elapsed 9 4", "end" give 101,
// 201, 207. Lines that do not start with a digit and the 202 lines are dropped, and the check
// below expects 102 exactly once when the run began with 101 and printed anything after it.
std::vector<int> RunResult::Codes() const {
  std::vector<int> codes;
  for (const std::string& l : lines) {
    if (l.empty() || l[0] < '0' || l[0] > '9') continue;  // the launcher's own lines
    int code = std::atoi(l.c_str());
    if (code != 202) codes.push_back(code);
  }
  // Every run that got past 101 asks for the trusted keys exactly once, right after it.
  EXPECT_EQ(codes.size() >= 2 && codes[0] == PW_CODE_GET_SETTINGS ? 1 : 0,
            std::count(codes.begin(), codes.end(), PW_CODE_GET_TRUSTED_KEYS))
      << raw;
  // Only a 102 right after 101 is removed, so callers compare code sequences without it.
  if (codes.size() >= 2 && codes[1] == PW_CODE_GET_TRUSTED_KEYS) codes.erase(codes.begin() + 1);
  return codes;
}

long long RunResult::ElapsedUs() const {
  for (const std::string& l : lines) {
    // The first number after "elapsed " is the time since the call; -1 when the run printed no
    // such line, as a killed run does not.
    if (l.rfind("elapsed ", 0) == 0) return std::atoll(l.c_str() + 8);
  }
  return -1;
}

long long RunResult::ElapsedSinceAnchorUs() const {
  for (const std::string& l : lines) {
    if (l.rfind("elapsed ", 0) != 0) continue;
    // In "elapsed 1234 567" the space after 1234 is found and 567 is returned; a run that never
    // reached its anchor prints -1 there.
    const size_t space = l.find(' ', 8);
    return space == std::string::npos ? -1 : std::atoll(l.c_str() + space + 1);
  }
  return -1;
}

std::string Md5Hex(const std::string& data) {
  char hex[33];
  Md5BufferHex(data.data(), static_cast<int32_t>(data.size()), hex);
  return hex;
}

// Builds n bytes of lines that carry their own offset, so displaced bytes show. Example: Text(20,
// "ab") appends "ab 0\n", "ab 5\n", "ab 10\n" and "ab 16\n" (22 bytes) and cuts the result to 20.
std::string Text(size_t n, const std::string& word) {
  std::string s;
  while (s.size() < n) s += word + " " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// ---- E2ESite ------------------------------------------------------------------------------

E2ESite::E2ESite() : src(tmp.file("src")), srv(tmp.file("srv")), game(tmp.file("game")) {
  for (const char* d : {"src", "srv", "game", "nginx", "scratch"}) fs::create_directories(tmp.file(d));
}

bool E2ESite::StartServer(std::string* error) { return nginx.Start(srv, tmp.file("nginx"), error); }

void E2ESite::Put(const std::string& key, const std::string& content) {
  fs::path p = fs::path(src) / key;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  // published is what ReleaseDifferences later expects to be installed.
  published[key] = content;
}

void E2ESite::Remove(const std::string& key) {
  fs::remove(fs::path(src) / key);
  published.erase(key);
}

bool E2ESite::Publish(int64_t singleFileMin, std::string* error) {
  return tool::BuildRelease(src, srv, singleFileMin, error);
}

RunResult E2ESite::Run(const HostParam& host, const std::vector<std::string>& options) const {
  std::vector<std::string> argv;
  std::string dir = game;
  if (host.wine) {
    argv = {"wine", WindowsHost()};
    // A game directory such as /t/game becomes Z:\t\game, the Wine drive that maps the host root.
    dir = "Z:" + game;
    std::replace(dir.begin(), dir.end(), '/', '\\');
  } else {
    argv = {PW_E2E_HOST};
  }
  argv.push_back(dir);
  argv.push_back(baseUrl.empty() ? nginx.BaseUrl() : baseUrl);
  argv.push_back(std::to_string(host.mode));
  argv.insert(argv.end(), options.begin(), options.end());
  // The launcher runs in the scratch directory, and WINEDEBUG=-all keeps Wine's own messages out
  // of its output.
  ProcessResult p = RunProcess(argv, tmp.file("scratch"), {"WINEDEBUG=-all"});
  RunResult r;
  r.status = p.status;
  r.raw = p.out;
  r.err = p.err;
  std::string line;
  // Carriage returns are dropped, so Windows line ends match native ones; text after the last
  // newline, such as a line cut off by a kill, is not kept.
  for (char c : p.out) {
    if (c == '\r') continue;
    if (c == '\n') {
      r.lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return r;
}

std::string E2ESite::Installed(const std::string& key) const {
  FileManager fm;
  fm.SetKey(kPackageKey);
  // FileManager with the package key reads both loose files and files stored in packages.
  Stream* s = fm.OpenFile((game + "/" + key).c_str(), nullptr);
  if (!s) return "<missing>";
  std::string out(static_cast<size_t>(std::max(0, s->GetSize())), '\0');
  int32_t n = out.empty() ? 0 : s->Read(out.data(), static_cast<int32_t>(out.size()));
  fm.CloseFile(s);
  // The string is cut back to the bytes actually read; a negative read leaves it empty.
  out.resize(static_cast<size_t>(std::max(0, n)));
  return out;
}

std::vector<std::string> E2ESite::ReleaseDifferences() const {
  std::vector<std::string> diffs;
  for (const auto& [key, content] : published) {
    const std::string got = Installed(InstallTarget(key));
    // An empty file is stored in a package as no entry at all.
    if (content.empty() && got == "<missing>" && IsPackageTarget(key.c_str())) continue;
    if (Md5Hex(content) != Md5Hex(got)) {
      diffs.push_back(key + ": installed " + (got == "<missing>" ? got : "MD5 " + Md5Hex(got)) +
                      ", released MD5 " + Md5Hex(content));
    }
  }
  // The local manifest must equal the server's byte for byte, not only list the same files.
  if (TempDir::ReadFile(srv + "/NewVer.dat") != TempDir::ReadFile(game + "/Ver.dat")) {
    diffs.push_back("Ver.dat is not byte for byte the server manifest");
  }
  return diffs;
}

// ---- packages ------------------------------------------------------------------------------

void SetDeadSpace(const std::string& base, uint32_t datSize, uint32_t deadBytes) {
  // The .dat file is grown to datSize and the header in the .idx file is rewritten with deadBytes;
  // the assertion stops here if the file is already larger than datSize.
  const std::string dat = base + ".dat";
  ASSERT_LE(fs::file_size(dat), datSize);
  fs::resize_file(dat, datSize);
  std::fstream idx(base + ".idx", std::ios::in | std::ios::out | std::ios::binary);
  uint8_t raw[kPackageHeaderSize];
  idx.read(reinterpret_cast<char*>(raw), sizeof raw);
  PackageHeader header;
  header.DecodeFrom(raw);
  header.deadBytes = deadBytes;
  header.EncodeTo(raw);
  // Writes the whole header back at offset 0 after re-encoding it, leaving the rest of the index
  // untouched.
  idx.seekp(0);
  idx.write(reinterpret_cast<const char*>(raw), sizeof raw);
}

uint32_t DeadBytes(const std::string& base) {
  std::ifstream idx(base + ".idx", std::ios::binary);
  uint8_t raw[kPackageHeaderSize] = {};
  idx.read(reinterpret_cast<char*>(raw), sizeof raw);
  PackageHeader header;
  header.DecodeFrom(raw);
  return header.deadBytes;
}

// ---- invariants ------------------------------------------------------------------------------

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<fs::path> GameFiles(const std::string& gameDir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With an error code, iteration stops at the first error and returns the files found so far
  // instead of throwing.
  for (auto it = fs::recursive_directory_iterator(gameDir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  return files;
}

std::string DigestHex(const uint8_t* md5) {
  char hex[33];
  Md5ToHex(md5, hex);
  return hex;
}

}  // namespace

// The package that the tidy pass's marker names ("" without a marker): it is half
// swapped, and the next run's recovery finishes it before anything reads it.
std::string SwappingPackage(const std::string& gameDir) {
  std::string name = TempDir::ReadFile(gameDir + "/tmp.swap");
  if (name.empty()) return "";
  TrimSet(name.data(), " \t\r\n");
  // The length is cut back to the first NUL, where the trimmed text ends.
  name.resize(std::strlen(name.c_str()));
  return name;
}

std::vector<std::string> UnreadablePackages(const std::string& gameDir) {
  std::vector<std::string> bad;
  const std::string swapping = SwappingPackage(gameDir);
  for (const fs::path& p : GameFiles(gameDir)) {
    const std::string path = p.string();
    if (!EndsWith(path, ".idx")) continue;
    const std::string base = path.substr(0, path.size() - 4);
    // The tmp package and the half-swapped one are left out because a run may be killed while it
    // writes them.
    if (base == gameDir + "/tmp" || (!swapping.empty() && base == gameDir + "/" + swapping)) continue;
    // An index without its .nam and .dat files does not count as a package, so it is not opened.
    if (!fs::is_regular_file(base + ".nam") || !fs::is_regular_file(base + ".dat")) continue;
    PackageReader reader;
    Status s = reader.Open(base.c_str(), nullptr);
    // A package counts as opening only when its index loads too.
    if (s.ok()) s = reader.LoadIndex();
    if (!s.ok()) bad.push_back("package " + base + " does not open: " + s.ToString());
  }
  return bad;
}

std::vector<std::string> UnverifiedListings(const std::string& gameDir, const std::string& serverManifest) {
  std::vector<std::string> bad;
  FileVerMap local, server;
  // Without a readable Ver.dat nothing is listed, so nothing can be listed wrongly.
  if (!ReadVerMap((gameDir + "/Ver.dat").c_str(), &local)) return bad;  // nothing listed
  // What the journal beside it lists counts as listed: the next run takes it over.
  uint8_t base[16];
  // The journal is replayed against the MD5 of the current Ver.dat, the base it is matched to.
  if (Md5File((gameDir + "/Ver.dat").c_str(), base)) {
    ReplayVerJournal((gameDir + "/" + kLocalManifestJournal).c_str(), base, &local);
  }
  // If the server manifest cannot be read, server stays empty and every listing is skipped below.
  ReadVerMap(serverManifest.c_str(), &server);
  const std::string swapping = SwappingPackage(gameDir);
  FileManager fm;
  fm.SetKey(kPackageKey);
  for (const auto& [key, entry] : local) {
    // What the server does not list never decides anything (the scan also lists the
    // log and whatever else lies in the game directory).
    auto released = server.find(key);
    if (released == server.end()) continue;
    const std::string target = InstallTarget(key);
    // Skips a target that starts, in any letter case, with the swapping package's name and a
    // slash: with swapping "data", "DATA/a.bin" is skipped but "database/a.bin" is not.
    if (!swapping.empty() && target.size() > swapping.size() && (target[swapping.size()] == '/') &&
        StrICmp(target.substr(0, swapping.size()).c_str(), swapping.c_str()) == 0) {
      continue;  // in the package being swapped
    }
    std::string content = "<missing>";
    if (Stream* s = fm.OpenFile((gameDir + "/" + target).c_str(), nullptr)) {
      content.assign(static_cast<size_t>(std::max(0, s->GetSize())), '\0');
      const int32_t n = content.empty() ? 0 : s->Read(content.data(), static_cast<int32_t>(content.size()));
      content.resize(static_cast<size_t>(std::max(0, n)));
      fm.CloseFile(s);
    }
    const std::string listed = DigestHex(entry.md5);
    const std::string expected = DigestHex(released->second.md5);
    if (content == "<missing>") {
      // An empty file is stored in a package as no entry at all.
      if (listed == Md5Hex("") && IsPackageTarget(target.c_str())) continue;
      bad.push_back("Ver.dat lists " + key + ", which is not stored");
      continue;
    }
    const std::string got = Md5Hex(content);
    // A stored file counts as verified when it matches either what Ver.dat lists or what the
    // server releases.
    if (got != listed && got != expected) {
      bad.push_back("Ver.dat lists " + key + " with MD5 " + listed + ", stored is " + got);
    }
  }
  return bad;
}

std::vector<std::string> Leftovers(const std::string& gameDir) {
  std::vector<std::string> left;
  for (const char* name :
       {"Update.tmp", "TempVer.dat", "tmp.idx", "tmp.nam", "tmp.dat", "tmp.swap", kLocalManifestJournal}) {
    if (fs::exists(fs::path(gameDir) / name)) left.push_back(std::string("left behind: ") + name);
  }
  for (const fs::path& p : GameFiles(gameDir)) {
    // Atomic-write temporaries are looked for anywhere below the game directory, not only at its
    // top.
    if (EndsWith(p.string(), AtomicFile::kTempSuffix)) left.push_back("left behind: " + p.string());
  }
  return left;
}

}  // namespace pw::test
