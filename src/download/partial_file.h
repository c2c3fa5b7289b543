// The kept bytes of an interrupted transfer, so that the next attempt (a retry within the
// run, or the next run) asks only for the rest.
//
// A file of at least kMinResumableBytes whose manifest entry is known (its size and
// digest) is received into the partial file instead of "Update.tmp", beside a small
// record of what the bytes belong to: the manifest key, the entry's size and digest, and
// the server's validator of the content (a strong ETag, else its Last-Modified).  The
// record is written before the first byte of the body.  When the body is whole the
// record goes and the partial file is renamed to "Update.tmp"; when the transfer ends
// early (a broken connection, a time-out, a stop, a killed process) both stay.  The next
// transfer of the same entry sends "Range: bytes=N-" with "If-Range: <validator>": the
// server answers 206 with the rest, which is appended, or 200 with the whole file (it
// changed), which starts over.  Bytes that do not belong to the entry being fetched
// (another key, size or digest, no record, a damaged record) are deleted.  The digest
// check after the download still guards the result.
//
// The two file names are the updater's own (see the key rules); the caller passes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/status.h"

namespace pw {

// The smallest file whose interrupted transfer is kept: below it a transfer is cheap to
// repeat, and the record would cost more than it saves.
inline constexpr int64_t kMinResumableBytes = 1024 * 1024;

// What the bytes of a partial file belong to.
struct PartialRecord {
  std::string key;        // the manifest key
  int64_t size = -1;      // the entry's size
  std::string md5;        // the entry's digest, 32 hexadecimal digits (lowercase)
  std::string validator;  // the server's strong ETag ("\"...\"") or its Last-Modified date
};

// The record's text: "patchwell-partial 1", then one "name value" line each for key,
// size, md5 and validator.
std::string FormatPartialRecord(const PartialRecord& record);
// Reads a record's text; false (the output untouched) unless every line is there and
// well formed.
bool ParsePartialRecord(std::string_view text, PartialRecord* record);

// The validator a response offers for resuming: its ETag when that is strong (quoted,
// no "W/"), else its Last-Modified; "" when it has neither, or only values a request
// line cannot carry (control bytes, more than 200 bytes).
std::string ResumeValidator(const std::string* etag, const std::string* lastModified);

// True when a manifest entry's transfer may be kept: a key and digest fit for a record
// line, and at least kMinResumableBytes.
bool IsResumable(std::string_view key, int64_t size, std::string_view md5);

// The partial file of one transfer.  Not copyable; an open data file is closed (and
// kept or dropped as by Interrupt) by the destructor.
class PartialFile {
 public:
  // The data and record files (paths as the platform names them) and the manifest
  // entry the transfer is for (its validator is not used).
  PartialFile(std::string dataPath, std::string recordPath, PartialRecord entry);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Looks at what an earlier transfer left.  Its bytes are kept when the record names
  // this entry and has a validator, and the data holds 1 to `maxBytes` bytes; anything
  // else there is deleted.  Returns the bytes kept (0: none).
  int64_t Load(int64_t maxBytes);
  // The bytes kept by the last Load, and the validator they were received under.
  int64_t kept() const { return kept_; }
  const std::string& validator() const { return validator_; }

  // The body begins.  With `append` the response carries the bytes from kept() on and
  // they are added to the kept ones; otherwise it carries the whole file and the kept
  // bytes are dropped.  `validator` is the response's (ResumeValidator; "": nothing of
  // this transfer will be kept).  The record is written first, then the data file is
  // opened.  Returns the open file, owned by this object, or null (errno says why).
  FILE* Begin(bool append, const std::string& validator);
  // The body is whole: closes the data file, removes the record and renames the data
  // to `target`, replacing it.  The I/O failure when a step fails (the files are then
  // deleted).
  Status Finish(const std::string& target);
  // The transfer ended before the body was whole: closes the data file and keeps it with
  // its record when they can be resumed (a validator and at least one byte), else
  // deletes both.  Before Begin it changes nothing.
  void Interrupt();
  // Deletes both files, closing the data file first.
  void Discard();

 private:
  bool WriteRecord(const std::string& validator);
  void CloseData();

  std::string data_path_;
  std::string record_path_;
  PartialRecord entry_;
  int64_t kept_ = 0;
  std::string validator_;
  FILE* file_ = nullptr;
  bool keepable_ = false;  // the open data file has a record
};

}  // namespace pw
