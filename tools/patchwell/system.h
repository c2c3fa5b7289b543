// What the tool needs from the operating system beyond the library's platform layer:
// whether the output is a terminal and how wide it is, the interrupt key, where the
// executable lives, and loading the library the way a launcher does.  One file per
// platform implements it (system_posix.cc, system_win32.cc).
#pragma once

#include <string>

#include "patchwell/patchwell.h"
#include "support/status.h"

namespace pw::tool {

// UpdateGame as a launcher sees it after looking it up by name.
using UpdateGameFn = void(PATCHWELL_CDECL*)(HostCallback callback, int mode);

// True when standard output is an interactive terminal (a console on Windows).
bool StdoutIsTerminal();
// Columns of the terminal on standard output; 80 when it cannot be told.
int TerminalColumns();

// Installs the interrupt handler (SIGINT, or the console's Ctrl-C and Ctrl-Break): the
// first interrupt only raises a flag that the program polls; a second one while the flag
// is raised ends the process the usual way.
void InstallInterruptHandler();
// True once an interrupt arrived since the handler was installed or the flag cleared.
bool InterruptRequested();
// Raises the flag as an interrupt would (tests) or clears it.
void SetInterruptFlag(bool raised);

// Switches standard output to binary mode (Windows converts line feeds otherwise).
void SetStdoutBinary();

// The directory that holds the running executable, without a trailing separator; empty
// when it cannot be told.
std::string ExecutableDir();

// The server tree's files (`patchwell release`): a file of an earlier release put under
// another name without copying its bytes (a hard link; a copy where the file system
// cannot link), and the one switch between releases.
//
// LinkOrCopyFile makes `target` (which must not exist) hold the bytes of `existing`.
Status LinkOrCopyFile(const std::string& existing, const std::string& target);
// Points the symbolic link `link` at the directory `target` (a path relative to the
// link's directory) in one step: a new link beside it is renamed over the old one, so a
// reader of `link` finds the old target or the new one, never nothing.
Status SwitchLink(const std::string& link, const std::string& target);
// The last path component of the directory the link `link` points to; false when
// `link` is not a symbolic link to a directory.
bool LinkTargetName(const std::string& link, std::string* name);
// Removes the symbolic link `link` (not what it points to).
void RemoveLink(const std::string& link);

// Loads the update library and looks up UpdateGame by name: on Windows
// LoadLibraryA("<executable dir>\\Patchwell.dll"); elsewhere dlopen of libpatchwell.so
// from $PATCHWELL_LIBRARY, beside the executable, in ../lib as installed
// (libpatchwell.so.<major>), or where the build put it.  The library
// stays loaded for the life of the process.  Null, with a one-line reason in *error,
// when it cannot be loaded or does not export UpdateGame.  `loaded`, when given,
// receives the path of the library that was loaded.
UpdateGameFn LoadUpdateGame(std::string* error, std::string* loaded = nullptr);

}  // namespace pw::tool
