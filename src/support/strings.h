// String routines shared by every subsystem: ASCII case-insensitive comparison (the
// comparison of manifest keys, package names and paths), trimming, bounded copies,
// splitting and joining.
#pragma once

#include <cstddef>

namespace pw {

// _stricmp: compares ignoring the case of ASCII letters only; <0, 0, >0.
int StrICmp(const char* a, const char* b);
// _strnicmp over at most n characters.
int StrNICmp(const char* a, const char* b, size_t n);
// Lower-cases an ASCII letter; other bytes are returned unchanged.
inline unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Removes leading and trailing characters of `set`, in place; returns the new length.
int TrimSet(char* text, const char* set);
// TrimSet with space, tab, CR and LF.
int Trim(char* text);
// Removes trailing characters of `set` in place and returns the new length; when every
// character belongs to the set, or the text is empty, it is left unchanged and 0 returned.
int TrimRightSet(char* text, const char* set);
// TrimRightSet with "\\/".
int TrimSlashes(char* text);
// strncpy of at most n characters, then a NUL at position n (dest needs n + 1 bytes).
char* CopyBounded(char* dest, const char* src, size_t n);
// Copies `text` into `out`, cutting it at every delimiter into NUL-terminated tokens whose
// starts go to `tokens`.  *count is the capacity of `tokens` on input and the number of
// tokens on output.  -1 when the capacity is reached before the text ends, else 0.
int SplitToPointers(const char* text, const char* delims, char* out, char** tokens, int* count);
// Writes the strings with `sep` between each two into `out`; count < 1 writes "".
int JoinWith(char* const* strings, int count, const char* sep, char* out);
// snprintf into a fixed buffer that never overflows and is always terminated.
int FormatBounded(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace pw
