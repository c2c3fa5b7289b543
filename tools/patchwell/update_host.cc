/*
 * Answers the update library's callbacks for the command-line tool. It hands over the settings and
 * trusted keys, follows download, compaction and scan progress, and turns each event into console
 * lines, a redrawn status line, or one JSON object per callback. The library calls the static
 * Trampoline, which forwards to the host last given to SetActive. OnCallback runs Handle to update
 * the running state and choose the answer, then, in JSON mode, runs Json to report both. Finish
 * reads that state to print the closing line. ServerFilesNotInstalled works on its own, comparing
 * the announced server manifest with the local Ver.dat.
 */
#include "tools/patchwell/update_host.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "manifest/ver_file.h"
#include "platform/platform.h"
#include "support/md5.h"

#include "tools/patchwell/system.h"
#include "tools/patchwell/text.h"

namespace pw::tool {

namespace {

// Trampoline's arguments carry no pointer to a host, so this global picks which host receives
// callbacks; only one can be active at a time.
UpdateHost* g_activeHost = nullptr;

// Integers that travel in the pointer-sized arguments.
long long AsInteger(const char* p) { return pw_integer_arg(p); }

std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

const char* EventName(int code) {
  switch (code) {
    case PW_CODE_GET_SETTINGS: return "settings";
    case PW_CODE_GET_TRUSTED_KEYS: return "trusted_keys";
    case PW_CODE_TOTAL_SIZE: return "total";
    case PW_CODE_DOWNLOAD_PROGRESS: return "download";
    case PW_CODE_FILES_DONE: return "files_done";
    case PW_CODE_TIDY_BEGIN: return "tidy_begin";
    case PW_CODE_TIDY_PACKAGE: return "tidy_package";
    case PW_CODE_TIDY_END: return "tidy_end";
    case PW_CODE_UP_TO_DATE: return "up_to_date";
    case PW_CODE_MESSAGE: return "message";
    case PW_CODE_DOWNLOAD_FAILED: return "download_failed";
    case PW_CODE_SCAN_BEGIN: return "scan_begin";
    case PW_CODE_SCAN_PROGRESS: return "scan";
    case PW_CODE_SCAN_END: return "scan_end";
    default: return "unknown";
  }
}

// A failed compaction leaves the update itself complete: it is worth a warning, not an
// error.  Everything else the library reports means a file did not arrive or could not
// be stored.
bool IsWarning(long long detail) { return detail == PW_DETAIL_TIDY_FAILED; }

// The total of code 201 for a reader.  It arrives halved and rounded up, so its last
// byte is not known: below 1 KiB, where that byte would show, it is "under 1 KiB".
std::string ApproximateTotal(uint64_t total) { return total >= 1024 ? FormatBytes(total) : "under 1 KiB"; }

}  // namespace

UpdateHost::UpdateHost(UpdateHostOptions options, Console* console, std::function<double()> clock)
    : options_(std::move(options)), console_(console), clock_(std::move(clock)) {
  // The default clock counts seconds on the steady clock, so a change of the wall clock cannot
  // make the elapsed time, rate or ETA jump. Tests can pass their own clock.
  if (!clock_) {
    clock_ = [] {
      using namespace std::chrono;
      return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
  }
}

double UpdateHost::Now() const { return clock_(); }

void UpdateHost::SetActive(UpdateHost* host) { g_activeHost = host; }

int PATCHWELL_CDECL UpdateHost::Trampoline(int code, char* a, char* b) {
  // With no active host, every callback answers 1, the same answer Handle gives to stop the
  // library.
  return g_activeHost ? g_activeHost->OnCallback(code, a, b) : 1;
}

int UpdateHost::OnCallback(int code, char* a, char* b) {
  try {
    int answer = Handle(code, a, b);
    if (options_.json) Json(code, a, b, answer);
    return answer;
  } catch (...) {
    // Nothing may unwind into the library; a host that cannot go on asks it to stop.
    return 1;
  }
}

int UpdateHost::Handle(int code, char* a, char* b) {
  int answer = 0;
  // The interrupt does not end the process. From the flag on, every callback answers 1 so the
  // library stops on its own, and the notice is printed once.
  if (InterruptRequested()) {
    interrupted_ = true;
    answer = 1;
    if (!interruptNoticed_ && !options_.json) {
      interruptNoticed_ = true;
      console_->Err("Interrupted: stopping the update (press Ctrl-C again to quit at once).");
    }
  }
  const bool pretty = !options_.json;
  // What -q leaves out: everything but the library's messages and a failure.
  const bool chatty = pretty && options_.verbosity != Verbosity::kQuiet;
  switch (code) {
    case PW_CODE_GET_SETTINGS: {
      if (a && b) {
        // Precondition: each buffer holds kMaxSettingLength + 1 bytes. Zeroing first, then copying
        // at most kMaxSettingLength bytes, leaves at least one zero byte, so both strings end in
        // NUL; longer values are cut.
        std::memset(a, 0, kMaxSettingLength + 1);
        std::memset(b, 0, kMaxSettingLength + 1);
        std::memcpy(a, options_.gameDir.data(), std::min(options_.gameDir.size(), kMaxSettingLength));
        std::memcpy(b, options_.baseUrl.data(), std::min(options_.baseUrl.size(), kMaxSettingLength));
      }
      if (chatty) console_->Out("Updating " + options_.gameDir + " from " + options_.baseUrl);
      break;
    }
    case PW_CODE_GET_TRUSTED_KEYS: {
      const std::string& keys = options_.trustedKeys;
      // A buffer too small for the keys gets a text the library refuses: left empty, the
      // run would install unsigned releases.
      if (!keys.empty()) pw_put_trusted_keys(a, b, keys.c_str());
      if (chatty && !keys.empty()) {
        console_->Out("Installing only releases signed by " +
                      (options_.trustedKeyCount == 1 ? std::string("the trusted key")
                                                     : "one of " + std::to_string(options_.trustedKeyCount) +
                                                           " trusted keys"));
      }
      break;
    }
    case PW_CODE_TOTAL_SIZE: {
      // done_ restarts at zero here, so progress before the total is known is not carried into the
      // percentages.
      haveTotal_ = true;
      total_ = pw_total_bytes(a);
      totalAt_ = Now();
      done_ = 0;
      // A total of 0 does not mean that nothing follows: empty files count no bytes.
      // Whether files came is said at 203.
      if (chatty && total_ > 0) {
        console_->ClearStatus();
        console_->Out("Downloading " + ApproximateTotal(total_) + " of new and changed files");
      }
      break;
    }
    case PW_CODE_DOWNLOAD_PROGRESS: {
      const PwDownloadProgress p = pw_download_progress(b);
      std::string name = Text(a);
      int64_t size = p.fileSize, recv = p.received;
      // A file counts as new when its name changes, or when the same name reports fewer bytes than
      // before, which means that file started over.
      bool newFile = name != file_ || recv < fileRecv_;
      file_ = name;
      fileSize_ = size;
      fileRecv_ = recv;
      // The cast through uint32_t reads the halved count as unsigned before doubling, so done_ is
      // always even. Example: doneHalf 3000 gives 6000 bytes.
      done_ = static_cast<uint64_t>(static_cast<uint32_t>(p.doneHalf)) * 2;
      speed_ = p.bytesPerSecond;
      // Files fetched before the total arrives are not counted, so files_ covers only the update's
      // own files.
      if (newFile && haveTotal_) ++files_;
      if (chatty) {
        // On a terminal the status line already names the file, so a separate line per file
        // appears only when the output is not a terminal or in verbose mode.
        if (newFile && (!console_->terminal() || options_.verbosity == Verbosity::kVerbose)) {
          console_->Out("Downloading " + EscapeName(name) +
                        (size > 0 ? " (" + FormatBytes(static_cast<uint64_t>(size)) + ")" : ""));
        }
        DrawDownload(newFile);
      }
      break;
    }
    case PW_CODE_FILES_DONE:
      if (chatty) {
        console_->ClearStatus();
        if (haveTotal_ && files_ > 0) {
          console_->Out("Applied " + std::to_string(files_) + (files_ == 1 ? " file" : " files") + ", " +
                        ApproximateTotal(total_));
        }
      }
      break;
    case PW_CODE_TIDY_BEGIN:
      if (chatty) console_->Out("Tidying packages");
      break;
    case PW_CODE_TIDY_PACKAGE: {
      ++tidied_;
      if (chatty) {
        std::string name = EscapeName(Text(a));
        const PwTidyProgress t = pw_tidy_progress(b);
        int32_t cur = t.current, max = t.total;
        // Example: package step 3 of 12 gives 0.25, drawn as a quarter bar and "25%". A total of 0
        // gives 0 rather than a division by zero.
        double fraction = max > 0 ? static_cast<double>(cur) / max : 0;
        if (console_->terminal()) {
          console_->Status("Compacting " + name + " " + RenderBar(fraction, 22) + " " +
                           std::to_string(static_cast<int>(fraction * 100)) + "%");
          console_->KeepStatus();
        } else {
          console_->Out("Compacting " + name);
        }
      }
      break;
    }
    case PW_CODE_TIDY_END:
      break;
    case PW_CODE_UP_TO_DATE:
      upToDate_ = true;
      break;
    case PW_CODE_MESSAGE: {
      long long detail = AsInteger(a);
      std::string text = StripLineEnd(Text(b));
      // Only errors are counted, in JSON mode too; Finish uses the count to say whether the
      // library gave any reason.
      if (!IsWarning(detail)) ++errors_;
      if (pretty) {
        console_->Err(std::string(IsWarning(detail) ? "warning: " : "error: ") + text + " (detail " +
                      std::to_string(detail) + ")");
      }
      break;
    }
    case PW_CODE_DOWNLOAD_FAILED:
      break;  // its message came just before
    case PW_CODE_SCAN_BEGIN:
      // Both counters are reset so a second scan does not show the totals of an earlier one.
      scanned_ = scanTotal_ = 0;
      if (chatty) console_->Out("No Ver.dat: scanning the installation to rebuild it");
      break;
    case PW_CODE_SCAN_PROGRESS: {
      const PwScanProgress p = pw_scan_progress(b);
      scanned_ = p.hashed;
      scanTotal_ = p.total;
      if (chatty) DrawScan();
      break;
    }
    case PW_CODE_SCAN_END:
      if (chatty) {
        console_->ClearStatus();
        console_->Out("Scanned " + std::to_string(scanned_) + (scanned_ == 1 ? " file" : " files"));
      }
      break;
    default:
      break;  // a code this host does not know: answered with 0 (or the interrupt)
  }
  return answer;
}

void UpdateHost::DrawDownload(bool force) {
  if (!console_->terminal()) return;
  double now = Now();
  bool fileComplete = fileSize_ > 0 && fileRecv_ >= fileSize_;
  // Redraws are held to one every 0.1 s. A new file, or a file just completed, always redraws so
  // its last percentage shows. A negative lastDraw_ always draws.
  if (!force && !fileComplete && lastDraw_ >= 0 && now - lastDraw_ < 0.1) return;
  lastDraw_ = now;

  std::string speed = FormatSpeed(static_cast<double>(speed_));
  std::string fileText = file_;
  if (fileSize_ > 0) {
    fileText += ' ';
    // Example: 750 of 1000 bytes gives "75%". fileSize_ is above 0 here, so the division is safe.
    fileText += std::to_string(static_cast<int>(100.0 * static_cast<double>(fileRecv_) / fileSize_));
    fileText += '%';
  }
  std::string left, right;
  double fraction;
  if (haveTotal_ && total_ > 0) {
    fraction = static_cast<double>(done_) / static_cast<double>(total_);
    if (fraction > 1) fraction = 1;
    double elapsed = now - totalAt_;
    // For the first half second the rate is the library's own speed; after that it is the average
    // since the total arrived. Example: 50 MiB done 10 s after a 150 MiB total gives 5 MiB/s and
    // an ETA of 20 s, shown as "0:20". -1 means unknown and prints "--:--".
    double rate = elapsed > 0.5 ? static_cast<double>(done_) / elapsed : static_cast<double>(speed_);
    double eta = rate > 0 && total_ > done_ ? static_cast<double>(total_ - done_) / rate : (total_ <= done_ ? 0 : -1);
    char pct[8];
    snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
    left = pct;
    right = FormatBytes(std::min(done_, total_)) + "/" + FormatBytes(total_) + "  " + speed + "  ETA " +
            FormatDuration(eta) + "  " + fileText;
  } else {
    // Before the total is known (the digest file and the server manifest).
    fraction = fileSize_ > 0 ? static_cast<double>(fileRecv_) / static_cast<double>(fileSize_) : 0;
    left = "Fetching";
    // A negative received count is shown as "0 B" rather than being cast to a huge unsigned size.
    right = fileRecv_ >= 0 ? FormatBytes(static_cast<uint64_t>(fileRecv_)) : std::string("0 B");
    if (fileSize_ > 0) {
      right += '/';
      right += FormatBytes(static_cast<uint64_t>(fileSize_));
    }
    right += "  " + speed + "  " + file_;
  }
  // The bar gets what remains of columns - 1 after both texts and two spaces, clamped to 12..40.
  // Example: 80 columns, a 4-character percentage and a 50-character right part leave 79 - 54 - 2
  // = 23. A long right part can push the line past the width, which Status then cuts.
  int width = console_->columns() - 1;
  int barWidth = width - static_cast<int>(left.size() + right.size()) - 2;
  if (barWidth > 40) barWidth = 40;
  if (barWidth < 12) barWidth = 12;
  console_->Status(left + " " + RenderBar(fraction, barWidth) + " " + right);
}

void UpdateHost::DrawScan() {
  if (!console_->terminal()) return;
  // A scan total of zero draws an empty bar instead of dividing by zero.
  double fraction = scanTotal_ ? static_cast<double>(scanned_) / scanTotal_ : 0;
  char pct[8];
  snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  console_->Status(std::string("Scanning ") + pct + " " + RenderBar(fraction, 30) + " " +
                   std::to_string(scanned_) + "/" + std::to_string(scanTotal_) + " files");
}

void UpdateHost::Json(int code, char* a, char* b, int answer) {
  // Runs after Handle, so total_ and done_ already include this callback's values.
  std::string o = "{\"code\":" + std::to_string(code) + ",\"event\":\"" + EventName(code) + "\"";
  switch (code) {
    case PW_CODE_GET_SETTINGS:
      o += ",\"gameDir\":" + JsonString(options_.gameDir) + ",\"baseUrl\":" + JsonString(options_.baseUrl) +
           ",\"mode\":" + std::to_string(options_.mode);
      break;
    case PW_CODE_GET_TRUSTED_KEYS:
      o += ",\"keys\":" + std::to_string(options_.trustedKeyCount);
      break;
    case PW_CODE_TOTAL_SIZE:
      o += ",\"totalBytes\":" + std::to_string(total_);
      break;
    case PW_CODE_DOWNLOAD_PROGRESS: {
      const PwDownloadProgress p = pw_download_progress(b);
      o += ",\"file\":" + JsonString(Text(a)) + ",\"fileSize\":" + std::to_string(p.fileSize) +
           ",\"fileReceived\":" + std::to_string(p.received) + ",\"doneBytes\":" + std::to_string(done_) +
           ",\"speed\":" + std::to_string(p.bytesPerSecond);
      break;
    }
    case PW_CODE_TIDY_PACKAGE: {
      const PwTidyProgress t = pw_tidy_progress(b);
      o += ",\"file\":" + JsonString(Text(a)) + ",\"progress\":[" + std::to_string(t.current) + "," +
           std::to_string(t.total) + "]";
      break;
    }
    case PW_CODE_MESSAGE: {
      long long detail = AsInteger(a);
      o += ",\"detail\":" + std::to_string(detail) + ",\"severity\":\"" +
           (IsWarning(detail) ? "warning" : "error") + "\",\"text\":" + JsonString(Text(b));
      break;
    }
    case PW_CODE_SCAN_PROGRESS: {
      const PwScanProgress p = pw_scan_progress(b);
      o += ",\"hashed\":" + std::to_string(p.hashed) + ",\"total\":" + std::to_string(p.total);
      break;
    }
    default:
      break;
  }
  // The answer given to the library is recorded, so a stop caused by an interrupt can be seen in
  // the output.
  o += ",\"answer\":" + std::to_string(answer) + "}";
  console_->Out(o);
}

void UpdateHost::Finish() {
  if (options_.json) return;
  console_->ClearStatus();
  // When contradicted_ is set, the status is cleared but no closing line is printed.
  if (contradicted_) return;
  // In quiet mode a run that ended up to date prints nothing at all.
  if (upToDate_ && options_.verbosity == Verbosity::kQuiet) return;
  if (upToDate_) {
    if (interrupted_) {
      console_->Out("Up to date (the interrupt came after the last step).");
    } else if (haveTotal_ && files_ > 0) {
      console_->Out("Up to date.");
    } else {
      console_->Out("Already up to date.");
    }
  } else if (interrupted_) {
    console_->Err("Update stopped. Run the same command again to resume where it stopped.");
  } else {
    console_->Err("Update failed" + std::string(errors_ ? "" : " (the library reported no reason)") +
                  "; see UpdateLog.txt in the game directory.");
  }
}

std::vector<std::string> ServerFilesNotInstalled(const std::string& gameDir) {
  std::vector<std::string> missing;
  std::string newVer = gameDir + "/NewVer.dat";
  // 33 bytes: 32 hex digits plus a zero byte that fread never overwrites, so strcmp always sees a
  // terminated string.
  char announced[33] = {};
  FILE* f = plat::OpenFile((gameDir + "/Update.txt").c_str(), "rb");
  if (!f) return missing;
  size_t got = fread(announced, 1, 32, f);
  fclose(f);
  char hex[33];
  // Fewer than 32 bytes, or a digest that differs from NewVer.dat's MD5 text (compared
  // case-sensitively), means NewVer.dat is not the announced manifest, and nothing is reported.
  if (got != 32 || std::strcmp(announced, Md5FileHex(newVer.c_str(), hex)) != 0) return missing;
  FileVerMap server, local;
  if (!ReadVerMap(newVer.c_str(), &server)) return missing;
  // The result is not checked; when the read yields no entries, every server key is listed as
  // missing.
  ReadVerMap((gameDir + "/Ver.dat").c_str(), &local);
  for (const auto& [key, v] : server) {
    auto it = local.find(key);
    // A key is missing when Ver.dat lacks it, or when its 16-byte MD5 differs from the server's.
    if (it == local.end() || std::memcmp(it->second.md5, v.md5, 16) != 0) missing.push_back(key);
  }
  return missing;
}

}  // namespace pw::tool
