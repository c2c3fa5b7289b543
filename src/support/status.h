// The one result type of the library's internal operations.
//
// An operation that can fail returns a Status: ok, or a code saying what kind of failure
// it was and a one-line reason for logs, messages and the tool's output.  Callers branch
// on the code (a full disk is not a damaged package, a network failure may be retried),
// never on the text.  Predicates and lookups are not operations that fail: they return
// bool, an index (-1: none) or a pointer (null: none).
//
// A Status is cheap to return when ok (no allocation) and must not be ignored.
#pragma once

#include <string>
#include <utility>

namespace pw {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk = 0,
    kNotFound,         // a file, entry, key or resource does not exist
    kCorrupt,          // stored data (package, manifest, single-file package) is damaged
    kIoError,          // the system refused a read, write, rename or open
    kNoSpace,          // the disk or a quota is full
    kInvalidArgument,  // the caller asked for something that cannot be done
    kStopped,          // the host or the user asked the operation to stop
    kNetwork,          // a connection could not be made, broke or timed out
    kProtocol,         // a server's answer was not what HTTP or the update protocol allows
  };

  // Success.
  Status() = default;
  static Status Ok() { return Status(); }

  static Status NotFound(std::string reason) { return Status(Code::kNotFound, std::move(reason)); }
  static Status Corrupt(std::string reason) { return Status(Code::kCorrupt, std::move(reason)); }
  static Status IoError(std::string reason) { return Status(Code::kIoError, std::move(reason)); }
  static Status NoSpace(std::string reason) { return Status(Code::kNoSpace, std::move(reason)); }
  static Status InvalidArgument(std::string reason) {
    return Status(Code::kInvalidArgument, std::move(reason));
  }
  static Status Stopped(std::string reason) { return Status(Code::kStopped, std::move(reason)); }
  static Status Network(std::string reason) { return Status(Code::kNetwork, std::move(reason)); }
  static Status Protocol(std::string reason) { return Status(Code::kProtocol, std::move(reason)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsCorrupt() const { return code_ == Code::kCorrupt; }
  bool IsNoSpace() const { return code_ == Code::kNoSpace; }
  bool IsStopped() const { return code_ == Code::kStopped; }

  // The reason, "" when ok.
  const std::string& message() const { return message_; }
  // "OK", or the code's name and the reason ("I/O error: cannot rename a to b").
  std::string ToString() const;

  // The same failure with more context in front: "writing bld.idx: " + reason.  An ok
  // status stays ok.
  Status Prefixed(const std::string& context) const;

 private:
  Status(Code code, std::string reason) : code_(code), message_(std::move(reason)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

// The I/O failure of a system call that set errno: kNoSpace for ENOSPC and EDQUOT,
// kNotFound for ENOENT, else kIoError; the reason is `what` followed by the system's text.
Status ErrnoStatus(const std::string& what, int err);

}  // namespace pw
