// The rules about manifest keys and the updater's own files, in one place: what a
// manifest can carry, which keys the updater may turn into files, which names belong to
// the updater itself, and which name a downloaded file is installed under.
//
// The update client (which keys it fetches), the directory scan (which keys it records),
// the manifest reader and writer, and the tool's `release` (which names it publishes) and
// `verify` (what it checks) all ask here, so a release can never publish a key that a
// client refuses, and the client never writes a file that a release would not publish.
//
// A key is a relative path as a byte string in the game's code page, never re-encoded.
// Its components end at "/" or "\\": the client runs on Windows, where both separate.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/status.h"

namespace pw {

// ---- what a manifest can carry ---------------------------------------------------

// The longest key a manifest can hold: a record's length is one byte, and an entry's
// name field keeps a terminator in 255 bytes.
inline constexpr size_t kMaxVerKeyLength = 254;

// True for a key a manifest file can carry: 1 to kMaxVerKeyLength bytes, no NUL byte.
// Says nothing about whether the key is a path the updater may write (see IsSafeKey).
bool FitsManifest(std::string_view key);

// ---- the key-safety rule ---------------------------------------------------------
//
// A key is safe when writing it below the game directory writes exactly the file it
// names there, on Linux and on Windows alike (a release is the same for every platform).
// It is refused when
//   - it does not fit a manifest (empty, longer than 254 bytes, a NUL byte);
//   - it is absolute: it starts with "/" or "\\";
//   - it holds a control byte (0x01-0x1F, 0x7F) or a ":" (a drive or a stream on Windows);
//   - a component is empty ("a//b", "a/"), "." or "..";
//   - a component ends in "." or " ": Windows drops those, so "UpdateLog.txt." or
//     "Ver.dat " would name the real "UpdateLog.txt" and "Ver.dat";
//   - a component is a Windows device name: its part before the first ".", trailing
//     spaces dropped, is CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9 or LPT0-LPT9
//     (also COM and LPT followed by the code page 1252 superscripts 1, 2, 3: bytes B9,
//     B2, B3), ASCII letter case ignored: "con", "Aux.txt", "data/COM1.dat".
// Bytes 0x80-0xFF are ordinary name bytes.

// Ok for a safe key; otherwise InvalidArgument with a one-line reason naming the rule
// (for instance "the key holds a control byte (0x09)"), control bytes of the key shown as
// "?".
Status CheckKey(std::string_view key);

// CheckKey(key).ok().  The const char* form is false for null.
bool IsSafeKey(std::string_view key);
bool IsSafeKey(const char* key);

// The key as it may be shown in a log line or a message: control bytes become "?".
std::string PrintableKey(std::string_view key);

// ---- the updater's own files -------------------------------------------------------
//
// Files the updater keeps in the game directory, by the name it uses there.

inline constexpr char kLocalManifest[] = "Ver.dat";           // what is installed
inline constexpr char kServerManifest[] = "NewVer.dat";       // the server's manifest
inline constexpr char kRebuiltManifest[] = "TempVer.dat";     // a scan's result, then Ver.dat
inline constexpr char kLocalManifestJournal[] = "Ver.journal"; // verified since Ver.dat was written
inline constexpr char kDigestFile[] = "Update.txt";           // MD5 of the server manifest
inline constexpr char kManifestSignature[] = "NewVer.sig";   // signatures of the server manifest
inline constexpr char kDownloadFile[] = "Update.tmp";         // where every download lands
inline constexpr char kPartialDownload[] = "Update.part";     // an interrupted large download's
inline constexpr char kPartialRecord[] = "Update.part.inf";   //   bytes, and what they belong to
inline constexpr char kUpdateLog[] = "UpdateLog.txt";         // the update log
inline constexpr char kTidyMarker[] = "tmp.swap";             // a tidy swap is under way
inline constexpr char kTidyTempBase[] = "tmp";                // the tidy pass's temporary package
inline constexpr char kTidyTempIndex[] = "tmp.idx";           //   its three files, overwritten
inline constexpr char kTidyTempNames[] = "tmp.nam";           //   by every compaction
inline constexpr char kTidyTempData[] = "tmp.dat";
inline constexpr char kPendingClient[] = "XelOnline.new";     // a game executable's new content
inline constexpr char kPendingGame[] = "DuRedida.new";        //   waiting for the launcher
inline constexpr char kReservedManifestText[] = "NewVer.txt"; // reserved, never read or written
inline constexpr char kManifestBuilder[] = "VerManager.exe";  // the server's manifest builder

// The roles an own file plays (bit flags).  Every own file is never published.
enum UpdaterFileRole : unsigned {
  // A file an update run reads or writes: a server key naming it is never fetched.
  kUpdaterWorkingFile = 1u << 0,
  // A name never written into a manifest file (FileVerMgr::m_vecExclude).
  kUpdaterNotInManifest = 1u << 1,
  kUpdaterAnyRole = ~0u,
};

struct UpdaterFile {
  const char* name;
  unsigned roles;  // UpdaterFileRole bits
};

// Every own file with its roles.  The names that are never in a manifest come first, in
// the order FileVerMgr keeps them: "Ver.dat", "NewVer.dat", "NewVer.txt", "Update.txt",
// "VerManager.exe".
std::span<const UpdaterFile> UpdaterFiles();

// True when `key` is, as a whole key with ASCII letter case ignored, the name of an own
// file that plays one of `roles`.  Only files directly in the game directory count:
// "sub/Ver.dat" is not one.
bool IsUpdaterFile(std::string_view key, unsigned roles = kUpdaterAnyRole);

// ---- where a downloaded file is installed ----------------------------------------

// The name a downloaded key is installed under.  The two game executables are never
// overwritten in place (the launcher may be running them): "XelOnline.exe" is installed
// as "XelOnline.new" and "DuRedida.exe" as "DuRedida.new", ASCII letter case of the key
// ignored, and the launcher moves them.  Every other key, "DuRedidaD.exe" included, is
// its own target.
std::string InstallTarget(std::string_view key);

}  // namespace pw
