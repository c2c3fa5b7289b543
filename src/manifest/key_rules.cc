#include "manifest/key_rules.h"

#include <cstdio>
#include <cstring>

#include "support/strings.h"

namespace pw {

namespace {

inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsControl(char c) { return Byte(c) < 0x20 || Byte(c) == 0x7F; }

// Equal bytes with ASCII letter case ignored (other bytes compare exactly).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(Byte(a[i])) != AsciiLower(Byte(b[i]))) return false;
  }
  return true;
}

// Whether a path component names a Windows device whatever directory it is in.  Windows
// looks at the part before the first dot, with trailing spaces dropped ("NUL .txt" is the
// device too).
bool IsDeviceName(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoringAsciiCase(base, name)) return true;
  }
  if (base.size() != 4) return false;
  if (!EqualsIgnoringAsciiCase(base.substr(0, 3), "COM") && !EqualsIgnoringAsciiCase(base.substr(0, 3), "LPT")) {
    return false;
  }
  const unsigned char last = Byte(base[3]);
  // Digits, and the superscripts one, two and three of code page 1252.
  return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}

Status Refuse(const std::string& reason) { return Status::InvalidArgument(reason); }

// Built piece by piece: "literal" + std::string trips GCC 12's false -Wrestrict at -O3.
std::string Quoted(std::string_view component) {
  std::string out = "\"";
  out += PrintableKey(component);
  out += '"';
  return out;
}

// The rule for one path component (the bytes between separators).
Status CheckComponent(std::string_view c) {
  if (c.empty()) return Refuse("the key has an empty path component");
  if (c == "." || c == "..") return Refuse("the key has a " + Quoted(c) + " component");
  if (c.back() == '.' || c.back() == ' ') {
    return Refuse("the path component " + Quoted(c) +
                  " ends in a dot or a space, which Windows drops (it would name another file)");
  }
  if (IsDeviceName(c)) return Refuse("the path component " + Quoted(c) + " is a device name on Windows");
  return Status::Ok();
}

constexpr UpdaterFile kUpdaterFileTable[] = {
    {kLocalManifest, kUpdaterWorkingFile | kUpdaterNotInManifest},
    {kServerManifest, kUpdaterWorkingFile | kUpdaterNotInManifest},
    {kReservedManifestText, kUpdaterNotInManifest},
    {kDigestFile, kUpdaterWorkingFile | kUpdaterNotInManifest},
    {kManifestBuilder, kUpdaterNotInManifest},
    {kRebuiltManifest, kUpdaterWorkingFile},
    {kLocalManifestJournal, kUpdaterWorkingFile},
    // Fetched by a run that checks signatures, and published by a signed release beside
    // the manifest: a game file by this name would take its place on the server.
    {kManifestSignature, kUpdaterWorkingFile},
    {kDownloadFile, kUpdaterWorkingFile},
    {kPartialDownload, kUpdaterWorkingFile},
    {kPartialRecord, kUpdaterWorkingFile},
    {kUpdateLog, kUpdaterWorkingFile},
    {kTidyMarker, kUpdaterWorkingFile},
    // A game file by one of these names would be overwritten by the next compaction, or
    // by the new content of the executable waiting under it.
    {kTidyTempIndex, kUpdaterWorkingFile},
    {kTidyTempNames, kUpdaterWorkingFile},
    {kTidyTempData, kUpdaterWorkingFile},
    {kPendingClient, kUpdaterWorkingFile},
    {kPendingGame, kUpdaterWorkingFile},
};

}  // namespace

bool FitsManifest(std::string_view key) {
  return !key.empty() && key.size() <= kMaxVerKeyLength && key.find('\0') == std::string_view::npos;
}

Status CheckKey(std::string_view key) {
  if (key.empty()) return Refuse("the key is empty");
  if (key.size() > kMaxVerKeyLength) {
    return Refuse("the key is " + std::to_string(key.size()) + " bytes long; a manifest key holds at most " +
                  std::to_string(kMaxVerKeyLength));
  }
  if (key.find('\0') != std::string_view::npos) return Refuse("the key holds a NUL byte");
  if (IsSeparator(key[0])) return Refuse("the key is an absolute path");
  for (char c : key) {
    if (IsControl(c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", Byte(c));
      return Refuse(std::string("the key holds a control byte (") + hex + ")");
    }
    if (c == ':') return Refuse("the key holds a colon, which names a drive or a stream on Windows");
  }
  size_t start = 0;
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i < key.size() && !IsSeparator(key[i])) continue;
    Status s = CheckComponent(key.substr(start, i - start));
    if (!s.ok()) return s;
    start = i + 1;
  }
  return Status::Ok();
}

bool IsSafeKey(std::string_view key) { return CheckKey(key).ok(); }

bool IsSafeKey(const char* key) { return key && IsSafeKey(std::string_view(key)); }

std::string PrintableKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (IsControl(c)) c = '?';
  }
  return out;
}

std::span<const UpdaterFile> UpdaterFiles() { return kUpdaterFileTable; }

bool IsUpdaterFile(std::string_view key, unsigned roles) {
  for (const UpdaterFile& f : kUpdaterFileTable) {
    if ((f.roles & roles) != 0 && EqualsIgnoringAsciiCase(key, f.name)) return true;
  }
  return false;
}

std::string InstallTarget(std::string_view key) {
  if (EqualsIgnoringAsciiCase(key, "XelOnline.exe")) return kPendingClient;
  if (EqualsIgnoringAsciiCase(key, "DuRedida.exe")) return kPendingGame;
  return std::string(key);
}

}  // namespace pw
