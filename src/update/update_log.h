// The update log "UpdateLog.txt": appended to by every run, never truncated or rotated.
// Every text is written exactly as formatted, with no stamp or prefix of its own; the
// file is opened and closed for every text, so a crash loses nothing already written.
#pragma once

#include <cstdarg>
#include <ctime>
#include <string>

namespace pw {

// Appends one printf-formatted text to the log file at `path`.  0 when it was written,
// -1 when the file cannot be opened (the text is then lost; callers go on).
int AppendLog(const std::string& path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int AppendLogV(const std::string& path, const char* fmt, va_list ap);
// Appends a text that is already formatted, unchanged (a '%' in it stays a '%').
int AppendLogText(const std::string& path, const char* text);

// Formats `t` as local time "%04d-%02d-%02d %02d:%02d:%02d" into buf (at least 20 bytes)
// and returns buf; the empty text when the time cannot be converted.
char* FormatTime(time_t t, char* buf);

}  // namespace pw
