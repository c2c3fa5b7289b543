// The host side of an update run, as `patchwell update` plays it: answers the settings
// request (code 101) and the trusted keys request (code 102), draws what the run
// reports (progress bars on a terminal, plain lines elsewhere, or one JSON object per
// callback), answers the next callback with nonzero once the user pressed Ctrl-C, and
// tells the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patchwell/patchwell.h"
#include "tools/patchwell/cli.h"
#include "tools/patchwell/console.h"

namespace pw::tool {

struct UpdateHostOptions {
  std::string gameDir;   // written into the 101 buffer as it stands (at most 254 bytes)
  std::string baseUrl;   // likewise
  int mode = 0;          // the download mode handed to UpdateGame (shown in JSON only)
  bool json = false;     // one JSON object per callback on standard output
  // PEM text of the public keys the run trusts (code 102), empty for an unsigned run;
  // shorter than PW_TRUSTED_KEYS_SIZE bytes.
  std::string trustedKeys;
  size_t trustedKeyCount = 0;
  // kQuiet: the library's messages and a failure only; kVerbose: every file on a line of
  // its own, also on a terminal.
  Verbosity verbosity = Verbosity::kNormal;
};

class UpdateHost {
 public:
  // Longest game directory or base URL text: the library's buffers hold 255 bytes with
  // the terminating NUL.
  static constexpr size_t kMaxSettingLength = 254;

  // `console` is not owned.  `clock` returns seconds from any fixed start (tests pass a
  // fake one); the default is a steady clock.
  UpdateHost(UpdateHostOptions options, Console* console, std::function<double()> clock = {});

  // Handles one callback of the run and returns the answer.  `a` and `b` are
  // interpreted by code as the callback protocol defines them; null pointers where a
  // record is expected are tolerated.  Never throws.
  int OnCallback(int code, char* a, char* b);

  // Ends the display after UpdateGame returned: clears the bar and prints the outcome.
  void Finish();

  // Withdraws a reported success that the installation contradicts (the caller says why);
  // Finish then prints no outcome line and the exit status becomes 1.
  void Contradict() {
    upToDate_ = false;
    contradicted_ = true;
  }

  // 0 when the run reported success (code 207), 130 when it did not after Ctrl-C, 1
  // otherwise.
  int ExitStatus() const { return upToDate_ ? kExitOk : interrupted_ ? kExitInterrupted : kExitFailure; }
  bool upToDate() const { return upToDate_; }
  bool interrupted() const { return interrupted_; }
  int errorCount() const { return errors_; }

  // Routes the C callback of the library to one host object (one run at a time).
  static void SetActive(UpdateHost* host);
  static int PATCHWELL_CDECL Trampoline(int code, char* a, char* b);

 private:
  int Handle(int code, char* a, char* b);
  void Json(int code, char* a, char* b, int answer);
  void DrawDownload(bool force);
  void DrawScan();
  double Now() const;

  UpdateHostOptions options_;
  Console* console_;
  std::function<double()> clock_;

  bool upToDate_ = false;
  bool interrupted_ = false;
  bool interruptNoticed_ = false;
  bool contradicted_ = false;
  int errors_ = 0;

  // Download progress.
  bool haveTotal_ = false;       // code 201 arrived: the overall size is known
  uint64_t total_ = 0;           // bytes of the download list (or one byte more)
  double totalAt_ = 0;           // when 201 arrived
  uint64_t done_ = 0;            // overall bytes done, from the last 202
  std::string file_;             // short name of the file being fetched
  int64_t fileSize_ = 0;
  int64_t fileRecv_ = -1;
  int64_t speed_ = 0;
  int files_ = 0;                // files started after 201
  double lastDraw_ = -1;

  // Scan progress.
  uint32_t scanned_ = 0;
  uint32_t scanTotal_ = 0;
  int tidied_ = 0;
};

// After a run that reported success, the keys of the game directory's server manifest
// ("NewVer.dat") that its local manifest ("Ver.dat") does not hold with the same digest:
// files the run did not install although it ended with code 207.  Checked only when
// "NewVer.dat" is the manifest that "Update.txt" names (otherwise it may be an older
// one); empty otherwise.
std::vector<std::string> ServerFilesNotInstalled(const std::string& gameDir);

}  // namespace pw::tool
