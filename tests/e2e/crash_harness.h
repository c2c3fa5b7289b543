// Crash rounds: the updater killed at random instants, then run again.
//
// A scenario sets up a site (e2e_support.h): the release the server publishes and the
// game directory a round starts from.  Two uninterrupted runs from that start measure
// how long a run takes (the shorter counts; each must itself end current).  Each round then starts from the
// same state and runs the launcher one to `maxKills` times, each run ended abruptly at an
// instant drawn evenly between its anchor and the end the measured run reached: SIGKILL
// natively, TerminateProcess under Wine (the launcher kills itself from a thread of its
// own, e2e_host --kill-after-us).  After every kill the invariants that hold at any
// instant are checked: every package opens, "Ver.dat" lists no file that is not stored
// and verified.  A last run without a kill must then converge: it ends with 207, every
// released file is installed byte for byte, "Ver.dat" equals "NewVer.dat", every package
// opens and no temporary file is left.
//
// The suite runs a few rounds (crash_e2e_test); scripts/crash-soak.sh runs hundreds.
// Other designs of the commit path run the same rounds against the same scenarios.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace pw::test {

// Where the first kill of a round falls: between the first callback with `anchorCode`
// (0: the call of UpdateGame) and the end of the run.  Later kills of a round interrupt
// the recovery runs and fall anywhere in them.
struct KillPoint {
  int anchorCode = 0;
};

struct CrashScenario {
  std::string name;
  // Sets the site up once: publishes the release and leaves in site.game the state every
  // round starts from.  False with the reason in *error.
  std::function<bool(E2ESite& site, std::string* error)> prepare;
  KillPoint firstKill;
};

struct CrashRounds {
  int rounds = 2;
  int maxKills = 2;      // each round kills 1 to maxKills runs
  uint64_t seed = 1;     // the instants and kill counts of every round follow from it
  std::string keepDir;   // when set, the game directory of a failed round is copied here
};

// The rounds as the environment asks for them: PW_CRASH_ROUNDS (else `defaultRounds`),
// PW_CRASH_KILLS (else 2), PW_CRASH_SEED (else one taken from the clock; the report
// names it so that a failure can be run again), PW_CRASH_KEEP.
CrashRounds CrashRoundsFromEnvironment(int defaultRounds);

struct CrashReport {
  std::string scenario;
  std::string host;
  uint64_t seed = 0;
  int rounds = 0;
  int runs = 0;       // runs started, the final ones included
  int kills = 0;      // runs that were killed
  int finished = 0;   // runs that ended before their kill fell (a recovery shorter than drawn)
  int converged = 0;  // rounds whose final run converged
  // Where the kills fell: the last callback code a killed run had printed (0: none yet),
  // and how many kills fell after it.
  std::map<int, int> killsAfter;
  double seconds = 0;
  std::vector<std::string> failures;  // one text per failed check, with its round

  // One line: "crash <scenario> <host>: R rounds, K kills (F runs finished first),
  // C converged, N failures, S s, seed X; kills after code: 0 x2, 202 x9, ...".
  std::string Summary() const;
};

// Runs the rounds of one scenario with one launcher.
CrashReport RunCrashRounds(const HostParam& host, const CrashScenario& scenario, const CrashRounds& rounds);

// The scenarios of the suite: a fresh install (with a directory scan), an incremental
// update into packages, the creation of new packages, and a tidy pass that compacts a
// package (kills from its 205 on).
std::vector<CrashScenario> StandardCrashScenarios();

}  // namespace pw::test
