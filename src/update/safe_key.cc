/*
 * Checks manifest keys before the updater writes them. IsSafeKey walks the key component by
 * component, IsUpdaterFile matches the run's own file names, and PrintableKey masks control bytes
 * for logs and messages.
 */
#include "update/safe_key.h"

#include <cstring>

#include "support/strings.h"

namespace pw {

bool IsSafeKey(const char* key) {
  if (!key || !*key) return false;
  const size_t len = std::strlen(key);
  if (len > 254 || key[0] == '/' || key[0] == '\\') return false;
  size_t start = 0;
  // Running on to i == len lets the terminating NUL close the last component, so a trailing ".."
  // as in "a/.." is caught.
  for (size_t i = 0; i <= len; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (i < len && (c < 0x20 || c == 0x7F || c == ':')) return false;
    if (i == len || c == '/' || c == '\\') {
      const size_t n = i - start;
      if ((n == 1 && key[start] == '.') || (n == 2 && key[start] == '.' && key[start + 1] == '.')) {
        return false;
      }
      start = i + 1;
    }
  }
  return true;
}

bool IsUpdaterFile(const char* key) {
  static const char* const kOwn[] = {"Ver.dat",    "NewVer.dat",    "TempVer.dat", "Update.txt",
                                     "Update.tmp", "UpdateLog.txt", "tmp.swap"};
  for (const char* own : kOwn) {
    if (key && StrICmp(key, own) == 0) return true;
  }
  return false;
}

std::string PrintableKey(const std::string& key) {
  std::string out = key;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so multibyte names still read.
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

}  // namespace pw
