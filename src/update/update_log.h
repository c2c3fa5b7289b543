// Time stamps of the update log.
#pragma once

#include <ctime>

namespace pw {

// Formats `t` as local time "%04d-%02d-%02d %02d:%02d:%02d" into buf (at least 20 bytes)
// and returns buf; the empty text when the time cannot be converted.
char* FormatTime(time_t t, char* buf);

}  // namespace pw
