// The per-file download of an update run: one file of the update server into the
// temporary file "Update.tmp" of the game directory, with progress reports and failure
// messages through the run's reporter.  Two modes, fixed for a run: mode 0 hands the
// transfer to the system's URL downloader (url_fetch_win32.cc, url_fetch_posix.cc), any
// other mode uses the built-in HttpSocketClient.
//
// A transient failure is tried again within the run (see RetryPolicy); the host hears
// the failure messages of the last try only, earlier ones go to the log.  Socket mode
// follows redirects itself (at most kMaxRedirects); a large file's interrupted transfer
// is continued where it broke off (see PartialFile) in socket mode and, where the
// system downloader can, in mode 0.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "download/http_socket_client.h"
#include "download/http_url.h"
#include "download/partial_file.h"
#include "download/retry_policy.h"
#include "download/transfer_bounds.h"
#include "download/url_fetch.h"
#include "support/report.h"
#include "support/status.h"

namespace pw {

// Socket-mode transfer codes besides 0 and an HTTP status.  The failure summary quotes
// them ("Error on update file : %s, Code : %d."), so their values are fixed.
inline constexpr int kSocketNoHeader = -1;    // also: the temporary file cannot be made or written
inline constexpr int kSocketClosed = -2;      // the connection closed before the body was complete
inline constexpr int kSocketRecvFailed = -3;  // a receive failed or timed out
inline constexpr int kSocketBadBody = -4;     // unusable Content-Length or chunked framing

// The most redirects socket mode follows for one file.
inline constexpr int kMaxRedirects = 5;

// What one fetch came to.  `status` is ok when the file arrived whole, kStopped when the
// host (or a stop request) ended it, else the failure, which the fetch has reported.
// `code` is the number a failure summary quotes: in socket mode the HTTP status or one
// of the kSocket* codes, in mode 0 the system downloader's result value; 0 on success.
// `summarize` is false for failures that end the run on their own message (a transfer
// that broke off mid-body): the host then hears no summary and no code 302.  `retry` is
// true for a failure that may go away by itself (see RetryPolicy), and `retryAfterMs`
// the wait the server asked for (-1: none).
struct FetchOutcome {
  Status status;
  int32_t code = 0;
  bool summarize = true;
  bool retry = false;
  int64_t retryAfterMs = -1;
};

// What the downloader knows of a file before fetching it.
struct ExpectedFile {
  ExpectedFile() = default;
  // A file known by its bound alone.
  explicit ExpectedFile(int64_t bound) : maxBytes(bound) {}

  // The most bytes its body may have on the wire.
  int64_t maxBytes = kMaxDownloadBytes;
  // Its size and digest (hexadecimal) in the server manifest; -1 and "" when unknown.
  // With both known and the size at least kMinResumableBytes, an interrupted transfer
  // is kept and continued.
  int64_t size = -1;
  std::string md5;
};

// The updater's own files the downloader writes in the game directory, by name.  The
// update client takes them from the key rules, where every such name has its one home.
struct DownloadFiles {
  std::string download;       // where each file arrives whole ("Update.tmp")
  std::string partial;        // the kept bytes of an interrupted transfer ("": none kept)
  std::string partialRecord;  // what those bytes belong to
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
  // transfer is refused) when they take the body past its bound.  The count includes
  // kept bytes the body continues.
  bool AcceptBody(uint64_t totalWritten);
  // The body continues `kept` bytes of an earlier transfer: they count toward the size
  // bound (not toward the speed), and progress figures from here on include them.
  void Resume(uint64_t kept);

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
//
// The connection of one file's transfer serves the next file too while the server keeps
// it open (socket mode: HttpSocketClient::Exchange; mode 0: the system downloader's
// session where it has one), so a run of many small files pays one connection, not
// one per file.  The owner ends them with CloseConnections at the end of the run.
class FileDownloader {
 public:
  enum class Result {
    kArrived,  // the file is whole in "Update.tmp"
    kFailed,   // the failure was reported to the host (message, summary, code 302)
    kStopped,  // the host or a stop request ended it; nothing was left behind
  };

  FileDownloader();
  // Closes what CloseConnections closes.
  ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // The run's reporter (borrowed; null: nobody listens).
  void SetReporter(RunReporter* reporter);
  // The names of the files the downloader writes (needed before the first download).
  void SetFiles(DownloadFiles files) { m_Files = std::move(files); }
  const DownloadFiles& Files() const { return m_Files; }
  // When and how often a failed fetch is tried again (RetryPolicy::Default() unless set).
  void SetRetryPolicy(RetryPolicy policy) { m_Retry = std::move(policy); }
  const RetryPolicy& Retry() const { return m_Retry; }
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

  // Fetches the base URL + fileName (escaped) into the download file ("Update.tmp") in
  // the mode set.  The body may have at most `expect.maxBytes` bytes (a continued one
  // counting the kept bytes) and must keep up the speed floor; a transfer that breaks
  // either bound fails with "Download too large : %s." or "Download too slow : %s."
  // (detail 301).  A failure that may go away by itself is tried again as the retry
  // policy says, each retry written to the log with the messages of the try that failed;
  // during the wait the host keeps receiving progress reports (a nonzero answer stops
  // the run) and the run's stop request is honoured.  The failure of the last try is
  // reported by the layer that saw it; a failure before the body began also sends the
  // summary "Error on update file : %s, Code : %d." (socket mode; %X in mode 0) and then
  // DownloadFailed.  A failed or stopped socket-mode transfer leaves no download file
  // behind (kept bytes of a resumable file stay in the partial file).
  Result DownloadFile(const char* fileName, const ExpectedFile& expect);
  Result DownloadFile(const char* fileName, int64_t maxBytes = kMaxDownloadBytes) {
    return DownloadFile(fileName, ExpectedFile(maxBytes));
  }
  // Deletes the partial file and its record (the installation is complete: nothing is
  // left to continue).
  void DiscardPartial();
  // Closes the connection kept for the next file (both modes); the next download opens
  // a new one.  Called at the end of a run.
  void CloseConnections();
  // The name given to the last DownloadFile, and what its fetch came to.
  const std::string& CurrentFile() const { return m_strCurFile; }
  const FetchOutcome& LastOutcome() const { return m_LastOutcome; }

  // One fetch of an (escaped) URL into localName: SocketDownload in socket mode, the
  // system downloader in mode 0, whose failures are reported here (details 101, 102, 103
  // or 105).  `partial` (loaded; may be null) receives the body of a resumable file.
  FetchOutcome FetchUrl(const char* url, const char* localName, DownloadStatusCallback* cb,
                        PartialFile* partial = nullptr);

  // The socket-mode transfer: GET url, following redirects, and write the body to the
  // game directory's localName (or into `partial`, continuing its kept bytes when the
  // server allows), reporting progress after every receive.  Every failure is reported;
  // a failed or stopped transfer deletes localName.
  FetchOutcome SocketDownload(const char* url, const char* localName, PartialFile* partial = nullptr);

  // The socket client, for tests that look at the request it sent.
  const HttpSocketClient& Http() const { return m_Http; }

 private:
  // A message with a detail value for the host.  An empty text sends nothing.  During a
  // try the messages are held back (see DownloadFile): the host hears them only when the
  // try is the last.
  void Message(int detail, const std::string& text);
  // Sends the held-back messages to the host, in order.
  void FlushMessages();
  // Writes the retry about to happen to the log, with the held-back messages of the try
  // that failed, and drops them.
  void LogRetry(int retry, uint32_t delayMs);
  // Waits before a retry in steps, reporting progress after each; false when the host or
  // a stop request ended the run meanwhile.
  bool WaitBeforeRetry(uint32_t delayMs);
  // Reports a transfer that broke its bounds and returns its outcome.
  FetchOutcome Refuse(TransferBounds::Verdict why, int32_t code);
  // The short name of the file being fetched, for progress reports.
  const char* ShortName() const;

  RunReporter* m_pReporter;
  DownloadFiles m_Files;
  RetryPolicy m_Retry;
  std::minstd_rand m_Random;  // the jitter of retry waits
  bool m_bHoldMessages = false;
  std::vector<std::pair<int, std::string>> m_Held;
  int m_nMode = 0;
  std::string m_strBaseUrl;
  std::string m_strGamePath;
  std::string m_strCurFile;  // the manifest key being fetched
  FetchOutcome m_LastOutcome;
  TransferProgress m_Progress;
  HttpSocketClient m_Http;
  SystemSession m_System;  // mode 0's connections, kept between files
  uint32_t m_nRecvTimeoutMs = kReceiveTimeoutMs;
  uint32_t m_nLowSpeedBytes = kLowSpeedBytesPerSecond;
  uint32_t m_nLowSpeedWindowMs = kLowSpeedWindowMs;
  int64_t m_nMaxBytes = kMaxDownloadBytes;  // of the transfer in progress
};

}  // namespace pw
