// Loads Patchwell.dll the way a launcher does and checks the entry point's contract.
#include <windows.h>
#include <direct.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patchwell/patchwell.h"

namespace {

using UpdateGameFn = void(__cdecl*)(HostCallback, int);

UpdateGameFn LoadEntryPoint() {
  static HMODULE dll = ::LoadLibraryA("Patchwell.dll");
  if (!dll) return nullptr;
  // GetProcAddress hands out a generic function pointer; go through void* to retype it.
  return reinterpret_cast<UpdateGameFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpdateGame")));
}

struct Host {
  static inline std::vector<int> codes;
  static inline int answer101 = 0;
  static inline bool zeroFilled = false;
  static inline std::string gameDir, baseUrl;

  static int __cdecl Callback(int code, char* a, char* b) {
    codes.push_back(code);
    if (code == PW_CODE_GET_SETTINGS) {
      zeroFilled = true;
      for (int i = 0; i < 255; ++i) zeroFilled = zeroFilled && a[i] == 0 && b[i] == 0;
      std::memcpy(a, gameDir.c_str(), gameDir.size());
      std::memcpy(b, baseUrl.c_str(), baseUrl.size());
      return answer101;
    }
    return 0;
  }
  static void Reset(std::string dir, std::string url, int answer) {
    codes.clear();
    answer101 = answer;
    zeroFilled = false;
    gameDir = std::move(dir);
    baseUrl = std::move(url);
  }
};

std::string Cwd() {
  char buf[MAX_PATH];
  return _getcwd(buf, sizeof buf) ? buf : "";
}

// A scratch game directory under the Windows temp directory.
std::string MakeGameDir(const char* name) {
  char tmp[MAX_PATH];
  ::GetTempPathA(sizeof tmp, tmp);
  std::string dir = std::string(tmp) + "pw-host-" + name + "-" + std::to_string(::GetCurrentProcessId());
  ::CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

TEST(DllHostTest, ExportsUpdateGameByName) { ASSERT_NE(nullptr, LoadEntryPoint()); }

TEST(DllHostTest, NullCallbackDoesNothing) {
  UpdateGameFn update = LoadEntryPoint();
  ASSERT_NE(nullptr, update);
  const std::string before = Cwd();
  update(nullptr, 0);
  update(nullptr, 1);
  EXPECT_EQ(before, Cwd());
}

TEST(DllHostTest, AskForSettingsWithZeroFilledBuffersAndStopOnNonzero) {
  UpdateGameFn update = LoadEntryPoint();
  ASSERT_NE(nullptr, update);
  const std::string dir = MakeGameDir("stop");
  Host::Reset(dir, "http://127.0.0.1:1/", 1);
  const std::string before = Cwd();
  update(&Host::Callback, 1);
  EXPECT_TRUE(Host::zeroFilled);
  EXPECT_EQ(std::vector<int>{PW_CODE_GET_SETTINGS}, Host::codes);
  EXPECT_EQ(before, Cwd());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((dir + "\\UpdateLog.txt").c_str()));
  ::RemoveDirectoryA(dir.c_str());
}

TEST(DllHostTest, CurrentDirectoryIsRestoredAfterARun) {
  UpdateGameFn update = LoadEntryPoint();
  ASSERT_NE(nullptr, update);
  const std::string dir = MakeGameDir("cwd");
  for (const char* suffix : {"", "\\", "\\\\", "/"}) {
    SCOPED_TRACE(suffix);
    Host::Reset(dir + suffix, "http://127.0.0.1:1/game", 0);
    const std::string before = Cwd();
    update(&Host::Callback, 1);
    EXPECT_TRUE(Host::zeroFilled);
    EXPECT_EQ(PW_CODE_GET_SETTINGS, Host::codes.front());
    EXPECT_EQ(before, Cwd());
  }
}

}  // namespace
