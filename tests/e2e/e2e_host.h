// The end-to-end tests' launcher: finds UpdateGame in the shared library the way a
// launcher does (LoadLibraryA / dlopen), one file per platform.
#pragma once

#include "patchwell/patchwell.h"

using UpdateGameFn = void(PATCHWELL_CDECL*)(HostCallback, int);

// The library's UpdateGame, or null (with a message on stderr) when it cannot be loaded.
UpdateGameFn LoadUpdateGame();
// Ends this process abruptly `micros` microseconds from now, from a thread of its own,
// the way a crash or a killed task would: SIGKILL on POSIX, TerminateProcess on Windows.
// Nothing is flushed and no handler runs.
void KillSelfAfter(long long micros);
