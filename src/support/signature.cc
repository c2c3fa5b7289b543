#include "support/signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace pw {

namespace {

// The SubjectPublicKeyInfo of a P-256 key with an uncompressed point, up to the point:
// SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, BIT STRING { 04 X Y } }.
// DER is canonical, so every such key starts with exactly these bytes.
constexpr uint8_t kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                       0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                       0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// The same key with a compressed point (02 or 03, then X).
constexpr uint8_t kP256CompressedSpkiPrefix[] = {0x30, 0x39, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
                                                 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
                                                 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03,
                                                 0x22, 0x00};
// id-ecPublicKey as it appears in any EC key's SubjectPublicKeyInfo.
constexpr uint8_t kEcPublicKeyOid[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};

constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPublicKeyLabel = "PUBLIC KEY";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool Contains(std::string_view bytes, const uint8_t* needle, size_t n) {
  return bytes.find(std::string_view(reinterpret_cast<const char*>(needle), n)) != std::string_view::npos;
}

int Base64Value(char c) {
  const char* at = std::strchr(kBase64Alphabet, c);
  return c != '\0' && at ? static_cast<int>(at - kBase64Alphabet) : -1;
}

// Strict base64 (RFC 4648 with padding); white space between characters is skipped.
// False for any other character, a wrong length or padding anywhere but the end.
bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  uint32_t group = 0;
  int inGroup = 0, padding = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      if (inGroup < 2) return false;
      ++padding;
      ++inGroup;
    } else {
      const int v = Base64Value(c);
      if (v < 0 || padding > 0) return false;
      group = (group << 6) | static_cast<uint32_t>(v);
      ++inGroup;
    }
    if (inGroup == 4) {
      group <<= 6 * padding;
      out->push_back(static_cast<char>(group >> 16));
      if (padding < 2) out->push_back(static_cast<char>(group >> 8));
      if (padding < 1) out->push_back(static_cast<char>(group));
      group = 0;
      inGroup = 0;
      if (padding > 0) padding = 3;  // nothing may follow a padded group
    }
  }
  return inGroup == 0;
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) group |= data[i + 2];
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += i + 1 < size ? kBase64Alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kBase64Alphabet[group & 63] : '=';
  }
  return out;
}

Status KeyProblem(size_t number, const std::string& what) {
  return Status::InvalidArgument("key " + std::to_string(number) + " " + what);
}

// One SubjectPublicKeyInfo, checked to be a P-256 key with an uncompressed point.
Status ReadSpki(size_t number, const std::string& der, P256Point* point) {
  const std::string_view bytes(der);
  if (der.size() == sizeof kP256SpkiPrefix + point->size() &&
      std::memcmp(der.data(), kP256SpkiPrefix, sizeof kP256SpkiPrefix) == 0) {
    std::memcpy(point->data(), der.data() + sizeof kP256SpkiPrefix, point->size());
    return Status::Ok();
  }
  if (StartsWith(bytes, std::string_view(reinterpret_cast<const char*>(kP256CompressedSpkiPrefix),
                                         sizeof kP256CompressedSpkiPrefix))) {
    return KeyProblem(number, "has its point in compressed form; write it uncompressed "
                              "(openssl ec -pubin -in KEY -pubout -conv_form uncompressed)");
  }
  if (Contains(bytes, kEcPublicKeyOid, sizeof kEcPublicKeyOid)) {
    return KeyProblem(number, "is an elliptic-curve key on another curve than P-256 (prime256v1)");
  }
  return KeyProblem(number, "is not an ECDSA P-256 public key");
}

// r or s of a DER signature at `p` (its INTEGER), into 32 big-endian bytes.
bool ReadSignatureInteger(std::string_view der, size_t* at, uint8_t out[32]) {
  size_t p = *at;
  if (p + 2 > der.size() || static_cast<uint8_t>(der[p]) != 0x02) return false;
  size_t length = static_cast<uint8_t>(der[p + 1]);
  p += 2;
  if (length == 0 || length > 33 || p + length > der.size()) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(der[p + i]); };
  if (byte(0) & 0x80) return false;                                    // negative
  if (length > 1 && byte(0) == 0 && !(byte(1) & 0x80)) return false;  // not minimal
  size_t skip = byte(0) == 0 ? 1 : 0;
  if (length - skip > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - (length - skip), der.data() + p + skip, length - skip);
  bool zero = true;
  for (int i = 0; i < 32; ++i) zero = zero && out[i] == 0;
  if (zero) return false;
  *at = p + length;
  return true;
}

void AppendInteger(const uint8_t* value, std::string* out) {
  size_t skip = 0;
  while (skip < 31 && value[skip] == 0) ++skip;
  const bool pad = (value[skip] & 0x80) != 0;
  out->push_back(0x02);
  out->push_back(static_cast<char>(32 - skip + (pad ? 1 : 0)));
  if (pad) out->push_back('\0');
  out->append(reinterpret_cast<const char*>(value + skip), 32 - skip);
}

}  // namespace

Status ParseTrustedKeys(std::string_view text, std::vector<P256Point>* keys) {
  keys->clear();
  std::vector<P256Point> found;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at == text.size()) break;
    const size_t number = found.size() + 1;
    const std::string_view rest = text.substr(at);
    if (!StartsWith(rest, kPemBegin)) {
      return Status::InvalidArgument("unexpected text where key " + std::to_string(number) +
                                     " should begin: only \"-----BEGIN PUBLIC KEY-----\" blocks and "
                                     "white space may be given");
    }
    const size_t labelEnd = rest.find(kPemDashes, kPemBegin.size());
    const size_t lineEnd = rest.find('\n');
    if (labelEnd == std::string_view::npos || (lineEnd != std::string_view::npos && lineEnd < labelEnd)) {
      return KeyProblem(number, "has a damaged \"-----BEGIN\" line");
    }
    const std::string_view label = rest.substr(kPemBegin.size(), labelEnd - kPemBegin.size());
    if (label.find("PRIVATE KEY") != std::string_view::npos) {
      return KeyProblem(number, "is a private key: a launcher holds public keys only, and the "
                                "private key stays on the machine that signs releases");
    }
    if (label != kPublicKeyLabel) {
      return KeyProblem(number, "is a \"" + std::string(label) + "\" block, not a \"PUBLIC KEY\"");
    }
    const size_t bodyBegin = labelEnd + kPemDashes.size();
    const std::string end = std::string(kPemEnd) + std::string(kPublicKeyLabel) + std::string(kPemDashes);
    const size_t bodyEnd = rest.find(end, bodyBegin);
    if (bodyEnd == std::string_view::npos) return KeyProblem(number, "has no \"" + end + "\" line");
    std::string der;
    if (!DecodeBase64(rest.substr(bodyBegin, bodyEnd - bodyBegin), &der)) {
      return KeyProblem(number, "is not valid base64");
    }
    P256Point point;
    if (Status s = ReadSpki(number, der, &point); !s.ok()) return s;
    found.push_back(point);
    at += bodyEnd + end.size();
  }
  *keys = std::move(found);
  return Status::Ok();
}

std::string PublicKeyPem(const P256Point& key) {
  uint8_t der[sizeof kP256SpkiPrefix + plat::kP256PointSize];
  std::memcpy(der, kP256SpkiPrefix, sizeof kP256SpkiPrefix);
  std::memcpy(der + sizeof kP256SpkiPrefix, key.data(), key.size());
  const std::string body = EncodeBase64(der, sizeof der);
  std::string pem = std::string(kPemBegin) + std::string(kPublicKeyLabel) + std::string(kPemDashes) + "\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + std::string(kPemEnd) + std::string(kPublicKeyLabel) + std::string(kPemDashes) + "\n";
}

Status ParseSignatureFile(std::string_view bytes, std::vector<P256Signature>* signatures) {
  signatures->clear();
  if (bytes.empty()) return Status::Corrupt("the signature file is empty");
  if (bytes.size() > kMaxSignatureFileBytes) {
    return Status::Corrupt("the signature file is " + std::to_string(bytes.size()) + " bytes long; at most " +
                           std::to_string(kMaxSignatureFileBytes) + " are read");
  }
  std::vector<P256Signature> found;
  size_t at = 0;
  while (at < bytes.size()) {
    // SEQUENCE, a one-byte length (a P-256 signature is at most 72 bytes), r, s.
    const size_t begin = at;
    bool good = at + 2 <= bytes.size() && static_cast<uint8_t>(bytes[at]) == 0x30;
    const size_t length = good ? static_cast<uint8_t>(bytes[at + 1]) : 0;
    good = good && length < 0x80 && at + 2 + length <= bytes.size();
    P256Signature sig;
    size_t p = at + 2;
    const std::string_view seq = good ? bytes.substr(0, at + 2 + length) : std::string_view();
    good = good && ReadSignatureInteger(seq, &p, sig.data()) && ReadSignatureInteger(seq, &p, sig.data() + 32) &&
           p == seq.size();
    if (!good) {
      return Status::Corrupt("signature " + std::to_string(found.size() + 1) + " (at byte " + std::to_string(begin) +
                             ") is not a DER-encoded ECDSA P-256 signature");
    }
    found.push_back(sig);
    at = p;
  }
  *signatures = std::move(found);
  return Status::Ok();
}

std::string SignatureDer(const P256Signature& signature) {
  std::string body;
  AppendInteger(signature.data(), &body);
  AppendInteger(signature.data() + 32, &body);
  return std::string(1, '\x30') + static_cast<char>(body.size()) + body;
}

Status Sha256File(const char* path, uint8_t digest[plat::kSha256Size]) {
  plat::Sha256 sha;
  if (!sha.ok()) return Status::IoError("this system offers no SHA-256");
  FILE* f = plat::OpenFile(path, "rb");
  if (!f) return ErrnoStatus(std::string("cannot open ") + path, errno);
  std::string buf(65536, '\0');
  bool good = true;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) good = sha.Update(buf.data(), n) && good;
    if (n < buf.size()) break;
  }
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) return Status::IoError(std::string("cannot read ") + path);
  if (!good || !sha.Finish(digest)) return Status::IoError(std::string("SHA-256 of ") + path + " failed");
  return Status::Ok();
}

Status VerifySignedDigest(const uint8_t digest[plat::kSha256Size], const std::vector<P256Signature>& signatures,
                          const std::vector<P256Point>& keys, size_t* keyIndex) {
  if (keys.empty()) return Status::InvalidArgument("no trusted key to verify with");
  if (signatures.empty()) return Status::InvalidArgument("no signature to verify");
  for (const P256Signature& sig : signatures) {
    for (size_t k = 0; k < keys.size(); ++k) {
      switch (plat::VerifyP256(keys[k].data(), digest, sig.data())) {
        case plat::SignatureCheck::kValid:
          if (keyIndex) *keyIndex = k;
          return Status::Ok();
        case plat::SignatureCheck::kUnavailable:
          return Status::IoError("this system cannot check ECDSA P-256 signatures");
        case plat::SignatureCheck::kInvalid:
          break;
      }
    }
  }
  return Status::Corrupt("not signed by a trusted key");
}

Status VerifySignedFile(const char* path, const std::vector<P256Signature>& signatures,
                        const std::vector<P256Point>& keys, size_t* keyIndex) {
  uint8_t digest[plat::kSha256Size];
  if (Status s = Sha256File(path, digest); !s.ok()) return s;
  return VerifySignedDigest(digest, signatures, keys, keyIndex);
}

}  // namespace pw
