// The system's cryptography on POSIX: OpenSSL's libcrypto (EVP digests, EC keys read
// from their SubjectPublicKeyInfo encoding, ECDSA verification).
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

namespace pw::plat {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
};

Sha256::Sha256() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  state_->failed = state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() {
  if (state_->ctx) EVP_MD_CTX_free(state_->ctx);
}

bool Sha256::ok() const { return !state_->failed; }

bool Sha256::Update(const void* data, size_t size) {
  if (state_->failed) return false;
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) state_->failed = true;
  return !state_->failed;
}

bool Sha256::Finish(uint8_t digest[kSha256Size]) {
  unsigned int length = 0;
  if (state_->failed || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1 || length != kSha256Size) {
    state_->failed = true;
    return false;
  }
  state_->failed = true;  // one digest per computation
  return true;
}

namespace {

// The SubjectPublicKeyInfo of a P-256 key up to its point: SEQUENCE { SEQUENCE {
// id-ecPublicKey, prime256v1 }, BIT STRING { 0x04 (uncompressed) ... } }.
constexpr uint8_t kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                   0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                   0x07, 0x03, 0x42, 0x00, 0x04};

}  // namespace

SignatureCheck VerifyP256(const uint8_t point[kP256PointSize], const uint8_t digest[kSha256Size],
                          const uint8_t signature[kP256SignatureSize]) {
  uint8_t spki[sizeof kSpkiPrefix + kP256PointSize];
  std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(spki + sizeof kSpkiPrefix, point, kP256PointSize);
  const unsigned char* in = spki;
  // Reading the key checks that the point lies on the curve.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &in, static_cast<long>(sizeof spki));
  if (!key) {
    ERR_clear_error();
    return SignatureCheck::kInvalid;
  }

  // OpenSSL takes the signature DER-encoded.
  SignatureCheck result = SignatureCheck::kInvalid;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature, 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature + 32, 32, nullptr);
  unsigned char* der = nullptr;
  int derLength = -1;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    derLength = i2d_ECDSA_SIG(sig, &der);
  }
  EVP_PKEY_CTX* ctx = derLength > 0 ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  if (ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1) {
    // 1: valid; 0: not this key's signature; negative: malformed (also not valid).
    if (EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), digest, kSha256Size) == 1) {
      result = SignatureCheck::kValid;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return result;
}

}  // namespace pw::plat
