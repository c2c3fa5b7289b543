// The per-file download of an update run: one file of the update server into the
// temporary file "Update.tmp" of the game directory, with progress reports and failure
// messages through the run's reporter.  Two modes, fixed for a run: mode 0 hands the
// transfer to the system's URL downloader (url_fetch_win32.cc, url_fetch_posix.cc), any
// other mode uses the built-in HttpSocketClient.
#pragma once

#include <cstdint>
#include <string>

#include "download/http_socket_client.h"
#include "download/transfer_bounds.h"
#include "support/report.h"
#include "support/status.h"

namespace pw {

// Socket-mode transfer codes besides 0 and an HTTP status.  The failure summary quotes
// them ("Error on update file : %s, Code : %d."), so their values are fixed.
inline constexpr int kSocketNoHeader = -1;    // also: the temporary file cannot be made or written
inline constexpr int kSocketClosed = -2;      // the connection closed before the body was complete
inline constexpr int kSocketRecvFailed = -3;  // a receive failed or timed out
inline constexpr int kSocketBadBody = -4;     // unusable Content-Length or chunked framing

// What one fetch came to.  `status` is ok when the file arrived whole, kStopped when the
// host (or a stop request) ended it, else the failure, which the fetch has reported.
// `code` is the number a failure summary quotes: in socket mode the HTTP status or one
// of the kSocket* codes, in mode 0 the system downloader's result value; 0 on success.
// `summarize` is false for failures that end the run on their own message (a transfer
// that broke off mid-body): the host then hears no summary and no code 302.
struct FetchOutcome {
  Status status;
  int32_t code = 0;
  bool summarize = true;
};

// The progress counters of a run's downloads.  The host's progress records are made
// from them; they are 32-bit floats because that is the precision those figures have
// always had (the end of a transfer is decided on integers, never on these).
struct TransferProgress {
  float m_fDone = 0;        // overall progress of the run, bytes scaled to expected sizes
  float m_fFileTotal = 0;   // size of the current file as the transfer reports it
  float m_fExpected = 1.0f; // expected size of the current file (server manifest)
  float m_fFileRecv = 0;    // bytes of the current file received so far
  float m_fRatio = 1.0f;    // socket mode: scale from received bytes to overall progress
  float m_fSpeed = 0;       // bytes per second of the current file
};

// The progress step of a mode-0 download: the status object the system downloader (or
// libcurl) reports to.  It lives on the stack of DownloadFile for one fetch; it owns
// nothing and is never freed by the back ends.
class DownloadStatusCallback {
 public:
  enum class Step { kGoOn, kHostStopped, kAborted, kRefused };

  // fileName is the short name shown to the host; it is cut to 255 bytes.  Progress and
  // reporter are borrowed; `bounds` is the transfer's (see TransferBounds).
  DownloadStatusCallback(TransferProgress* progress, RunReporter* reporter, uint32_t startTick,
                         const char* fileName, uint32_t receiveTimeoutMs,
                         const TransferBounds& bounds);

  // One progress report of the transfer: `progress` bytes of `progressMax` (0 when the
  // size is unknown).  Holds the transfer to its bounds first (kRefused, nothing
  // reported, once it breaks them); then advances the overall counter by the new bytes
  // scaled to the expected size, updates the file counters and speed, and reports them.
  // kHostStopped when the host answered nonzero, kAborted when a stop was requested
  // meanwhile, else kGoOn.
  Step OnProgress(uint64_t progress, uint64_t progressMax);
  // Body bytes written by a back end that sees them one piece at a time: false (and the
  // transfer is refused) when they take the body past its bound.
  bool AcceptBody(uint64_t totalWritten);

  // True once the host stopped the transfer, a stop was requested, or it was refused.
  bool Aborted() const {
    return m_bHostStopped || Refused() || m_pReporter->StopRequested();
  }
  bool HostStopped() const { return m_bHostStopped; }
  // Why the transfer broke its bounds (kOk while it has not).
  TransferBounds::Verdict Refusal() const { return m_Bounds.verdict(); }
  bool Refused() const { return m_Bounds.verdict() != TransferBounds::Verdict::kOk; }
  int64_t MaxBytes() const { return m_Bounds.maxBytes(); }
  const char* FileName() const { return m_szFileName; }
  // How long the transfer may go without receiving anything (the libcurl back end).
  uint32_t ReceiveTimeoutMs() const { return m_nTimeoutMs; }

 private:
  TransferProgress* m_pProgress;
  RunReporter* m_pReporter;
  uint32_t m_nStartTick;
  char m_szFileName[256];
  uint32_t m_nTimeoutMs;
  TransferBounds m_Bounds;
  uint64_t m_nLastProgress = 0;
  bool m_bHostStopped = false;
};

// Fetches the files of one run, one at a time, into "Update.tmp" of the game directory.
// The update client holds one as a member and sets it up at the start of a run.
class FileDownloader {
 public:
  enum class Result {
    kArrived,  // the file is whole in "Update.tmp"
    kFailed,   // the failure was reported to the host (message, summary, code 302)
    kStopped,  // the host or a stop request ended it; nothing was left behind
  };

  FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // The run's reporter (borrowed; null: nobody listens).
  void SetReporter(RunReporter* reporter);
  // 0: the system URL downloader; any other value: socket mode.
  void SetMode(int mode) { m_nMode = mode; }
  int Mode() const { return m_nMode; }
  // The server base URL, ending with "/" unless empty; file names are appended to it.
  void SetBaseUrl(const std::string& url) { m_strBaseUrl = url; }
  const std::string& BaseUrl() const { return m_strBaseUrl; }
  // Where "Update.tmp" goes: the game directory as the system names it ("": the current
  // directory, bare names).
  void SetGamePath(const std::string& path) { m_strGamePath = path; }
  // The stall bound of a transfer: kReceiveTimeoutMs in the product (tests shorten it).
  void SetReceiveTimeout(uint32_t ms) { m_nRecvTimeoutMs = ms; }
  // The speed floor of a transfer: kLowSpeedBytesPerSecond over kLowSpeedWindowMs in the
  // product (tests shorten the window; 0 bytes per second: no floor).
  void SetLowSpeedLimit(uint32_t bytesPerSecond, uint32_t windowMs) {
    m_nLowSpeedBytes = bytesPerSecond;
    m_nLowSpeedWindowMs = windowMs;
  }

  TransferProgress& Progress() { return m_Progress; }
  const TransferProgress& Progress() const { return m_Progress; }

  // Fetches the base URL + fileName (escaped) into "Update.tmp" in the mode set.  The
  // body may have at most `maxBytes` bytes and must keep up the speed floor; a transfer
  // that breaks either bound fails with "Download too large : %s." or "Download too slow
  // : %s." (detail 301).  The layer that saw a failure reports it; a failure before the
  // body began also sends the summary "Error on update file : %s, Code : %d." (socket
  // mode; %X in mode 0) and then DownloadFailed.  A failed or stopped socket-mode
  // transfer leaves no "Update.tmp" behind.
  Result DownloadFile(const char* fileName, int64_t maxBytes = kMaxDownloadBytes);
  // The name given to the last DownloadFile, and what its fetch came to.
  const std::string& CurrentFile() const { return m_strCurFile; }
  const FetchOutcome& LastOutcome() const { return m_LastOutcome; }

  // One fetch of an (escaped) URL into localName: SocketDownload in socket mode, the
  // system downloader in mode 0, whose failures are reported here (details 101, 102, 103
  // or 105).
  FetchOutcome FetchUrl(const char* url, const char* localName, DownloadStatusCallback* cb);

  // The socket-mode transfer: GET url and write the body to the game directory's
  // localName, reporting progress after every receive.  Every failure is reported to the
  // host; a failed or stopped transfer deletes the file.
  FetchOutcome SocketDownload(const char* url, const char* localName);

  // The socket client, for tests that look at the request it sent.
  const HttpSocketClient& Http() const { return m_Http; }

 private:
  // Sends a message with a detail value; the host's answer.  An empty text sends nothing.
  int Message(int detail, const std::string& text);
  // Reports a transfer that broke its bounds and returns its outcome.
  FetchOutcome Refuse(TransferBounds::Verdict why, int32_t code);
  // The short name of the file being fetched, for progress reports.
  const char* ShortName() const;

  RunReporter* m_pReporter;
  int m_nMode = 0;
  std::string m_strBaseUrl;
  std::string m_strGamePath;
  std::string m_strCurFile;  // the manifest key being fetched
  FetchOutcome m_LastOutcome;
  TransferProgress m_Progress;
  HttpSocketClient m_Http;
  uint32_t m_nRecvTimeoutMs = kReceiveTimeoutMs;
  uint32_t m_nLowSpeedBytes = kLowSpeedBytesPerSecond;
  uint32_t m_nLowSpeedWindowMs = kLowSpeedWindowMs;
  int64_t m_nMaxBytes = kMaxDownloadBytes;  // of the transfer in progress
};

// The escaped copy of a URL: backslash, "?", "*", "|", the double quote, every byte below
// 33 or from 123 on (as a signed byte: controls, space, { | } ~ DEL and all bytes from
// 0x80) become "%" and two uppercase hex digits; everything else, "%", ":" and "/"
// included, is copied.
std::string EscapeUrl(const char* text);

// Splits "http://host[:port][/path]" (scheme in any letter case) into its parts; the
// port defaults to 80 and an empty path becomes "/".  False for any other scheme, an
// empty host, user information, a bracketed address or a port outside 1..65535.
bool ParseHttpUrl(const char* url, std::string* host, int* port, std::string* path);

}  // namespace pw
