// The system's cryptography, for release signatures: SHA-256 and the verification of
// ECDSA signatures on the NIST P-256 curve.  Nothing here is written by hand: POSIX builds
// call OpenSSL's libcrypto (crypto_posix.cc), Windows builds the system's bcrypt.dll
// (crypto_win32.cc), which is loaded from the system directory when first needed, so the
// library's import table stays what it was and a system without it (Windows XP) still
// loads the library; only a run that must check a signature fails there.
//
// Every value travels as big-endian bytes, the way the standards write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pw::plat {

inline constexpr size_t kSha256Size = 32;
// A P-256 public key: the point's X and Y coordinates, 32 bytes each.
inline constexpr size_t kP256PointSize = 64;
// A P-256 signature: r and s, 32 bytes each.
inline constexpr size_t kP256SignatureSize = 64;

// One SHA-256 computation.  Construct, Update any number of times, Finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the system offers no SHA-256 (bcrypt.dll missing); every later call then
  // fails too.
  bool ok() const;
  // Adds `size` bytes.  False when the provider failed (the digest is then lost).
  bool Update(const void* data, size_t size);
  // Writes the digest.  False when the provider failed at any point or Finish was
  // already called.
  bool Finish(uint8_t digest[kSha256Size]);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class SignatureCheck {
  kValid,        // the signature is the key's over this digest
  kInvalid,      // it is not (also: the point is not on the curve, r or s out of range)
  kUnavailable,  // the system cannot verify P-256 signatures at all
};

// Verifies the ECDSA P-256 signature `signature` (r || s) of the SHA-256 digest `digest`
// with the public key `point` (X || Y).  Keeps nothing.
SignatureCheck VerifyP256(const uint8_t point[kP256PointSize], const uint8_t digest[kSha256Size],
                          const uint8_t signature[kP256SignatureSize]);

}  // namespace pw::plat
