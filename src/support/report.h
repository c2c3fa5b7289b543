// The one channel from the library's lower layers to the host: the callback of the
// current run.  The update client sets it for the length of a run; while it is null,
// code that reports through it sends nothing.
#pragma once

#include <cstdint>

namespace pw {

// Same signature as the host callback of the public header: int (int code, char* a, char* b).
using ReportCallback = int (*)(int code, char* a, char* b);

// The run's callback, process-wide (one update run at a time per process).
extern ReportCallback g_pCallback;

// Calls g_pCallback with (code, a, b); 0 when no callback is registered.
int ReportToHost(int code, char* a, char* b);
// Sends a message: code 301 with the detail value as a plain integer and the text.
// Returns the host's answer, 0 when no callback is registered.
int ReportMessage(int detail, const char* text);

}  // namespace pw
