// Making release keys and signing with them, for `patchwell keygen` and `patchwell
// release --sign-key`.  The POSIX tool does both with OpenSSL's libcrypto
// (signing_posix.cc); the Windows tool does neither (signing_win32.cc says so): keys are
// made and releases signed on the machine that builds them, and launchers only verify,
// which every build does through the library (support/signature.h).
//
// Keys are PEM files: the private key as PKCS#8 ("-----BEGIN PRIVATE KEY-----"), the
// public key as SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"), ECDSA on P-256.
#pragma once

#include <memory>
#include <string>

#include "platform/crypto.h"
#include "support/signature.h"

namespace pw::tool {

// False where this build cannot make keys or sign (the Windows tool).
bool CanSign();

// Makes a new P-256 key pair and writes it: the private key to `privatePath` (created
// afresh, readable by its owner only), the public key to `publicPath`.  Neither file
// may exist yet.  On failure neither is left behind; false with a one-line reason.
bool GenerateKeyFiles(const std::string& privatePath, const std::string& publicPath, std::string* error);

// A private key loaded for signing.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Reads a PEM private key file (PKCS#8, or the "EC PRIVATE KEY" form OpenSSL's older
  // commands write), which must be an unencrypted ECDSA P-256 key.  False with a
  // one-line reason.
  bool Load(const std::string& path, std::string* error);
  // The key's public half, as the library takes it.
  const P256Point& publicKey() const { return public_; }
  // The DER signature of a SHA-256 digest, as `openssl dgst -sha256 -sign` makes it
  // over the message.  False with a reason.
  bool SignDigest(const uint8_t digest[plat::kSha256Size], std::string* der, std::string* error) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  P256Point public_{};
};

}  // namespace pw::tool
