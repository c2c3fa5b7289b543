// A launcher for the end-to-end tests.  It answers code 101 with the game directory and
// base URL from its arguments and prints one line per callback on stdout:
//
//   101                          the settings request
//   102                          the trusted keys request
//   201 <half total>             202 <name> <size> <received> <done/2> <speed>
//   205 <name> <a> <b>           301 <detail> <text, with \n and \r escaped>
//   402 <hashed> <total>         any other code: the code alone
//
// Options: --stop-at-file N      answer the first 202 of the N-th listed file (not
//                                "Update.txt" or "NewVer.dat") with 1 (the run stops);
//          --stop-at NAME         answer the first 202 for the short name NAME with 1;
//          --answer-messages X   answer every 301 with X;
//          --stop-at-tidy        answer 205 with 1;
//          --trust-key FILE      answer 102 with the text of FILE (given more than once:
//                                the texts one after the other); without it the 102
//                                buffer stays empty, as a launcher that does not know the
//                                code leaves it.
#include <cstdint>
//          --anchor CODE         the instant the options below count from: the first
//                                callback with CODE (default: the call of UpdateGame);
//          --kill-after-us N     ends the process abruptly N microseconds after the
//                                anchor (KillSelfAfter), as a crash would;
//          --timing              prints "elapsed <us since the call> <us since the
//                                anchor, -1 when never reached>" before "end".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/e2e/e2e_host.h"

namespace {

const char* g_gameDir = "";
const char* g_baseUrl = "";
long g_stopAtFile = 0;
long g_filesSeen = 0;
std::string g_lastFile;
const char* g_stopAt = nullptr;
bool g_stoppedAt = false;
int g_messageAnswer = 0;
bool g_stopAtTidy = false;
std::string g_trustedKeys;
int g_anchorCode = 0;
long long g_killAfterUs = -1;
bool g_timing = false;
using Clock = std::chrono::steady_clock;
Clock::time_point g_start, g_anchor;
bool g_anchored = false;

// The anchor is reached: the kill, if one is asked for, is armed from here.
void Anchor() {
  if (g_anchored) return;
  g_anchored = true;
  g_anchor = Clock::now();
  if (g_killAfterUs >= 0) KillSelfAfter(g_killAfterUs);
}

long long MicrosSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

std::string Escape(const char* text) {
  std::string out;
  for (const char* p = text; p && *p; ++p) {
    if (*p == '\n') out += "\\n";
    else if (*p == '\r') out += "\\r";
    else if (*p == '\\') out += "\\\\";
    else out += *p;
  }
  return out;
}

int PATCHWELL_CDECL Callback(int code, char* a, char* b) {
  if (code == g_anchorCode) Anchor();
  int answer = 0;
  switch (code) {
    case PW_CODE_GET_SETTINGS:
      std::snprintf(a, 255, "%s", g_gameDir);
      std::snprintf(b, 255, "%s", g_baseUrl);
      std::printf("101\n");
      break;
    case PW_CODE_GET_TRUSTED_KEYS: {
      const size_t size = static_cast<size_t>(reinterpret_cast<intptr_t>(b));
      if (!g_trustedKeys.empty() && g_trustedKeys.size() < size) {
        std::memcpy(a, g_trustedKeys.data(), g_trustedKeys.size());
      }
      std::printf("102\n");
      break;
    }
    case PW_CODE_TOTAL_SIZE:
      std::printf("201 %ld\n", static_cast<long>(reinterpret_cast<intptr_t>(a)));
      break;
    case PW_CODE_DOWNLOAD_PROGRESS: {
      const int* r = reinterpret_cast<const int*>(b);
      std::printf("202 %s %d %d %d %d\n", Escape(a).c_str(), r[0], r[1], r[2], r[3]);
      if (g_stopAt && !g_stoppedAt && std::strcmp(a, g_stopAt) == 0) {
        g_stoppedAt = true;
        answer = 1;
      }
      if (g_stopAtFile > 0 && g_lastFile != a && std::strcmp(a, "Update.txt") != 0 &&
          std::strcmp(a, "NewVer.dat") != 0) {
        g_lastFile = a;
        if (++g_filesSeen == g_stopAtFile) answer = 1;
      }
      break;
    }
    case PW_CODE_TIDY_PACKAGE: {
      const int* r = reinterpret_cast<const int*>(b);
      std::printf("205 %s %d %d\n", a, r[0], r[1]);
      answer = g_stopAtTidy ? 1 : 0;
      break;
    }
    case PW_CODE_MESSAGE:
      std::printf("301 %ld %s\n", static_cast<long>(reinterpret_cast<intptr_t>(a)), Escape(b).c_str());
      answer = g_messageAnswer;
      break;
    case PW_CODE_SCAN_PROGRESS: {
      const unsigned* r = reinterpret_cast<const unsigned*>(b);
      std::printf("402 %u %u\n", r[0], r[1]);
      break;
    }
    default:
      std::printf("%d\n", code);
  }
  std::fflush(stdout);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: e2e_host GAME_DIR BASE_URL MODE [options]\n");
    return 2;
  }
  g_gameDir = argv[1];
  g_baseUrl = argv[2];
  int mode = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--stop-at-file") && i + 1 < argc) g_stopAtFile = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--stop-at") && i + 1 < argc) g_stopAt = argv[++i];
    else if (!std::strcmp(argv[i], "--answer-messages") && i + 1 < argc) g_messageAnswer = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--stop-at-tidy")) g_stopAtTidy = true;
    else if (!std::strcmp(argv[i], "--trust-key") && i + 1 < argc) {
      FILE* f = std::fopen(argv[++i], "rb");
      if (!f) {
        std::fprintf(stderr, "cannot open %s\n", argv[i]);
        return 2;
      }
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) g_trustedKeys.append(buf, n);
      std::fclose(f);
    }
    else if (!std::strcmp(argv[i], "--anchor") && i + 1 < argc) g_anchorCode = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--kill-after-us") && i + 1 < argc) g_killAfterUs = std::atoll(argv[++i]);
    else if (!std::strcmp(argv[i], "--timing")) g_timing = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  UpdateGameFn update = LoadUpdateGame();
  if (!update) return 3;
  g_start = Clock::now();
  if (g_anchorCode == 0) Anchor();
  update(&Callback, mode);
  if (g_timing) {
    std::printf("elapsed %lld %lld\n", MicrosSince(g_start), g_anchored ? MicrosSince(g_anchor) : -1LL);
  }
  std::printf("end\n");
  return 0;
}
