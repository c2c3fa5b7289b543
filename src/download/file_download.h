// The per-file download of the update client: one file of the update server into the
// temporary file "Update.tmp" of the game directory, with progress reports (code 202)
// and failure messages (code 301, then 302) to the host.  Two modes, fixed for a run:
// mode 0 hands the transfer to the system's URL downloader (url_fetch_win32.cc,
// url_fetch_posix.cc), any other mode uses the built-in HttpSocketClient.
#pragma once

#include <cstdint>
#include <string>

#include "download/http_socket_client.h"
#include "support/report.h"

namespace pw {

// SocketDownload results besides 0 and an HTTP status code.
inline constexpr int kSocketNoHeader = -1;    // also: the temporary file cannot be made or written
inline constexpr int kSocketClosed = -2;      // the connection closed before the body was complete
inline constexpr int kSocketRecvFailed = -3;  // a receive failed or timed out
inline constexpr int kSocketBadBody = -4;     // unusable Content-Length or chunked framing

// The progress step of a mode-0 download: the status object the system downloader (or
// libcurl) reports to.  It lives on the stack of DownloadFile for one fetch and points
// into the downloader's counters; it owns nothing and is never freed by the back ends.
class DownloadStatusCallback {
 public:
  enum class Step { kGoOn, kHostStopped, kAborted };

  // fileName is the short name shown to the host; it is cut to 255 bytes.
  DownloadStatusCallback(float* done, float* fileRecv, float* fileTotal, const float* expected,
                         float* speed, int* state, ReportCallback callback, uint32_t startTick,
                         const char* fileName, uint32_t receiveTimeoutMs);

  // One progress report of the transfer: `progress` bytes of `progressMax` (0 when the
  // size is unknown).  Advances the overall counter by the new bytes scaled to the
  // expected size, updates the file counters and speed, and sends code 202 to the host.
  // kHostStopped (the host answered nonzero, or no host is registered: the state is now
  // 4), kAborted (the state was set to 4 meanwhile), else kGoOn.
  Step OnProgress(uint64_t progress, uint64_t progressMax);

  bool Aborted() const { return *m_pState == 4; }
  const char* FileName() const { return m_szFileName; }
  // How long the transfer may go without receiving anything (the libcurl back end).
  uint32_t ReceiveTimeoutMs() const { return m_nTimeoutMs; }

 private:
  float* m_pDone;
  float* m_pFileRecv;
  float* m_pFileTotal;
  const float* m_pExpected;
  float* m_pSpeed;
  int* m_pState;
  ReportCallback m_pCallback;
  uint32_t m_nStartTick;
  char m_szFileName[256];
  uint32_t m_nTimeoutMs;
};

// The download half of the update client.  The client derives from it, so DownloadFile
// is one of its methods and the fields below are the client's own.
class FileDownloader {
 protected:
  FileDownloader();
  virtual ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Fetches m_strBaseUrl + fileName (escaped) into "Update.tmp" in the mode of m_nMode.
  // True on success.  On failure, unless the state already is 4 (the layer that failed
  // has then told the host, or the host stopped the run), sends the summary "Error on
  // update file : %s, Code : %d." (socket mode; %X in mode 0) and code 302, and sets the
  // state to 4.  An abort by the host in socket mode returns true with state 4: callers
  // look at the state after every download.
  bool DownloadFile(const char* fileName);

  // One fetch of `url` into localName: SocketDownload in socket mode, the system
  // downloader in mode 0 (0 or an HRESULT, whose failures are reported as code 301:
  // details 101, 102, 103 or 105).
  int FetchUrl(const char* url, const char* localName, DownloadStatusCallback* cb);

  // The socket-mode transfer: GET url with m_Http and write the body to m_strGameDir +
  // separator + localName, reporting progress after every receive.  Returns 0 (complete,
  // or stopped by the host: state 4), the HTTP status when it is not 200 (-1 when no
  // response header arrived), or kSocket* above; every failure is reported to the host.
  // A failed or stopped transfer leaves no file behind and sets the state to 4.
  int SocketDownload(const char* url, const char* localName);

  // Appends a text unchanged to the update log.
  virtual int WriteLogText(const char* text) = 0;

  int m_nState = 0;
  int m_nMode = 0;
  std::string m_strBaseUrl;
  std::string m_strCurFile;
  std::string m_strGameDir;
  // Where the run's files are addressed: the game directory as the system names it
  // once the run has moved into it (empty: the current directory, bare names).
  std::string m_strGamePath;
  float m_fDone = 0;
  float m_fFileTotal = 0;
  float m_fExpected = 1.0f;
  float m_fFileRecv = 0;
  float m_fRatio = 1.0f;
  float m_fSpeed = 0;
  HttpSocketClient m_Http;
  ReportCallback m_pCallback = nullptr;
  // The stall bound of a transfer: kReceiveTimeoutMs in the product (tests shorten it).
  uint32_t m_nRecvTimeoutMs = kReceiveTimeoutMs;

 private:
  // Sends code 301 with a detail value and text through m_pCallback; the host's answer.
  int Message(int detail, const char* text);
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
