// Release signatures: the public keys a launcher trusts and the signature file a signed
// release carries beside its server manifest, both in the encodings OpenSSL writes, and
// their verification (SHA-256 and ECDSA P-256, by the system's provider in
// platform/crypto.h).
//
// Trusted keys are given as text: one or more PEM blocks
//     -----BEGIN PUBLIC KEY-----
//     (base64 of the key's SubjectPublicKeyInfo, DER)
//     -----END PUBLIC KEY-----
// of ECDSA keys on the P-256 curve (prime256v1, secp256r1) with an uncompressed point,
// separated by white space and nothing else: what `openssl pkey -pubout` and `patchwell
// keygen` write, so the text of several such files put one after the other.
//
// A signature file holds one or more ECDSA signatures, each DER-encoded as
// SEQUENCE { INTEGER r, INTEGER s } (what `openssl dgst -sha256 -sign KEY` writes), back
// to back.  The signed message is the exact bytes of the signed file; the signature is
// over their SHA-256 digest.  The file is trusted when any of its signatures verifies
// with any trusted key, so a release may carry signatures by the old and the new key
// while launchers move from one to the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "support/status.h"

namespace pw {

// The largest signature file a client reads: 56 signatures of at most 72 bytes each.
inline constexpr size_t kMaxSignatureFileBytes = 4096;

using P256Point = std::array<uint8_t, plat::kP256PointSize>;          // X || Y
using P256Signature = std::array<uint8_t, plat::kP256SignatureSize>;  // r || s

// Reads trust text (see above) into `keys` (replaced).  Text that is empty or white space
// only holds no key: ok with no keys.  Otherwise InvalidArgument naming the first problem
// and the key it is in ("key 2 is a private key ..."); nothing is kept then.
Status ParseTrustedKeys(std::string_view text, std::vector<P256Point>* keys);

// The PEM text of one public key, as ParseTrustedKeys reads it back (64 base64
// characters a line, "\n" line ends).
std::string PublicKeyPem(const P256Point& key);

// Reads a signature file (see above) into `signatures` (replaced).  Corrupt when it is
// empty, larger than kMaxSignatureFileBytes, or anything in it is not a DER signature
// with r and s in 1 .. 2^256-1 (minimal encodings only, nothing after the last one).
Status ParseSignatureFile(std::string_view bytes, std::vector<P256Signature>* signatures);

// The DER encoding of one signature, as ParseSignatureFile reads it back.
std::string SignatureDer(const P256Signature& signature);

// SHA-256 of a file read through the platform layer.  NotFound or IoError when it
// cannot be read whole, IoError when the system offers no SHA-256.
Status Sha256File(const char* path, uint8_t digest[plat::kSha256Size]);

// Checks that one of `signatures` is, with one of `keys`, the signature of the SHA-256
// digest `digest`.  Ok with the index of the key in *keyIndex (may be null).  Corrupt
// when no signature verifies with any key ("not signed by a trusted key");
// InvalidArgument when `keys` or `signatures` is empty; IoError when the system cannot
// check ECDSA P-256 signatures.
Status VerifySignedDigest(const uint8_t digest[plat::kSha256Size], const std::vector<P256Signature>& signatures,
                          const std::vector<P256Point>& keys, size_t* keyIndex = nullptr);

// VerifySignedDigest over the exact bytes of the file at `path`; its read failures as
// Sha256File (NotFound, IoError).
Status VerifySignedFile(const char* path, const std::vector<P256Signature>& signatures,
                        const std::vector<P256Point>& keys, size_t* keyIndex = nullptr);

}  // namespace pw
