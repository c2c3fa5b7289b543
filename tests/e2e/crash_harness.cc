#include "tests/e2e/crash_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>

#include "patchwell/patchwell.h"
#include "tests/support/content.h"
#include "tests/support/installation.h"

namespace pw::test {

namespace fs = std::filesystem;

namespace {

// The exit status of a launcher that killed itself: 128 + SIGKILL natively, the code it
// gives TerminateProcess under Wine (e2e_host_win32.cc).
constexpr int kKilledStatus = 137;

long long EnvNumber(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// Makes `to` a copy of `from`, whatever `to` held before.
bool CopyTree(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) *error = "cannot copy " + from + " to " + to + ": " + ec.message();
  return !ec;
}

// The first lines of a run's output, for a failure text.
std::string Head(const RunResult& r, size_t maxLines = 40) {
  std::string out;
  for (size_t i = 0; i < r.lines.size() && i < maxLines; ++i) out += "    " + r.lines[i] + "\n";
  if (r.lines.size() > maxLines) out += "    ... " + std::to_string(r.lines.size() - maxLines) + " more lines\n";
  if (!r.err.empty()) out += "    stderr: " + r.err.substr(0, 2000) + "\n";
  return out;
}

}  // namespace

CrashRounds CrashRoundsFromEnvironment(int defaultRounds) {
  CrashRounds r;
  r.rounds = static_cast<int>(EnvNumber("PW_CRASH_ROUNDS", defaultRounds));
  r.maxKills = static_cast<int>(EnvNumber("PW_CRASH_KILLS", 2));
  const auto clockSeed = static_cast<long long>(
      std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffffffffLL);
  r.seed = static_cast<uint64_t>(EnvNumber("PW_CRASH_SEED", clockSeed));
  if (const char* keep = std::getenv("PW_CRASH_KEEP")) r.keepDir = keep;
  return r;
}

std::string CrashReport::Summary() const {
  char text[512];
  std::snprintf(text, sizeof text,
                "crash %s %s: %d rounds, %d kills (%d runs finished first), %d converged, %zu failures, "
                "%.1f s, seed %llu; kills after code:",
                scenario.c_str(), host.c_str(), rounds, kills, finished, converged, failures.size(), seconds,
                static_cast<unsigned long long>(seed));
  std::string out = text;
  for (const auto& [code, count] : killsAfter) {
    out += " " + std::to_string(code) + " x" + std::to_string(count);
  }
  return out;
}

CrashReport RunCrashRounds(const HostParam& host, const CrashScenario& scenario, const CrashRounds& options) {
  const auto began = std::chrono::steady_clock::now();
  CrashReport report;
  report.scenario = scenario.name;
  report.host = std::string(host.wine ? "Wine" : "Native") + (host.mode ? "Socket" : "Url");
  report.seed = options.seed;
  auto finish = [&] {
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return report;
  };

  E2ESite site;
  std::string error;
  if (!site.StartServer(&error) || !scenario.prepare(site, &error)) {
    report.failures.push_back("setting up " + scenario.name + ": " + error);
    return finish();
  }
  const std::string start = site.tmp.file("start");
  if (!CopyTree(site.game, start, &error)) {
    report.failures.push_back(error);
    return finish();
  }

  // Whole runs measure where the kills may fall, and show that the scenario converges
  // at all.  The shorter of two counts: a first run may be slowed by cold caches, and a
  // kill drawn past the end of a run is wasted.
  const std::string anchor = std::to_string(scenario.firstKill.anchorCode);
  long long wholeUs = -1, fromAnchorUs = -1;
  for (int probe = 0; probe < 2; ++probe) {
    if (probe > 0 && !CopyTree(start, site.game, &error)) {
      report.failures.push_back(error);
      return finish();
    }
    RunResult measured = site.Run(host, {"--timing", "--anchor", anchor});
    ++report.runs;
    const long long whole = measured.ElapsedUs(), fromAnchor = measured.ElapsedSinceAnchorUs();
    if (!measured.Ended() || measured.Codes().empty() || measured.Codes().back() != 207 || fromAnchor < 0 ||
        !site.ReleaseDifferences().empty()) {
      report.failures.push_back("an uninterrupted run of " + scenario.name + " does not converge:\n" +
                                Head(measured));
      return finish();
    }
    if (wholeUs < 0 || whole < wholeUs) wholeUs = whole;
    if (fromAnchorUs < 0 || fromAnchor < fromAnchorUs) fromAnchorUs = fromAnchor;
  }

  std::mt19937_64 random(options.seed);
  for (int round = 1; round <= options.rounds; ++round) {
    ++report.rounds;
    std::string story = "round " + std::to_string(round) + " (seed " + std::to_string(options.seed) + "):";
    std::vector<std::string> failed;
    if (!CopyTree(start, site.game, &error)) {
      report.failures.push_back(story + " " + error);
      break;
    }
    const int kills = 1 + static_cast<int>(random() % static_cast<uint64_t>(std::max(1, options.maxKills)));
    for (int k = 0; k < kills && failed.empty(); ++k) {
      // The first kill falls after the scenario's anchor, later ones anywhere in a
      // recovery run.
      const bool first = k == 0;
      const long long span = first ? fromAnchorUs : wholeUs;
      const long long delay = static_cast<long long>(random() % static_cast<uint64_t>(span + 1));
      const std::string from = first ? anchor : "0";
      story += " kill " + std::to_string(delay) + " us after " + (from == "0" ? "the start" : "code " + from) + ";";
      RunResult r = site.Run(host, {"--anchor", from, "--kill-after-us", std::to_string(delay)});
      ++report.runs;
      if (r.Ended()) {
        ++report.finished;
        story += " (it finished first)";
        continue;
      }
      if (r.status != kKilledStatus) {
        failed.push_back("the launcher ended with status " + std::to_string(r.status) + " instead of its kill:\n" +
                         Head(r));
        break;
      }
      ++report.kills;
      int lastCode = 0;
      for (const std::string& l : r.lines) {
        if (!l.empty() && l[0] >= '0' && l[0] <= '9') lastCode = std::atoi(l.c_str());
      }
      ++report.killsAfter[lastCode];
      std::vector<std::string> broken = UnreadablePackages(site.game);
      for (const std::string& v : UnverifiedListings(site.game, site.srv + "/NewVer.dat")) broken.push_back(v);
      if (!broken.empty()) {
        std::string left;
        for (const auto& e : fs::directory_iterator(site.game)) left += " " + e.path().filename().string();
        failed.push_back("after the kill, the game directory holds" + left);
        for (const std::string& v : broken) failed.push_back("after the kill: " + v);
      }
    }

    // The final run runs whatever the kills left: a round that broke an invariant shows
    // whether the next run puts it right as well.
    {
      RunResult last = site.Run(host);
      ++report.runs;
      const std::vector<int> codes = last.Codes();
      if (!last.Ended() || codes.empty() || codes.back() != 207) {
        failed.push_back("the run after the kills does not end with 207:\n" + Head(last));
      }
      for (const std::string& d : site.ReleaseDifferences()) failed.push_back(d);
      for (const std::string& v : UnreadablePackages(site.game)) failed.push_back(v);
      for (const std::string& v : Leftovers(site.game)) failed.push_back(v);
      if (failed.empty()) ++report.converged;
    }
    if (!failed.empty()) {
      std::string text = story;
      for (const std::string& f : failed) text += "\n  " + f;
      if (!options.keepDir.empty()) {
        const std::string kept = options.keepDir + "/" + scenario.name + "-" + report.host + "-seed" +
                                 std::to_string(options.seed) + "-round" + std::to_string(round);
        std::string copyError;
        text += CopyTree(site.game, kept, &copyError) ? "\n  game directory kept in " + kept : "\n  " + copyError;
      }
      report.failures.push_back(text);
    }
  }
  return finish();
}

// ---- the scenarios ---------------------------------------------------------------------

namespace {

// Publishes the site's tree, single-file packages from 60000 bytes on.
bool PublishAll(E2ESite& site, std::string* error) { return site.Publish(60000, error); }

// Installs `files` directly as a finished update would have left them.
bool Install(E2ESite& site, const std::map<std::string, std::string>& files, std::string* error) {
  return BuildInstallation(site.game, files, error);
}

}  // namespace

std::vector<CrashScenario> StandardCrashScenarios() {
  std::vector<CrashScenario> scenarios;

  // A fresh install: an empty game directory but for two files, so that the run scans
  // first; plain files, files in three packages it creates, single-file downloads, the
  // executables and the configuration fetched last.
  scenarios.push_back({"fresh-install",
                       [](E2ESite& site, std::string* error) {
                         site.Put("readme.txt", Text(3000, "readme"));
                         site.Put("data/level1.map", RandomBytes(70000, 1));
                         site.Put("data/level2.map", Text(40000, "level two"));
                         for (int i = 0; i < 8; ++i) {
                           site.Put("bld/ui/tex" + std::to_string(i) + ".tga",
                                    i % 2 ? RandomBytes(20000 + 7000 * i, 10 + i) : Text(30000 + 9000 * i, "ui"));
                         }
                         site.Put("bld/fx/spark.tga", RandomBytes(65537, 30));
                         for (int i = 0; i < 4; ++i) {
                           site.Put("RESOURCE/map/town" + std::to_string(i) + ".dat", Text(25000, "town"));
                         }
                         site.Put("cj/a/b/deep.bin", RandomBytes(12000, 31));
                         site.Put("cfg/client/VOZ_cfg.txt", "server=1\n");
                         site.Put("DuRedida.exe", RandomBytes(40000, 32));
                         site.Put("Zy.exe", RandomBytes(9000, 33));
                         site.tmp.Write("game/readme.txt", Text(3000, "readme"));
                         site.tmp.Write("game/data/level1.map", "old level");
                         return PublishAll(site, error);
                       },
                       KillPoint{0}});

  // An update into existing packages: many of their files change, a few are added, a
  // plain file changes too; the dead space it leaves stays below the tidy pass's
  // threshold, so the kills fall into downloads and installs.  Kills fall once the
  // download list is known (201).
  scenarios.push_back({"update-into-packages",
                       [](E2ESite& site, std::string* error) {
                         std::map<std::string, std::string> before;
                         for (int i = 0; i < 10; ++i) {
                           const std::string n = std::to_string(i);
                           before["bld/ui/tex" + n + ".tga"] = Text(20000 + 3000 * i, "old ui " + n);
                           before["RESOURCE/map/m" + n + ".dat"] = RandomBytes(15000, 40 + i);
                         }
                         before["notes.txt"] = Text(2000, "old notes");
                         // Content that stays, so that the replaced entries stay below 40
                         // percent of each data file.
                         before["bld/static.bin"] = RandomBytes(500000, 50);
                         before["RESOURCE/static.bin"] = RandomBytes(200000, 51);
                         if (!Install(site, before, error)) return false;
                         for (const auto& [key, content] : before) site.Put(key, content);
                         for (int i = 0; i < 10; ++i) {
                           const std::string n = std::to_string(i);
                           if (i % 3 != 2) site.Put("bld/ui/tex" + n + ".tga", Text(21000 + 3000 * i, "new ui " + n));
                           if (i % 2 == 0) site.Put("RESOURCE/map/m" + n + ".dat", RandomBytes(16000, 60 + i));
                         }
                         site.Put("bld/ui/added/extra.tga", RandomBytes(30000, 70));
                         site.Put("RESOURCE/new.dat", Text(5000, "new"));
                         site.Put("notes.txt", Text(2500, "new notes"));
                         return PublishAll(site, error);
                       },
                       KillPoint{PW_CODE_TOTAL_SIZE}});

  // New packages: the installation has only "bld"; the release brings files for four
  // package directories that do not exist yet, nested several levels deep.
  scenarios.push_back({"package-creation",
                       [](E2ESite& site, std::string* error) {
                         std::map<std::string, std::string> before;
                         before["bld/a.tga"] = Text(10000, "a");
                         before["readme.txt"] = Text(1000, "readme");
                         if (!Install(site, before, error)) return false;
                         for (const auto& [key, content] : before) site.Put(key, content);
                         int seed = 80;
                         for (const char* pkg : {"cj", "mb", "sy", "pm"}) {
                           for (int i = 0; i < 4; ++i) {
                             const std::string dir = i % 2 ? "/x/y/" : "/";
                             site.Put(pkg + dir + "f" + std::to_string(i) + ".bin", RandomBytes(9000 + 4000 * i, seed++));
                           }
                         }
                         site.Put("plain/new/file.txt", Text(4000, "plain"));
                         return PublishAll(site, error);
                       },
                       KillPoint{PW_CODE_TOTAL_SIZE}});

  // A tidy pass: the update replaces most of a package's content, so the pass compacts
  // it and swaps the copy in.  The first kill falls after 205, inside the compaction and
  // the swap.
  scenarios.push_back({"tidy-pass",
                       [](E2ESite& site, std::string* error) {
                         std::map<std::string, std::string> before;
                         for (int i = 0; i < 8; ++i) {
                           before["bld/big" + std::to_string(i) + ".bin"] = RandomBytes(120000, 90 + i);
                         }
                         before["bld/keep.txt"] = Text(8000, "keep");
                         if (!Install(site, before, error)) return false;
                         for (const auto& [key, content] : before) site.Put(key, content);
                         for (int i = 0; i < 6; ++i) {
                           site.Put("bld/big" + std::to_string(i) + ".bin", RandomBytes(120000, 100 + i));
                         }
                         return PublishAll(site, error);
                       },
                       KillPoint{PW_CODE_TIDY_PACKAGE}});
  return scenarios;
}

}  // namespace pw::test
