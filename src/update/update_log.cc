#include "update/update_log.h"

#include <cstdio>

#include "manifest/key_rules.h"
#include "platform/platform.h"
#include "update/update_client.h"

namespace pw {

namespace {

// On Windows the log is a text-mode file (each LF becomes CR LF on disk); elsewhere it
// holds the bytes exactly as formatted.
#ifdef _WIN32
constexpr const char* kAppendMode = "a";
#else
constexpr const char* kAppendMode = "ab";
#endif

}  // namespace

int AppendLogV(const std::string& path, const char* fmt, va_list ap) {
  FILE* f = plat::OpenFile(path.c_str(), kAppendMode);
  if (!f) return -1;
  std::vfprintf(f, fmt, ap);
  std::fclose(f);
  return 0;
}

int AppendLog(const std::string& path, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = AppendLogV(path, fmt, ap);
  va_end(ap);
  return r;
}

int AppendLogText(const std::string& path, const char* text) {
  return AppendLog(path, "%s", text);
}

int UpdateClient2::WriteLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = AppendLogV(GamePath(kUpdateLog), fmt, ap);
  va_end(ap);
  return r;
}

int UpdateClient2::WriteLogText(const char* text) {
  return AppendLogText(GamePath(kUpdateLog), text);
}

char* FormatTime(time_t t, char* buf) {
  struct tm tmv;
  if (!plat::LocalTime(t, &tmv)) {
    buf[0] = '\0';
    return buf;
  }
  // Every field is bounded so that the text always fits its 20 bytes.
  auto field = [](int v, unsigned mod) { return static_cast<unsigned>(v) % mod; };
  std::snprintf(buf, 20, "%04u-%02u-%02u %02u:%02u:%02u", field(tmv.tm_year + 1900, 10000),
                field(tmv.tm_mon + 1, 100), field(tmv.tm_mday, 100), field(tmv.tm_hour, 100),
                field(tmv.tm_min, 100), field(tmv.tm_sec, 100));
  return buf;
}

}  // namespace pw
