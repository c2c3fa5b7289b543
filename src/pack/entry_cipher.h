// The cipher of package entries: DES (single key, ECB) over the whole 8-byte groups of a
// block, then a byte-wise XOR of the whole block with the key string.  A package object
// applies it exactly when it holds a non-empty key string.
#pragma once

#include <cstdint>

namespace pw {

class EntryCipher {
 public:
  EntryCipher();

  // Points the cipher at the owner's copy of the key string (at most 127 characters,
  // kept alive by the owner) and folds the DES key from it.  A null or empty string
  // clears the key.
  void SetKey(const char* keyString);
  // True when a non-empty key string is set.
  bool HasKey() const { return keyLen_ > 0; }

  // Enciphers / deciphers `len` bytes in place: DES (ECB) over the whole 8-byte groups,
  // and the XOR with the key string over all `len` bytes (before DES when deciphering).
  // A length below 1, or a cipher without a key, leaves the buffer untouched.  Always
  // true.
  bool Encipher(uint8_t* buf, int32_t len);
  bool Decipher(uint8_t* buf, int32_t len);

 private:
  // The DES key folded from the key string, and its 16 round subkeys (two packed words
  // each) in enciphering and in deciphering order, computed by SetKey.
  uint8_t desKey_[8];
  const char* key_ = nullptr;
  int32_t keyLen_ = 0;
  uint32_t encKeys_[32];
  uint32_t decKeys_[32];
};

}  // namespace pw
