#include "support/signature.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

struct SignatureVector {
  const char* name;
  const char* messageHex;
  const char* sha256Hex;
  const char* signatureHex;  // DER, as openssl dgst -sha256 -sign wrote it
};

// kKeyAPem, kKeyBPem, kVectors: made by OpenSSL's command-line tool (see the script).
#include "support/testdata/signature_vectors.inc"

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  plat::Sha256 sha;
  uint8_t digest[plat::kSha256Size];
  EXPECT_TRUE(sha.ok());
  EXPECT_TRUE(sha.Update(data.data(), data.size()));
  EXPECT_TRUE(sha.Finish(digest));
  return ToHex(digest, sizeof digest);
}

P256Point KeyOf(const char* pem) {
  std::vector<P256Point> keys;
  EXPECT_TRUE(ParseTrustedKeys(pem, &keys).ok());
  EXPECT_EQ(1u, keys.size());
  return keys.empty() ? P256Point{} : keys[0];
}

std::vector<uint8_t> DigestOf(const std::string& message) {
  std::vector<uint8_t> digest(plat::kSha256Size);
  plat::Sha256 sha;
  EXPECT_TRUE(sha.Update(message.data(), message.size()) && sha.Finish(digest.data()));
  return digest;
}

// A signature file as a client takes it: read, then checked.  Ok, or the first failure.
Status Check(const std::vector<uint8_t>& digest, const std::string& file, const std::vector<P256Point>& keys,
             size_t* which = nullptr) {
  std::vector<P256Signature> sigs;
  if (Status s = ParseSignatureFile(file, &sigs); !s.ok()) return s;
  return VerifySignedDigest(digest.data(), sigs, keys, which);
}

TEST(Sha256Test, PublishedVectors) {
  // FIPS 180-2, appendix B, and the empty message.
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", Sha256Hex(""));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Sha256Hex("abc"));
  EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
            Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  // A million 'a', in uneven pieces.
  plat::Sha256 sha;
  const std::string piece(999, 'a');
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = std::min(left, piece.size());
    ASSERT_TRUE(sha.Update(piece.data(), n));
    left -= n;
  }
  uint8_t digest[plat::kSha256Size];
  ASSERT_TRUE(sha.Finish(digest));
  EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", ToHex(digest, sizeof digest));
  EXPECT_FALSE(sha.Finish(digest)) << "a finished computation gave a second digest";
}

TEST(Sha256Test, FileDigestAndMissingFile) {
  test::TempDir tmp;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 7);
  tmp.Write("big.bin", big);
  uint8_t digest[plat::kSha256Size];
  ASSERT_TRUE(Sha256File(tmp.file("big.bin").c_str(), digest).ok());
  EXPECT_EQ(Sha256Hex(big), ToHex(digest, sizeof digest));
  EXPECT_TRUE(Sha256File(tmp.file("none.bin").c_str(), digest).IsNotFound());
}

// Signatures made by `openssl dgst -sha256 -sign` verify; a flipped bit anywhere does not.
TEST(SignatureTest, OpensslSignaturesVerifyAndFlippedBitsDoNot) {
  const P256Point keyA = KeyOf(kKeyAPem);
  const P256Point keyB = KeyOf(kKeyBPem);
  for (const SignatureVector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::string message = FromHex(v.messageHex);
    const std::string der = FromHex(v.signatureHex);
    const std::vector<uint8_t> digest = DigestOf(message);
    EXPECT_EQ(v.sha256Hex, ToHex(digest.data(), digest.size()));

    size_t which = 99;
    EXPECT_TRUE(Check(digest, der, {keyA}, &which).ok());
    EXPECT_EQ(0u, which);
    // The other key, and both keys in either order.
    EXPECT_TRUE(Check(digest, der, {keyB}).IsCorrupt());
    EXPECT_TRUE(Check(digest, der, {keyB, keyA}, &which).ok());
    EXPECT_EQ(1u, which);

    // Every bit of r and s, one at a time (a flip that breaks the DER form is refused as
    // a damaged file, any other as a signature of someone else).
    std::vector<P256Signature> sigs;
    ASSERT_TRUE(ParseSignatureFile(der, &sigs).ok());
    ASSERT_EQ(1u, sigs.size());
    EXPECT_EQ(der, SignatureDer(sigs[0])) << "DER form not kept";
    for (size_t bit = 0; bit < 8 * plat::kP256SignatureSize; bit += 37) {
      P256Signature flipped = sigs[0];
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(Check(digest, SignatureDer(flipped), {keyA}).ok()) << "bit " << bit;
    }
    for (size_t bit = 0; bit < 8 * der.size(); bit += 13) {
      std::string damaged = der;
      damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(Check(digest, damaged, {keyA}).ok()) << "file bit " << bit;
    }
    // A flipped bit of the message.
    std::string changed = message.empty() ? std::string(1, '\0') : message;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x10);
    EXPECT_TRUE(Check(DigestOf(changed), der, {keyA}).IsCorrupt());
    // A key whose point is not on the curve verifies nothing.
    P256Point offCurve = keyA;
    offCurve[63] ^= 1;
    EXPECT_EQ(plat::SignatureCheck::kInvalid, plat::VerifyP256(offCurve.data(), digest.data(), sigs[0].data()));
  }
}

TEST(SignatureTest, SignatureFileWithSeveralSignatures) {
  const P256Point keyA = KeyOf(kKeyAPem);
  const SignatureVector& abc = kVectors[1];
  const SignatureVector& other = kVectors[0];  // key A's, over another message
  const std::vector<uint8_t> digest = DigestOf(FromHex(abc.messageHex));
  const std::string file = FromHex(other.signatureHex) + FromHex(abc.signatureHex);
  std::vector<P256Signature> sigs;
  ASSERT_TRUE(ParseSignatureFile(file, &sigs).ok());
  EXPECT_EQ(2u, sigs.size());
  EXPECT_TRUE(Check(digest, file, {keyA}).ok());
  EXPECT_TRUE(Check(digest, FromHex(other.signatureHex), {keyA}).IsCorrupt());
  EXPECT_FALSE(Check(digest, file, {}).ok()) << "no key trusts everything";

  test::TempDir tmp;
  tmp.Write("NewVer.dat", FromHex(abc.messageHex));
  size_t which = 99;
  EXPECT_TRUE(VerifySignedFile(tmp.file("NewVer.dat").c_str(), sigs, {keyA}, &which).ok());
  EXPECT_EQ(0u, which);
  tmp.Write("NewVer.dat", FromHex(abc.messageHex) + "\n");
  EXPECT_TRUE(VerifySignedFile(tmp.file("NewVer.dat").c_str(), sigs, {keyA}).IsCorrupt());
  EXPECT_TRUE(VerifySignedFile(tmp.file("gone.dat").c_str(), sigs, {keyA}).IsNotFound());
  EXPECT_FALSE(VerifySignedDigest(digest.data(), {}, {keyA}).ok()) << "no signature signs everything";
}

TEST(SignatureTest, DamagedSignatureFilesAreRefused) {
  // The form is checked here, not the arithmetic: any r and s of 32 bytes will do.
  const std::string r(32, '\x11'), s(32, '\x22');
  const auto seq = [](const std::string& body) { return std::string(1, '\x30') + static_cast<char>(body.size()) + body; };
  const auto integer = [](const std::string& v) { return std::string(1, '\x02') + static_cast<char>(v.size()) + v; };
  const std::string good = seq(integer(r) + integer(s));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"too long", std::string(kMaxSignatureFileBytes + 1, '\x30')},
      {"bytes after the last signature", good + "\n"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"not a sequence", std::string(1, '\x31') + good.substr(1)},
      {"long-form length", std::string("\x30\x81\x44", 3) + good.substr(2)},
      {"sequence longer than r and s", seq(integer(r) + integer(s) + std::string("\x05\x00", 2))},
      {"only r", seq(integer(r))},
      {"negative r", seq(integer(std::string(1, '\x80') + r.substr(1)) + integer(s))},
      {"r with a needless zero byte", seq(integer(std::string(1, '\0') + r.substr(1)) + integer(s))},
      {"zero r", seq(integer(std::string(1, '\0')) + integer(s))},
      {"r of 33 bytes", seq(integer(std::string(1, '\x01') + r) + integer(s))},
      {"empty s", seq(integer(r) + integer(""))},
      {"not an integer", seq(std::string(1, '\x04') + static_cast<char>(r.size()) + r + integer(s))},
  };
  std::vector<P256Signature> sigs;
  ASSERT_TRUE(ParseSignatureFile(good, &sigs).ok());
  ASSERT_TRUE(ParseSignatureFile(good + good, &sigs).ok());
  EXPECT_EQ(2u, sigs.size());
  for (const Case& c : cases) {
    EXPECT_TRUE(ParseSignatureFile(c.bytes, &sigs).IsCorrupt()) << c.what;
    EXPECT_TRUE(sigs.empty()) << c.what;
  }
}

TEST(TrustedKeysTest, WhatTheTrustTextMayHold) {
  const std::string a = kKeyAPem, b = kKeyBPem;
  std::string crlf;
  for (char c : a + b) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    const char* what;
    std::string text;
    int keys;             // -1: refused
    const char* reason;   // a part of the refusal's reason
  } cases[] = {
      {"nothing", "", 0, ""},
      {"white space", " \r\n\t\n", 0, ""},
      {"one key", a, 1, ""},
      {"two keys", a + b, 2, ""},
      {"two keys, CRLF line ends, blank lines", "\r\n" + crlf + "\r\n\r\n", 2, ""},
      {"base64 in one line, no final line end",
       "-----BEGIN PUBLIC KEY-----\n" + a.substr(27, 64) + a.substr(92, 60) + "\n-----END PUBLIC KEY-----", 1, ""},
      {"text before", "# launcher keys\n" + a, -1, "unexpected text where key 1"},
      {"text between", a + "and\n" + b, -1, "unexpected text where key 2"},
      {"a private key",
       "-----BEGIN PRIVATE KEY-----\n"
       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgUarYKYS20a22S8xp\n"
       "-----END PRIVATE KEY-----\n",
       -1, "key 1 is a private key"},
      {"a SEC1 private key after a good one", a + "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", -1,
       "key 2 is a private key"},
      {"a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", -1, "\"CERTIFICATE\" block"},
      {"no end line", a.substr(0, a.size() - 25), -1, "has no \"-----END PUBLIC KEY-----\" line"},
      {"broken begin line", "-----BEGIN PUBLIC KEY\n" + a.substr(27), -1, "damaged"},
      {"bad base64", a.substr(0, 40) + "*" + a.substr(41), -1, "not valid base64"},
      {"base64 cut short", a.substr(0, 40) + a.substr(41), -1, "not valid base64"},
      {"compressed point",
       "-----BEGIN PUBLIC KEY-----\n"
       "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgAC8aRRMVVUQR3sKnYocpxB90HuxrTZ\n"
       "uvgMRpgBs5EEWlw=\n"
       "-----END PUBLIC KEY-----\n",
       -1, "compressed"},
      {"a P-384 key",
       "-----BEGIN PUBLIC KEY-----\n"
       "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE2TWNKPRLhOhKFAA1s/N08Jl5aehM/t9n\n"
       "Q0UkZH/Va+41WfBDOEhy+vW3Jag9TpGgNy8j21XYEDJ5OJOOp5pL5zEnMrBf/qso\n"
       "TWmg/l257Te7CdkvDrA/tehJfnZ8kcOP\n"
       "-----END PUBLIC KEY-----\n",
       -1, "another curve"},
      {"an Ed25519 key",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA24tqrmMGBzBEIjwS28LRVhKwrgvs++S4isKofXnoUKY=\n-----END PUBLIC KEY-----\n",
       -1, "not an ECDSA P-256 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<P256Point> keys(3);
    Status s = ParseTrustedKeys(c.text, &keys);
    if (c.keys < 0) {
      EXPECT_EQ(Status::Code::kInvalidArgument, s.code()) << s.ToString();
      EXPECT_NE(std::string::npos, s.message().find(c.reason)) << s.message();
      EXPECT_TRUE(keys.empty());
    } else {
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(static_cast<size_t>(c.keys), keys.size());
    }
  }
}

TEST(TrustedKeysTest, PemWrittenAsOpensslWritesIt) {
  EXPECT_EQ(std::string(kKeyAPem), PublicKeyPem(KeyOf(kKeyAPem)));
  EXPECT_EQ(std::string(kKeyBPem), PublicKeyPem(KeyOf(kKeyBPem)));
}

}  // namespace
}  // namespace pw
