// The one channel from the layers below the update client to the host.
//
// The update client implements RunReporter for the length of a run and hands it down
// (borrowed) to the downloader, the socket client's user and the directory scan.  Those
// layers never see the host callback or the protocol's code numbers: they call the
// operation that says what happened, and the client turns it into the callback code.
// Detail values of messages are the named PW_DETAIL_* values of the public header.
#pragma once

#include <cstdint>

namespace pw {

// The progress figures of one download as the host receives them: the size of the file
// as the transfer reports it, the bytes received, half the run's overall progress
// counter, and the speed in bytes per second, each truncated toward zero.
struct DownloadFigures {
  int32_t fileSize = 0;
  int32_t received = 0;
  int32_t halfDone = 0;
  int32_t bytesPerSecond = 0;
};

class RunReporter {
 public:
  virtual ~RunReporter();

  // A message for the host with its detail value (PW_DETAIL_*).  Returns the host's
  // answer; a nonzero answer stops the run for the details whose answer counts.
  virtual int Message(int detail, const char* text) = 0;
  // Appends a text, exactly as given, to the run's log.
  virtual void Log(const char* text) = 0;
  // Progress of the current download; `shortName` is the file's name after its last
  // "/".  Nonzero: the host wants the run stopped.
  virtual int DownloadProgress(const char* shortName, const DownloadFigures& figures) = 0;
  // A file download failed; sent right after the failure's summary message.
  virtual void DownloadFailed() = 0;
  // Progress of a directory scan: files hashed so far and the total.  Nonzero: the
  // host wants the scan stopped.
  virtual int ScanProgress(uint32_t hashed, uint32_t total) = 0;
  // True once the run has been asked to stop (by the host's answer or a stop request):
  // a transfer in progress ends at its next step.
  virtual bool StopRequested() const = 0;
};

// A reporter nobody listens to: every answer is "go on", nothing is logged.  For tools
// and tests that drive a lower layer without a host.
class SilentReporter : public RunReporter {
 public:
  int Message(int, const char*) override { return 0; }
  void Log(const char*) override {}
  int DownloadProgress(const char*, const DownloadFigures&) override { return 0; }
  void DownloadFailed() override {}
  int ScanProgress(uint32_t, uint32_t) override { return 0; }
  bool StopRequested() const override { return false; }
};

// The reporter to use where none was given.
RunReporter* SilentReporterInstance();

}  // namespace pw
