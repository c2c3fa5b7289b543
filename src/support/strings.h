// String routines shared by every subsystem: ASCII case-insensitive comparison (the
// comparison of manifest keys, package names and paths), trimming, bounded copies,
// splitting and joining.
#pragma once

#include <cstddef>
#include <string>

namespace pw {

// _stricmp: compares ignoring the case of ASCII letters only; <0, 0, >0.
int StrICmp(const char* a, const char* b);
// _strnicmp over at most n characters.
int StrNICmp(const char* a, const char* b, size_t n);
// Lower-cases an ASCII letter; other bytes are returned unchanged.
inline unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Removes leading and trailing characters of `set` in place, moving the rest to the
// front; returns the new length.  A text of only such characters, or an empty text,
// becomes "" and the result is 0.  A null text returns 0.
int TrimSet(char* text, const char* set);
// TrimSet with the set of space, tab, CR and LF.
int Trim(char* text);
// Removes trailing characters of `set` in place and returns the new length.  When every
// character belongs to the set, or the text is empty, the text is left unchanged and the
// result is 0 (so a lone "/" stays "/").
int TrimRightSet(char* text, const char* set);
// TrimRightSet with the set "\\/" (backslash and slash).
int TrimSlashes(char* text);
// Copies at most n characters of `src` (strncpy: the rest of the n is NUL-padded) and
// always writes a NUL at position n, so `dest` needs n + 1 bytes.  A null `src` copies
// nothing.  Returns `dest`.
char* CopyBounded(char* dest, const char* src, size_t n);
// Copies `text` into `out` (which needs strlen(text) + 1 bytes), replacing each character
// of `delims` by a NUL and storing a pointer to each token's start (inside `out`) in
// `tokens`.  *count is the capacity of `tokens` on input.  When the text ends, *count
// becomes the number of tokens and the result is 0.  When the capacity is reached before
// the text ends, *count becomes the capacity, the rest is not copied and the result is
// -1.  Consecutive delimiters give empty tokens; an empty text gives one empty token.
int SplitToPointers(const char* text, const char* delims, char* out, char** tokens, int* count);
// Writes `strings` in order with `sep` between each two into `out` (sized by the caller;
// must not overlap the inputs); a count below 1 writes "" and null entries count as "".
// Returns 0.
int JoinWith(char* const* strings, int count, const char* sep, char* out);
// printf into a string of whatever length the text needs.
std::string FormatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// snprintf into a fixed buffer that never overflows and is always terminated.
int FormatBounded(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace pw
