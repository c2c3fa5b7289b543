// The end-to-end tests' launcher: finds UpdateGame in the shared library the way a
// launcher does (LoadLibraryA / dlopen), one file per platform.
#pragma once

#include "patchwell/patchwell.h"

using UpdateGameFn = void(PATCHWELL_CDECL*)(HostCallback, int);

// The library's UpdateGame, or null (with a message on stderr) when it cannot be loaded.
UpdateGameFn LoadUpdateGame();
