#include "support/report.h"

namespace pw {

ReportCallback g_pCallback = nullptr;

int ReportToHost(int code, char* a, char* b) {
  ReportCallback cb = g_pCallback;
  return cb ? cb(code, a, b) : 0;
}

int ReportMessage(int detail, const char* text) {
  return ReportToHost(301, reinterpret_cast<char*>(static_cast<intptr_t>(detail)),
                      const_cast<char*>(text));
}

}  // namespace pw
