/*
 * Keeps a partly downloaded file between runs. The bytes go to a data file, and a small text
 * record beside it names the entry (key, size, md5) and the validator the bytes were fetched
 * under. Load reads the record back and keeps the data only if the record matches this entry and
 * the data size is within a limit. Begin then either appends to those kept bytes or starts over,
 * deleting the old record first. Finish renames the data onto the target, Interrupt keeps what it
 * can still resume, and Discard deletes both files.
 */
#include "download/partial_file.h"

#include <cerrno>
#include <utility>

#include "platform/platform.h"
#include "support/strings.h"

namespace pw {

namespace {

// The first line of every record; text that starts otherwise is not read as a record.
constexpr char kRecordHeader[] = "patchwell-partial 1";
// The longest validator accepted, both by ResumeValidator and when a record is read.
constexpr size_t kMaxValidator = 200;

// Bytes a record line (and a request line) can carry: no control byte.
bool IsLineText(std::string_view s) {
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Tab and newline count as control bytes, so no key or validator can break the record's
    // one-field-per-line layout.
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool IsHexDigest(std::string_view s) {
  // Exactly 32 hex digits in either case; callers lower them.
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Lowering lets an md5 given in uppercase compare equal to a stored one.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  return out;
}

// The value of the line "name value" at the front of `text`; advances past it.
bool TakeLine(std::string_view* text, std::string_view name, std::string_view* value) {
  const size_t end = text->find('\n');
  // A line without "\n" fails, so the last field must end in a newline too.
  if (end == std::string_view::npos) return false;
  const std::string_view line = text->substr(0, end);
  text->remove_prefix(end + 1);
  // The name must be followed by a space: a bare "size" or "sizes 5" fails.
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ') {
    return false;
  }
  *value = line.substr(name.size() + 1);
  return true;
}

}  // namespace

std::string FormatPartialRecord(const PartialRecord& r) {
  // The fields go in the fixed order that ParsePartialRecord reads, each ending in "\n".
  std::string text = kRecordHeader;
  text += "\nkey " + r.key;
  text += "\nsize " + std::to_string(r.size);
  text += "\nmd5 " + Lower(r.md5);
  text += "\nvalidator " + r.validator;
  text += "\n";
  return text;
}

bool ParsePartialRecord(std::string_view text, PartialRecord* out) {
  std::string_view header = text.substr(0, text.find('\n'));
  if (header != kRecordHeader) return false;
  text.remove_prefix(header.size() + 1);
  std::string_view key, size, md5, validator;
  // Nothing may follow the validator line.
  if (!TakeLine(&text, "key", &key) || !TakeLine(&text, "size", &size) || !TakeLine(&text, "md5", &md5) ||
      !TakeLine(&text, "validator", &validator) || !text.empty()) {
    return false;
  }
  if (key.empty() || !IsLineText(key) || !IsHexDigest(md5) || validator.empty() ||
      validator.size() > kMaxValidator || !IsLineText(validator) || size.empty() || size.size() > 18) {
    return false;
  }
  int64_t n = 0;
  for (char c : size) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // `out` is written only after every check has passed.
  out->key.assign(key);
  out->size = n;
  out->md5 = Lower(md5);
  out->validator.assign(validator);
  return true;
}

std::string ResumeValidator(const std::string* etag, const std::string* lastModified) {
  auto usable = [](const std::string* v) {
    return v && !v->empty() && v->size() <= kMaxValidator && IsLineText(*v);
  };
  // A weak tag ("W/...") may not be used with If-Range: it does not promise equal bytes.
  if (usable(etag) && (*etag)[0] == '"' && etag->size() >= 2 && etag->back() == '"') return *etag;
  if (usable(lastModified)) return *lastModified;
  // An empty result means Begin writes no record, so those bytes are not kept.
  return "";
}

bool IsResumable(std::string_view key, int64_t size, std::string_view md5) {
  // A file qualifies only from kMinResumableBytes on, and only with a one-line key and a 32-digit
  // md5.
  return size >= kMinResumableBytes && !key.empty() && IsLineText(key) && IsHexDigest(md5);
}

PartialFile::PartialFile(std::string dataPath, std::string recordPath, PartialRecord entry)
    : data_path_(std::move(dataPath)), record_path_(std::move(recordPath)), entry_(std::move(entry)) {
  // Lowered once, so Load's comparison with a parsed (lowered) record ignores the caller's letter
  // case.
  entry_.md5 = Lower(entry_.md5);
}

PartialFile::~PartialFile() {
  // A transfer still open at destruction keeps or drops its bytes by Interrupt's rules.
  if (file_) Interrupt();
}

int64_t PartialFile::Load(int64_t maxBytes) {
  CloseData();
  kept_ = 0;
  validator_.clear();
  std::string text;
  bool belongs = false;
  if (FILE* f = plat::OpenFile(record_path_.c_str(), "rb")) {
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    PartialRecord r;
    // One read of at most 1024 bytes; a record that fills the buffer is refused, since it may have
    // been cut off.
    belongs = n < sizeof buf && ParsePartialRecord(std::string_view(buf, n), &r) && r.key == entry_.key &&
              r.size == entry_.size && r.md5 == entry_.md5;
    if (belongs) validator_ = r.validator;
  }
  plat::FileInfo info;
  const bool hasData = plat::Stat(data_path_.c_str(), &info) && !info.isDirectory;
  // Data is kept only with a matching record and a size of 1..maxBytes. Otherwise both files are
  // deleted and 0 is returned.
  if (belongs && hasData && info.size > 0 && info.size <= maxBytes) {
    kept_ = info.size;
    return kept_;
  }
  validator_.clear();
  Discard();
  return 0;
}

bool PartialFile::WriteRecord(const std::string& validator) {
  PartialRecord r = entry_;
  r.validator = validator;
  const std::string text = FormatPartialRecord(r);
  FILE* f = plat::OpenFile(record_path_.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose runs even after a short write. A failed close also fails the record, which is then
  // deleted so no partial record stays.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) plat::DeleteFile(record_path_.c_str());
  return ok;
}

FILE* PartialFile::Begin(bool append, const std::string& validator) {
  CloseData();
  // Appending needs bytes kept by Load. With kept_ at 0, even an append starts over.
  if (append && kept_ > 0) {
    file_ = plat::OpenFile(data_path_.c_str(), "ab");
    plat::FileInfo info;
    // If Load kept 5000 bytes but the file now holds 4000, the result is null with errno EIO.
    if (file_ && (!plat::StatOpenFile(file_, &info) || info.size != kept_)) {
      // The kept bytes changed under us: they are no base for the rest.
      std::fclose(file_);
      file_ = nullptr;
      errno = EIO;
    }
    keepable_ = file_ != nullptr;
    return file_;
  }
  // From the start: the old record goes before the old bytes, so that no record ever
  // describes bytes it was not written for.
  plat::DeleteFile(record_path_.c_str());
  kept_ = 0;
  validator_ = validator;
  file_ = plat::OpenFile(data_path_.c_str(), "wb");
  if (!file_) return nullptr;
  // The bytes survive an interruption only when a validator exists and its record was written.
  keepable_ = !validator.empty() && WriteRecord(validator);
  return file_;
}

void PartialFile::CloseData() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

Status PartialFile::Finish(const std::string& target) {
  bool closed = true;
  if (file_) closed = std::fclose(file_) == 0;
  file_ = nullptr;
  // errno is saved right after fclose, before DeleteFile can change it.
  const int err = errno;
  // The record goes in every case, because the bytes are about to become the target or be deleted.
  plat::DeleteFile(record_path_.c_str());
  if (!closed) {
    plat::DeleteFile(data_path_.c_str());
    return ErrnoStatus("writing " + data_path_, err);
  }
  if (!plat::RenameReplace(data_path_.c_str(), target.c_str())) {
    const Status s = ErrnoStatus("renaming " + data_path_ + " to " + target, errno);
    plat::DeleteFile(data_path_.c_str());
    return s;
  }
  kept_ = 0;
  return Status::Ok();
}

void PartialFile::Interrupt() {
  // Before the body began nothing changed: what an earlier transfer kept stays.
  if (!file_) return;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  plat::FileInfo info;
  // Bytes stay only if they closed cleanly, were opened as keepable and at least one byte landed;
  // otherwise Discard removes them and their record.
  if (closed && keepable_ && plat::Stat(data_path_.c_str(), &info) && info.size > 0) return;
  Discard();
}

void PartialFile::Discard() {
  CloseData();
  plat::DeleteFile(record_path_.c_str());
  plat::DeleteFile(data_path_.c_str());
  // Resetting kept_ and keepable_ makes a later Begin start from the beginning.
  kept_ = 0;
  keepable_ = false;
}

}  // namespace pw
