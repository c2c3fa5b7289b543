// Download mode 0 on Windows: URLDownloadToFileA with a status callback object that
// forwards every progress report to the shared progress step.  The object also answers
// IHttpNegotiate, so it sees the HTTP status of the response: the system downloader
// saves an error page and reports success for it, and the status tells the two apart.
// The downloader follows redirects by its own rules; one it leaves (Wine's leaves 308) is
// followed here, up to kMaxSystemRedirects.  It writes the file itself and is never asked
// for part of one (no Range): nothing of an interrupted transfer is kept, and a file it
// fetches always starts from byte 0.
#include <urlmon.h>
#include <windows.h>

#include <ctime>
#include <cwchar>
#include <cwctype>
#include <string>

#include "download/file_download.h"
#include "download/http_response.h"
#include "download/http_url.h"
#include "download/url_fetch.h"
#include "platform/platform.h"

namespace pw {

namespace {

// The value of a header field (lowercase name with its colon, e.g. L"content-length:")
// in a block of CR LF separated header lines, past its leading blanks; null when absent.
LPCWSTR FindField(LPCWSTR headers, const wchar_t* name) {
  const size_t nameLen = std::wcslen(name);
  for (LPCWSTR line = headers; line && *line;) {
    size_t i = 0;
    while (i < nameLen && line[i] && static_cast<wchar_t>(std::towlower(line[i])) == name[i]) ++i;
    if (i == nameLen) {
      LPCWSTR p = line + nameLen;
      while (*p == L' ' || *p == L'\t') ++p;
      return p;
    }
    LPCWSTR next = std::wcschr(line, L'\n');
    line = next ? next + 1 : nullptr;
  }
  return nullptr;
}

// The size of the file the response announces: its Content-Length, or -1 when there is
// none, it is not a plain decimal number, or the body is content-encoded (the downloader
// decodes it, so the file's size is not the length on the wire).
int64_t AnnouncedFileSize(LPCWSTR headers) {
  if (LPCWSTR coding = FindField(headers, L"content-encoding:")) {
    if (std::wcsncmp(coding, L"identity", 8) != 0) return -1;
  }
  LPCWSTR p = FindField(headers, L"content-length:");
  if (!p) return -1;
  int64_t v = 0;
  int digits = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    if (++digits > 18) return -1;
    v = v * 10 + (*p - L'0');
  }
  return digits ? v : -1;
}

// The ASCII text of a header field's value up to its line end ("" when absent or not
// ASCII).
std::string FieldText(LPCWSTR headers, const wchar_t* name) {
  std::string out;
  LPCWSTR p = FindField(headers, name);
  for (; p && *p && *p != L'\r' && *p != L'\n'; ++p) {
    if (*p > 0x7E) return "";
    out += static_cast<char>(*p);
  }
  return out;
}

// The delay a response's Retry-After asks for (-1: none), relative to its Date when it
// has one (the server's clock), else to ours.
int64_t RetryAfterMs(LPCWSTR headers) {
  const std::string value = FieldText(headers, L"retry-after:");
  if (value.empty()) return -1;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t serverNow;
  const std::string date = FieldText(headers, L"date:");
  if (!date.empty() && ParseHttpDate(date, &serverNow)) now = serverNow;
  int64_t ms;
  return ParseRetryAfter(value, now, &ms) ? ms : -1;
}

// The status callback handed to URLDownloadToFileA.  It lives on the stack for one fetch;
// its reference count is bookkeeping only and it never deletes itself.
class BindStatusCallback final : public IBindStatusCallback, public IHttpNegotiate {
 public:
  explicit BindStatusCallback(DownloadStatusCallback* status) : status_(status) {}
  BindStatusCallback(const BindStatusCallback&) = delete;
  BindStatusCallback& operator=(const BindStatusCallback&) = delete;

  DWORD HttpStatus() const { return httpStatus_; }
  // Whether an HTTP response was seen at all (its status may be anything, "000" too).
  bool ResponseSeen() const { return responseSeen_; }
  // An error page passed kMaxDroppedPageBytes and the transfer was ended there.
  bool PageCut() const { return pageCut_; }
  bool RequestSent() const { return requestSent_; }
  int64_t AnnouncedLength() const { return announced_; }
  int64_t RetryAfter() const { return retryAfter_; }
  const std::string& Location() const { return location_; }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
      *out = static_cast<IBindStatusCallback*>(this);
    } else if (IsEqualIID(riid, IID_IHttpNegotiate)) {
      *out = static_cast<IHttpNegotiate*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }

  // IBindStatusCallback
  STDMETHODIMP OnStartBinding(DWORD, IBinding*) override { return S_OK; }
  STDMETHODIMP GetPriority(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP OnLowResource(DWORD) override { return S_OK; }
  STDMETHODIMP OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR) override {
    if (statusCode == BINDSTATUS_SENDINGREQUEST) requestSent_ = true;
    // Once stopped, the host hears nothing more, should the downloader go on calling.
    if (status_->Aborted()) return E_ABORT;
    if (responseSeen_ && httpStatus_ != 200) {
      // An error page is not the file (kMaxDroppedPageBytes).
      if (progress <= kMaxDroppedPageBytes) return S_OK;
      pageCut_ = true;
      return E_ABORT;
    }
    switch (status_->OnProgress(progress, progressMax)) {
      case DownloadStatusCallback::Step::kGoOn:
        return S_OK;
      case DownloadStatusCallback::Step::kAborted:
      case DownloadStatusCallback::Step::kRefused:
        return E_ABORT;
      case DownloadStatusCallback::Step::kHostStopped:
        break;
    }
    return static_cast<HRESULT>(-1);
  }
  STDMETHODIMP OnStopBinding(HRESULT, LPCWSTR) override { return S_OK; }
  // Every file is asked of the server: a copy in the system's HTTP cache may be of an
  // earlier release (the digest file above all, which changes under the same name).
  STDMETHODIMP GetBindInfo(DWORD* flags, BINDINFO*) override {
    if (flags) *flags |= BINDF_GETNEWESTVERSION | BINDF_PRAGMA_NO_CACHE;
    return S_OK;
  }
  STDMETHODIMP OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override { return S_OK; }
  STDMETHODIMP OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }

  // IHttpNegotiate
  STDMETHODIMP BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additional) override {
    if (additional) *additional = nullptr;
    return S_OK;
  }
  STDMETHODIMP OnResponse(DWORD code, LPCWSTR headers, LPCWSTR, LPWSTR* additional) override {
    if (additional) *additional = nullptr;
    httpStatus_ = code;
    responseSeen_ = true;
    announced_ = AnnouncedFileSize(headers);
    retryAfter_ = headers ? RetryAfterMs(headers) : -1;
    location_ = headers ? FieldText(headers, L"location:") : "";
    return S_OK;
  }

 private:
  ULONG refs_ = 0;
  DownloadStatusCallback* status_;
  DWORD httpStatus_ = 0;
  int64_t announced_ = -1;
  int64_t retryAfter_ = -1;
  std::string location_;
  bool requestSent_ = false;
  bool responseSeen_ = false;
  bool pageCut_ = false;
};

}  // namespace

// Continuing a partial file would need the downloader to write where we say and to
// leave what it received there when it stops; it does neither.
bool SystemDownloaderResumes() { return false; }

bool SystemDownloaderSharesConnections() { return false; }

SystemFetchResult SystemUrlDownload(const SystemFetch& fetch, DownloadStatusCallback* status) {
  std::string url = fetch.url;
  for (int hop = 0;; ++hop) {
    BindStatusCallback callback(status);
    const HRESULT hr = ::URLDownloadToFileA(nullptr, url.c_str(), fetch.localName, 0, &callback);
    const DWORD code = callback.HttpStatus();
    // A redirect the downloader did not follow itself.
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string next;
    HttpUrl split;
    if (redirect && hop < kMaxSystemRedirects && !status->Aborted() && !callback.Location().empty() &&
        ResolveRedirect(url, callback.Location(), &next) && SplitHttpUrl(next, &split)) {
      url = next;
      continue;
    }
    SystemFetchResult result;
    result.httpStatus = static_cast<int>(code);
    result.retryAfterMs = callback.RetryAfter();
    result.code = [&]() -> uint32_t {
      // Wine's downloader reports a refused connection as a download failure; a request
      // that was never sent means the server could not be reached.
      if (static_cast<uint32_t>(hr) == kInetDownloadFailure && !callback.RequestSent()) {
        return kInetCannotConnect;
      }
      if (hr != S_OK && !callback.PageCut()) return static_cast<uint32_t>(hr);
      // A downloader that does not stop when asked (Wine's) still ends as an aborted transfer.
      if (status->Aborted()) return kFetchAborted;
      if (code == 404) return kInetObjectNotFound;
      if ((callback.ResponseSeen() || code != 0) && code != 200) return kInetDownloadFailure;
      const int64_t announced = callback.AnnouncedLength();
      if (announced >= 0) {
        plat::FileInfo info;
        if (!plat::Stat(fetch.localName, &info) || info.size != announced) return kInetDownloadFailure;
      }
      return kFetchOk;
    }();
    return result;
  }
}

}  // namespace pw
