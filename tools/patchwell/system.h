// What the tool needs from the operating system beyond the library's platform layer:
// whether the output is a terminal and how wide it is, the interrupt key, where the
// executable lives, and loading the library the way a launcher does.  One file per
// platform implements it (system_posix.cc, system_win32.cc).
#pragma once

#include <string>

#include "patchwell/patchwell.h"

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

// Loads the update library and looks up UpdateGame by name: on Windows
// LoadLibraryA("<executable dir>\\Patchwell.dll"); elsewhere dlopen of libpatchwell.so
// from $PATCHWELL_LIBRARY, beside the executable, or where the build put it.  The library
// stays loaded for the life of the process.  Null, with a one-line reason in *error,
// when it cannot be loaded or does not export UpdateGame.
UpdateGameFn LoadUpdateGame(std::string* error);

}  // namespace pw::tool
