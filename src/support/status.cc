#include "support/status.h"

#include <cerrno>
#include <cstring>

namespace pw {

namespace {

const char* CodeName(Status::Code code) {
  switch (code) {
    case Status::Code::kOk:
      return "OK";
    case Status::Code::kNotFound:
      return "not found";
    case Status::Code::kCorrupt:
      return "corrupt";
    case Status::Code::kIoError:
      return "I/O error";
    case Status::Code::kNoSpace:
      return "no space";
    case Status::Code::kInvalidArgument:
      return "invalid argument";
    case Status::Code::kStopped:
      return "stopped";
    case Status::Code::kNetwork:
      return "network";
    case Status::Code::kProtocol:
      return "protocol";
  }
  return "error";
}

}  // namespace

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string s = CodeName(code_);
  if (!message_.empty()) {
    s += ": ";
    s += message_;
  }
  return s;
}

Status Status::Prefixed(const std::string& context) const {
  if (ok()) return *this;
  return Status(code_, context + ": " + message_);
}

Status ErrnoStatus(const std::string& what, int err) {
  std::string reason = what;
  if (err != 0) {
    reason += ": ";
    reason += std::strerror(err);
  }
#ifdef EDQUOT
  if (err == EDQUOT) return Status::NoSpace(std::move(reason));
#endif
  if (err == ENOSPC) return Status::NoSpace(std::move(reason));
  if (err == ENOENT) return Status::NotFound(std::move(reason));
  return Status::IoError(std::move(reason));
}

}  // namespace pw
