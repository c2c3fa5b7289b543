// Which manifest keys the updater may write: only paths that stay inside the game
// directory.
#pragma once

#include <string>

namespace pw {

// False for a key that is empty, longer than 254 bytes, absolute (starts with "/" or
// "\\"), holds a ":" (a drive or a stream), a control byte, or a "." or ".." component
// (components end at "/" or "\\").  Such keys are never downloaded or written.
bool IsSafeKey(const char* key);

// True for the files the update run itself keeps in the game directory ("Ver.dat",
// "NewVer.dat", "TempVer.dat", "Update.txt", "Update.tmp", "UpdateLog.txt", "tmp.swap"),
// ignoring letter case.  A server key naming one of them is not fetched.
bool IsUpdaterFile(const char* key);

// The key as it may be shown in a log line or a message: control bytes become "?".
std::string PrintableKey(const std::string& key);

}  // namespace pw
