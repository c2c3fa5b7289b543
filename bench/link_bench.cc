// A fresh install of many small files over a real link, beside the download tools
// players know.
//
// The scene: a release of --files plain files (default 1,000) of --min-kib to --max-kib
// KiB each (default 1 to 20; text, compressible binary and random bytes), built with the
// release builder and served by nginx on loopback behind a ShapingProxy (tests/support)
// that adds --rtt-ms of round trip (default 40) and limits each connection to --mbit
// Mbit/s (default 50) in each direction.  Every client below goes through that proxy,
// over the same file list, in the same run:
//
//   ours     one whole update run (UpdateClient2::Run, what UpdateGame calls) into an
//            empty game directory, in socket mode and, with --modes=socket,url, in
//            URL-downloader mode; checked afterwards (no message, "Ver.dat" byte for
//            byte the server manifest).  The run's 10 ms pause after every file is part
//            of its time; "without pauses" takes out the files' count times the
//            measured length of one SleepMs(10).
//   curl     one curl process given every URL (-K), over one kept-alive connection
//   aria2c   aria2c -j N (default 8: eight files, eight connections at a time); left out
//            when aria2c is not installed
//
// The proxy counts the connections each client opened.  --runs=N repeats the whole set
// (default 1) and reports medians.  Scratch space under /dev/shm (--dir elsewhere),
// removed at the end unless --keep.
//
// Output: a readable account, then "result NAME VALUE" lines (milliseconds, or counts)
// for bench/compare.d/70-link.sh.  Exit status 1 when a step fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "patchwell/patchwell.h"
#include "platform/platform.h"
#include "tests/support/content.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/shaping_proxy.h"
#include "tools/patchwell/release.h"
#include "update/update_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Options {
  int files = 1000;
  int minKib = 1;
  int maxKib = 20;
  uint32_t rttMs = 40;
  double mbit = 50;
  int jobs = 8;
  int runs = 1;
  bool socketMode = true;
  bool urlMode = false;
  bool keep = false;
  std::string dir;
  unsigned seed = 1;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&a](const char* name, std::string* out) {
      const std::string prefix = std::string(name) + "=";
      if (a.compare(0, prefix.size(), prefix) != 0) return false;
      *out = a.substr(prefix.size());
      return true;
    };
    std::string v;
    if (value("--files", &v)) o->files = std::stoi(v);
    else if (value("--min-kib", &v)) o->minKib = std::stoi(v);
    else if (value("--max-kib", &v)) o->maxKib = std::stoi(v);
    else if (value("--rtt-ms", &v)) o->rttMs = static_cast<uint32_t>(std::stoul(v));
    else if (value("--mbit", &v)) o->mbit = std::stod(v);
    else if (value("--jobs", &v)) o->jobs = std::stoi(v);
    else if (value("--runs", &v)) o->runs = std::stoi(v);
    else if (value("--dir", &v)) o->dir = v;
    else if (value("--seed", &v)) o->seed = static_cast<unsigned>(std::stoul(v));
    else if (value("--modes", &v)) {
      o->socketMode = v.find("socket") != std::string::npos;
      o->urlMode = v.find("url") != std::string::npos;
    } else if (a == "--keep") o->keep = true;
    else {
      std::printf(
          "usage: link_bench [--files=N] [--min-kib=N] [--max-kib=N] [--rtt-ms=N] [--mbit=X]\n"
          "                  [--jobs=N] [--runs=N] [--modes=socket|url|socket,url] [--dir=PATH]\n"
          "                  [--seed=N] [--keep]\n");
      return false;
    }
  }
  return o->files > 0 && o->minKib > 0 && o->maxKib >= o->minKib && o->runs > 0 && o->jobs > 0 &&
         (o->socketMode || o->urlMode);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// ---- our run ---------------------------------------------------------------------------

struct RunStats {
  double ms = 0;
  int messages = 0;
  std::string firstMessage;
  bool upToDate = false;
  bool ok = false;
};

struct HostState {
  std::string gameDir, baseUrl;
  RunStats* stats = nullptr;
} g_host;

int HostCallbackFn(int code, char* a, char* b) {
  switch (code) {
    case PW_CODE_GET_SETTINGS:
      std::snprintf(a, 255, "%s", g_host.gameDir.c_str());
      std::snprintf(b, 255, "%s", g_host.baseUrl.c_str());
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

RunStats RunUpdate(const fs::path& game, const fs::path& srv, const std::string& baseUrl, int mode) {
  RunStats stats;
  std::error_code ec;
  fs::remove_all(game, ec);
  fs::create_directories(game);
  g_host.gameDir = game.string();
  g_host.baseUrl = baseUrl;
  g_host.stats = &stats;
  const Clock::time_point t0 = Clock::now();
  {
    pw::UpdateClient2 client;
    client.Run(HostCallbackFn, mode);
  }
  stats.ms = MsSince(t0);
  const bool current = Slurp(game / "Ver.dat") == Slurp(srv / "NewVer.dat");
  stats.ok = stats.upToDate && stats.messages == 0 && current;
  if (!current && stats.firstMessage.empty()) stats.firstMessage = "Ver.dat differs from NewVer.dat";
  return stats;
}

// The mean length of one SleepMs(10), as the run's pause between files takes it.
double MeasuredPause() {
  const int n = 100;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < n; ++i) pw::plat::SleepMs(10);
  return MsSince(t0) / n;
}

// ---- the other clients -----------------------------------------------------------------

// True when every file arrived in `out` (named by index) with its size.
bool AllArrived(const std::vector<std::string>& keys, const std::vector<size_t>& sizes, const fs::path& out,
                const char* tool, std::string* error) {
  std::error_code ec;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (fs::file_size(out / std::to_string(i), ec) != sizes[i]) {
      *error = std::string(tool) + " delivered a short " + keys[i];
      return false;
    }
  }
  return true;
}

bool CurlAll(const std::vector<std::string>& keys, const std::vector<size_t>& sizes, const std::string& baseUrl,
             const fs::path& scratch, double* ms, std::string* error) {
  const fs::path out = scratch / "curl-out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  const fs::path cfg = scratch / "curl.cfg";
  {
    std::ofstream c(cfg, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < keys.size(); ++i) {
      c << "url = \"" << baseUrl << keys[i] << "\"\n";
      c << "output = \"" << (out / std::to_string(i)).string() << "\"\n";
    }
  }
  const Clock::time_point t0 = Clock::now();
  const pw::test::ProcessResult r = pw::test::RunProcess({"curl", "-s", "-S", "-f", "-K", cfg.string()}, scratch.string());
  *ms = MsSince(t0);
  if (r.status != 0) {
    *error = "curl failed (" + std::to_string(r.status) + "): " + r.err;
    return false;
  }
  const bool ok = AllArrived(keys, sizes, out, "curl", error);
  fs::remove_all(out, ec);
  return ok;
}

bool Aria2All(const std::vector<std::string>& keys, const std::vector<size_t>& sizes, const std::string& baseUrl,
              const fs::path& scratch, int jobs, double* ms, std::string* error) {
  const fs::path out = scratch / "aria2-out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  const fs::path list = scratch / "aria2.txt";
  {
    std::ofstream l(list, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < keys.size(); ++i) l << baseUrl << keys[i] << "\n  out=" << i << "\n";
  }
  const Clock::time_point t0 = Clock::now();
  const pw::test::ProcessResult r = pw::test::RunProcess(
      {"aria2c", "-i", list.string(), "-d", out.string(), "-j", std::to_string(jobs), "-x", "1",
       "--quiet=true", "--allow-overwrite=true", "--auto-file-renaming=false", "--file-allocation=none",
       "--console-log-level=error", "--download-result=hide", "--summary-interval=0"},
      scratch.string());
  *ms = MsSince(t0);
  if (r.status != 0) {
    *error = "aria2c failed (" + std::to_string(r.status) + "): " + r.err + r.out;
    return false;
  }
  const bool ok = AllArrived(keys, sizes, out, "aria2c", error);
  fs::remove_all(out, ec);
  return ok;
}

bool HaveTool(const char* name) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = path.find(':', at);
    const std::string dir = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Measured {
  const char* name;
  std::vector<double> ms;
  std::vector<double> connections;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 1;
  std::string root = o.dir;
  if (root.empty()) root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
  std::string tmpl = root + "/pw-link-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "link_bench: cannot make a scratch directory under %s\n", root.c_str());
    return 1;
  }
  const fs::path scratch = tmpl;
  ::chmod(scratch.c_str(), 0755);  // nginx's worker reads the tree
  const fs::path src = scratch / "src", srv = scratch / "srv", game = scratch / "game", nginxDir = scratch / "nginx";
  fs::create_directories(nginxDir);
  int status = 0;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "link_bench: %s\n", what.c_str());
    status = 1;
  };

  // ---- the release ----
  std::mt19937 rng(o.seed);
  std::uniform_int_distribution<int> size(o.minKib * 1024, o.maxKib * 1024);
  std::vector<std::string> keys;
  std::vector<size_t> sizes;
  uint64_t totalBytes = 0;
  for (int i = 0; i < o.files; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "data/d%02d/f%05d.bin", i % 32, i);
    const size_t n = static_cast<size_t>(size(rng));
    const auto kind = static_cast<pw::test::ContentKind>(i % 3);
    if (!WriteFile(src / key, pw::test::Content(kind, n, static_cast<uint32_t>(i + 1)))) {
      fail(std::string("cannot write ") + key);
      break;
    }
    keys.push_back(key);
  }
  std::string error;
  if (status == 0 && !pw::tool::BuildRelease(src.string(), srv.string(), -1, &error)) fail("release: " + error);
  for (const std::string& k : keys) {
    sizes.push_back(Slurp(srv / k).size());
    totalBytes += sizes.back();
  }

  pw::test::NginxServer nginx;
  if (status == 0 && !nginx.Start(srv.string(), nginxDir.string(), &error)) fail("nginx: " + error);
  pw::test::ShapingProxy proxy(nginx.port(), o.rttMs, static_cast<uint64_t>(o.mbit * 1e6));
  if (status == 0 && !proxy.ok()) fail("the proxy did not start");

  std::vector<Measured> results;
  if (o.socketMode) results.push_back({"socket", {}, {}});
  if (o.urlMode) results.push_back({"url", {}, {}});
  const bool aria2 = HaveTool("aria2c");
  Measured curl{"curl", {}, {}}, aria{"aria2", {}, {}};
  if (status == 0) {
    std::printf("%d files, %.1f MB, round trip %u ms, %.0f Mbit/s per connection\n", o.files, totalBytes / 1e6,
                o.rttMs, o.mbit);
    if (!aria2) std::printf("aria2c is not installed: left out\n");
  }
  for (int run = 0; run < o.runs && status == 0; ++run) {
    for (Measured& m : results) {
      const int before = proxy.ConnectionCount();
      const RunStats s = RunUpdate(game, srv, proxy.BaseUrl(), m.name == std::string("url") ? 0 : 1);
      if (!s.ok) {
        fail(std::string("the ") + m.name + "-mode run failed: " + s.firstMessage);
        break;
      }
      m.ms.push_back(s.ms);
      m.connections.push_back(proxy.ConnectionCount() - before);
      std::printf("run %d, ours, %s mode: %.1f ms, %d connections\n", run + 1, m.name, s.ms,
                  proxy.ConnectionCount() - before);
    }
    if (status) break;
    double ms = 0;
    int before = proxy.ConnectionCount();
    if (!CurlAll(keys, sizes, proxy.BaseUrl(), scratch, &ms, &error)) {
      fail(error);
      break;
    }
    curl.ms.push_back(ms);
    curl.connections.push_back(proxy.ConnectionCount() - before);
    std::printf("run %d, curl, one kept-alive connection: %.1f ms, %d connections\n", run + 1, ms,
                proxy.ConnectionCount() - before);
    if (aria2) {
      before = proxy.ConnectionCount();
      if (!Aria2All(keys, sizes, proxy.BaseUrl(), scratch, o.jobs, &ms, &error)) {
        fail(error);
        break;
      }
      aria.ms.push_back(ms);
      aria.connections.push_back(proxy.ConnectionCount() - before);
      std::printf("run %d, aria2c -j %d: %.1f ms, %d connections\n", run + 1, o.jobs, ms,
                  proxy.ConnectionCount() - before);
    }
  }
  proxy.Stop();
  nginx.Stop();

  if (status == 0) {
    const double pause = MeasuredPause();
    std::printf("one SleepMs(10) takes %.3f ms; the run pauses once per file\n", pause);
    std::printf("result files %d\n", o.files);
    std::printf("result bytes %llu\n", static_cast<unsigned long long>(totalBytes));
    std::printf("result rtt_ms %u\n", o.rttMs);
    std::printf("result mbit %.0f\n", o.mbit);
    std::printf("result jobs %d\n", o.jobs);
    for (const Measured& m : results) {
      std::printf("result ours_%s %.1f\n", m.name, Median(m.ms));
      std::printf("result pauses_%s %.1f\n", m.name, pause * o.files);
      std::printf("result conns_%s %.0f\n", m.name, Median(m.connections));
    }
    std::printf("result curl %.1f\n", Median(curl.ms));
    std::printf("result conns_curl %.0f\n", Median(curl.connections));
    if (aria2) {
      std::printf("result aria2 %.1f\n", Median(aria.ms));
      std::printf("result conns_aria2 %.0f\n", Median(aria.connections));
    }
  }
  std::error_code ec;
  if (!o.keep) fs::remove_all(scratch, ec);
  return status;
}
