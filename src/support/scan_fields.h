// A field scanner for configuration values: one line is cut into fields at a delimiter
// and each field converted into a typed output, driven by a small format string, in the
// manner of sscanf but with explicit delimiters and awareness of double-byte characters.
#pragma once

#include <cstddef>

namespace pw {

// Scans `line` into the outputs that follow, one format character per field:
//
//   char  field conversion                                  outputs (varargs, in order)
//   '*'   skip the field                                    none
//   's'   copy the field text, trimmed of blanks            char* buf, size_t size
//   'a'   copy the rest of the line from the field's start  char* buf, size_t size
//         (delimiters included), trimmed; ends the scan
//   'b'   1 if the trimmed text starts with "1" or equals   uint8_t*
//         "true" in any letter case, else 0
//   'd'   number                                            int32_t*
//   'o'   number, low 16 bits                               uint16_t*
//   'y'   number, low 8 bits                                uint8_t*
//   'f'   atof of the text                                  float*
//
// Text outputs always take a buffer AND its size in bytes, passed as a size_t (use
// sizeof(buf)); the text is cut to size - 1 characters and NUL-terminated, and a size of
// 0 receives nothing.  Numbers skip leading blanks; "0x" or "0X" introduces hexadecimal,
// anything else is read as decimal (atoi; values beyond 32 bits are clamped).  Fields
// converted by b, d, o, y and f are first cut to 127 characters.
//
// `delimiter` is matched as a whole string; an empty (or null) delimiter means any one of
// space, tab, CR and LF, and runs of those between fields are skipped.  A lead byte of a
// double-byte character (0x81 to 0xFE) always takes the next byte with it, so a
// delimiter is never found in the second half of such a character.  Trailing blanks of
// the line are ignored; the last field runs to the end of the line.
//
// Returns the number of format positions consumed (fields converted or skipped).  The
// scan stops early, without counting the field, at a format character outside the table
// or a null output pointer.  Outputs past the returned count are left untouched; there
// is no other error report, so a caller compares the count with the fields it requires.
int ScanFields(const char* format, const char* line, const char* delimiter, ...);

}  // namespace pw
