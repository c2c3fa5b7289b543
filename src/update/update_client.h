// The update client: one object per UpdateGame call, owning everything a run needs.
#pragma once

#include <cstdio>
#include <string>

#include "patchwell/patchwell.h"

namespace pw {

// The update client's interface, as a caller that holds the object sees it.
class IUpdateClient {
 public:
  virtual ~IUpdateClient() = default;
  // Stores the download mode (0: system URL downloader, anything else: socket mode).
  virtual void SetMode(int mode) = 0;
  // One complete update run; the outcome reaches the host through the callback.
  virtual void Run(HostCallback callback, int mode) = 0;
  // Asks a running update to stop: the state becomes aborted and a directory scan ends
  // after its current file.  Returns true.
  virtual bool Stop() = 0;
};

class UpdateClient2 : public IUpdateClient {
 public:
  UpdateClient2();
  ~UpdateClient2() override;
  UpdateClient2(const UpdateClient2&) = delete;
  UpdateClient2& operator=(const UpdateClient2&) = delete;

  void SetMode(int mode) override;
  void Run(HostCallback callback, int mode) override;
  bool Stop() override;

  // Resets the run's counters and state.  Returns true.
  bool Init();
  // Releases what the run still holds.
  void Release();

  // Appends one printf-formatted text to "UpdateLog.txt" in the game directory.
  // 0 when it was written, -1 when the log cannot be opened.
  int WriteLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends an already formatted text unchanged (a '%' in it stays a '%').
  int WriteLogText(const char* text);

  // A file of the game directory: the directory, the platform's separator and the name
  // (just the name when the host gave no directory, which is then the current one).
  std::string GamePath(const char* name) const;

  // Read access for tests and for the update sequence.
  int State() const { return m_nState; }
  const std::string& GameDir() const { return m_strGameDir; }
  const std::string& BaseUrl() const { return m_strBaseUrl; }
  int Mode() const { return m_nMode; }
  const char* Key() const { return m_szKey; }

 private:
  // The update sequence of one run.
  void DoUpdate();

  const char* const* m_pPackDirs;
  int m_nState = 0;
  std::string m_strBaseUrl;
  float m_fDone = 0;
  float m_fFileTotal = 0;
  float m_fExpected = 1.0f;
  float m_fFileRecv = 0;
  float m_fRatio = 1.0f;
  std::string m_strCurFile;
  std::string m_strGameDir;
  float m_fSpeed = 0;
  char m_szKey[128];
  bool m_bToPackage = false;
  int m_nMode = 0;
  HostCallback m_pCallback = nullptr;
};

}  // namespace pw
