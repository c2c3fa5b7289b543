// What the end-to-end tests share: a site (a game tree published as a release by the
// tool's release builder, served by nginx on loopback, and a game directory), the
// launcher run natively or under Wine (e2e_host), and the checks of an installation
// against its release and against the updater's invariants.  Native only: the Windows
// programs are run under Wine from here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace pw::test {

// Which launcher runs an update: the native one or the Windows one under Wine, and the
// download mode it asks for (0: system downloader, 1: socket mode).
struct HostParam {
  bool wine;
  int mode;
};
std::string HostParamName(const ::testing::TestParamInfo<HostParam>& info);

// The Windows launcher: the one of the configured Windows build, unless
// PW_E2E_WINDOWS_HOST names another.
std::string WindowsHost();

// What one run printed: one line per callback (see e2e_host_main.cc).
struct RunResult {
  std::vector<std::string> lines;
  std::string raw, err;
  int status = -1;

  bool Has(const std::string& line) const;
  int Count(const std::string& prefix) const;
  // The callback codes in order, download progress (202) left out, and the host's own
  // lines ("end", "elapsed ...") too; the trusted keys request (102) is left out once
  // checked: a run that got past 101 asks it exactly once, right after 101.
  std::vector<int> Codes() const;
  // UpdateGame came back (the launcher printed "end"); false for a killed run.
  bool Ended() const { return Has("end"); }
  // The "elapsed" figures of --timing: microseconds since the call, and since the anchor
  // (-1 when never reached); -1 when not printed.
  long long ElapsedUs() const;
  long long ElapsedSinceAnchorUs() const;
  std::string Dump() const { return raw + (err.empty() ? "" : "\nstderr: " + err); }
};

std::string Md5Hex(const std::string& data);
// A text of n bytes made of numbered lines of `word`.
std::string Text(size_t n, const std::string& word);

// A release and a game directory in one scratch directory: src/ (the game tree of the
// next release), srv/ (what nginx serves), game/ (the installation), nginx/ and
// scratch/.
class E2ESite {
 public:
  E2ESite();
  E2ESite(const E2ESite&) = delete;
  E2ESite& operator=(const E2ESite&) = delete;

  // Starts nginx on srv/; false with the reason in *error.
  bool StartServer(std::string* error);

  // A file of the game tree that the next release publishes, and one it no longer does.
  void Put(const std::string& key, const std::string& content);
  void Remove(const std::string& key);
  // Publishes the game tree; files of at least `singleFileMin` bytes are served as
  // single-file packages.  False with the reason in *error.
  bool Publish(int64_t singleFileMin, std::string* error);

  // Runs the launcher of `host` on the game directory with extra options; never asserts.
  RunResult Run(const HostParam& host, const std::vector<std::string>& options = {}) const;

  // The content of an installed file, read the way the updater reads it back: through
  // its packages with the built-in key, else as a plain file.  "<missing>" when absent.
  std::string Installed(const std::string& key) const;
  // How the installation differs from the published release: each published file must be
  // installed with its content (the executables as ".new"; an empty file may be absent
  // from a package) and "Ver.dat" must be "NewVer.dat" byte for byte.  Empty when equal.
  std::vector<std::string> ReleaseDifferences() const;

  std::string Log() const { return TempDir::ReadFile(game + "/UpdateLog.txt"); }

  TempDir tmp;
  std::string src, srv, game;
  std::map<std::string, std::string> published;
  NginxServer nginx;
  std::string baseUrl;  // where runs fetch from ("": nginx itself)
};

// Sets a package's dead space: the data file is padded to `datSize` bytes (padding after
// the last entry is never read) and the index header's deadBytes is set.
void SetDeadSpace(const std::string& base, uint32_t datSize, uint32_t deadBytes);
// The dead space the index header of a package states.
uint32_t DeadBytes(const std::string& base);

// The invariants a run keeps at every instant, whatever stopped it; each returns one
// text per violation, empty when all hold.
//
// Every package triple below `gameDir` opens (its index loads).  Not counted: the tidy
// pass's temporary triple "tmp", and the package that its marker "tmp.swap" names (half
// swapped): the next run's recovery discards or finishes them before anything reads.
std::vector<std::string> UnreadablePackages(const std::string& gameDir);
// "Ver.dat" lists no file that is not stored and verified: each listed file is installed
// with the digest it is listed with, or with the digest `serverManifest` gives it (a file
// replaced and verified whose record had not been written yet).  The entries of the
// journal beside "Ver.dat" ("Ver.journal", when it extends this "Ver.dat") count as
// listed.  Files of a package being swapped (see UnreadablePackages) are not counted.
std::vector<std::string> UnverifiedListings(const std::string& gameDir, const std::string& serverManifest);
// Files a finished run leaves no trace of: "Update.tmp", "TempVer.dat", the journal of
// "Ver.dat", the tidy pass's temporary triple and its marker, and temporary files of
// atomic writes ("*.pwtmp").
std::vector<std::string> Leftovers(const std::string& gameDir);

}  // namespace pw::test
