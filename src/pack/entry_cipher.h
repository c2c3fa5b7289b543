// The cipher of package entries: DES (single key, ECB) over the whole 8-byte groups of a
// block, then a byte-wise XOR of the whole block with the key string.  A package object
// applies it exactly when it holds a non-empty key string.  The cipher owns its key text,
// so the package reader and writer and the single-file reader and writer keep nothing
// else; the file managers and the scanner, which only pass a key on, keep a PackageKey.
#pragma once

#include <cstdint>

namespace pw {

// The key text of the entry cipher, as every package object keeps it: at most 127
// characters (longer texts are cut), empty for no key.
class PackageKey {
 public:
  static constexpr int kMaxLength = 127;

  PackageKey() = default;
  explicit PackageKey(const char* text) { Set(text); }

  // Keeps the first 127 characters of `text`; null or "" clears the key.
  void Set(const char* text);
  // True when a non-empty key text is set.
  bool HasKey() const { return text_[0] != '\0'; }
  // The key text ("" for none), valid as long as the key is not changed.
  const char* Text() const { return text_; }
  int32_t Length() const { return length_; }

 private:
  char text_[kMaxLength + 1] = {};
  int32_t length_ = 0;
};

class EntryCipher {
 public:
  EntryCipher();

  // Keeps the key text (at most 127 characters, see PackageKey) and folds the DES key
  // from it.  A null or empty text clears the key.
  void SetKey(const char* keyText);
  void SetKey(const PackageKey& key) { SetKey(key.Text()); }
  // True when a non-empty key is set.
  bool HasKey() const { return key_.HasKey(); }
  const PackageKey& Key() const { return key_; }

  // Enciphers / deciphers `len` bytes in place: DES (ECB) over the whole 8-byte groups,
  // and the XOR with the key string over all `len` bytes (before DES when deciphering).
  // A length below 1, or a cipher without a key, leaves the buffer untouched.
  void Encipher(uint8_t* buf, int32_t len);
  void Decipher(uint8_t* buf, int32_t len);

 private:
  // The key text, the DES key folded from it, and its 16 round subkeys (two packed
  // words each) in enciphering and in deciphering order, computed by SetKey.
  PackageKey key_;
  uint8_t desKey_[8];
  uint32_t encKeys_[32];
  uint32_t decKeys_[32];
};

}  // namespace pw
