#include "pack/entry_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pw {
namespace {

std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Known-answer vectors of DES: the classic worked example, the S-box set of the NBS
// validation suite (every S-box entry is reached), and a few of the variable-plaintext
// and variable-key sets.
struct DesVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

const DesVector kDesVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
};

// An 8-character key string folds to exactly its own bytes, and on an 8-byte buffer the
// XOR pass then adds each key byte once: ciphertext = DES(plain) XOR key.
TEST(EntryCipherTest, DesKnownAnswersThroughEightCharacterKey) {
  for (const DesVector& v : kDesVectors) {
    SCOPED_TRACE(v.key);
    std::vector<uint8_t> key = FromHex(v.key);
    ASSERT_EQ(key.size(), 8u);
    ASSERT_EQ(std::memchr(key.data(), 0, 8), nullptr) << "key string cannot hold a NUL";
    std::string keyString(key.begin(), key.end());
    std::vector<uint8_t> buf = FromHex(v.plain);
    std::vector<uint8_t> want = FromHex(v.cipher);
    for (int i = 0; i < 8; ++i) want[i] ^= key[i];

    EntryCipher c;
    c.SetKey(keyString.c_str());
    ASSERT_TRUE(c.HasKey());
    c.Encipher(buf.data(), 8);
    EXPECT_EQ(ToHex(buf.data(), 8), ToHex(want.data(), 8));
    c.Decipher(buf.data(), 8);
    EXPECT_EQ(ToHex(buf.data(), 8), ToHex(FromHex(v.plain).data(), 8));
  }
}

// The built-in package key over two DES groups and a 5-byte tail.  The expected bytes
// were produced with an independent DES implementation (DES key 1d031413121b080e, the
// fold of the string) followed by the XOR pass.
TEST(EntryCipherTest, BuiltInKeyGoldenBlock) {
  const char* key = "tobranekilvasume";
  uint8_t buf[22] = "0123456789abcdefXYZ12";
  EntryCipher c;
  c.SetKey(key);
  c.Encipher(buf, 21);
  EXPECT_EQ(ToHex(buf, 21), "080361eeeb7e5d99cdba24aa77fb60862c36384353");
  c.Decipher(buf, 21);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 21), "0123456789abcdefXYZ12");
}

// Five bytes, sixteen key characters: no DES group; byte i takes key bytes i, i+5 and
// i+10, and byte 0 also key byte 15.
TEST(EntryCipherTest, FiveByteBlockIsXorOnly) {
  const char* key = "tobranekilvasume";
  const uint8_t plain[5] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t want[5];
  for (int i = 0; i < 5; ++i) {
    want[i] = static_cast<uint8_t>(plain[i] ^ key[i] ^ key[i + 5] ^ key[i + 10]);
  }
  want[0] ^= static_cast<uint8_t>(key[15]);
  uint8_t buf[5];
  std::memcpy(buf, plain, 5);
  EntryCipher c;
  c.SetKey(key);
  c.Encipher(buf, 5);
  EXPECT_EQ(ToHex(buf, 5), ToHex(want, 5));
  EXPECT_EQ(ToHex(buf, 5), "610e16020f");
  c.Decipher(buf, 5);
  EXPECT_EQ(ToHex(buf, 5), ToHex(plain, 5));
}

// Eight bytes, sixteen key characters: one DES group under the folded key (byte j is
// string byte j XOR string byte j+8), then each byte takes string bytes j and j+8.
// The string is chosen so that it folds to the key of the classic worked example.
TEST(EntryCipherTest, EightByteBlockUsesFoldedKeyAndTwoKeyBytesPerByte) {
  const std::vector<uint8_t> desKey = FromHex("133457799BBCDFF1");
  std::string key = "tobranek";
  for (int j = 0; j < 8; ++j) key += static_cast<char>(key[j] ^ desKey[j]);
  ASSERT_EQ(key.size(), 16u);
  ASSERT_EQ(std::strlen(key.c_str()), 16u);

  std::vector<uint8_t> buf = FromHex("0123456789ABCDEF");
  std::vector<uint8_t> want = FromHex("85E813540F0AB405");
  for (int j = 0; j < 8; ++j) want[j] ^= static_cast<uint8_t>(key[j] ^ key[j + 8]);
  EntryCipher c;
  c.SetKey(key.c_str());
  c.Encipher(buf.data(), 8);
  EXPECT_EQ(ToHex(buf.data(), 8), ToHex(want.data(), 8));
}

// A one-character string is the DES key of eight copies of it, and its XOR pass hits
// every byte with it once.
TEST(EntryCipherTest, OneCharacterKey) {
  uint8_t a[11], b[11];
  for (int i = 0; i < 11; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 37 + 5);
  EntryCipher one, eight;
  one.SetKey("k");
  eight.SetKey("kkkkkkkk");
  one.Encipher(a, 11);
  eight.Encipher(b, 8);  // DES with the same key, XOR with 'k' on each of the 8 bytes
  for (int i = 8; i < 11; ++i) b[i] ^= 'k';
  EXPECT_EQ(ToHex(a, 11), ToHex(b, 11));
}

TEST(EntryCipherTest, RoundTripEveryLengthAndKeyLength) {
  std::mt19937 rng(12345);
  for (int keyLen : {1, 7, 8, 16, 127}) {
    std::string key;
    for (int i = 0; i < keyLen; ++i) key += static_cast<char>('!' + rng() % 90);
    EntryCipher c;
    c.SetKey(key.c_str());
    for (int len = 0; len <= 200; ++len) {
      SCOPED_TRACE("key length " + std::to_string(keyLen) + ", length " + std::to_string(len));
      std::vector<uint8_t> plain(len + 8), buf;
      for (auto& b : plain) b = static_cast<uint8_t>(rng());
      buf = plain;
      c.Encipher(buf.data(), len);
      // Bytes past the length are never touched.
      EXPECT_EQ(0, std::memcmp(buf.data() + len, plain.data() + len, 8));
      if (len == 0) {
        EXPECT_EQ(buf, plain);
      }
      if (len >= 8) {
        EXPECT_NE(0, std::memcmp(buf.data(), plain.data(), len));
      }
      c.Decipher(buf.data(), len);
      EXPECT_EQ(buf, plain);
    }
  }
}

// Both strings fold to the DES key 2020202020202020, so their DES parts agree and the
// ciphertexts differ exactly by the difference of the two XOR passes.
TEST(EntryCipherTest, SameFoldedKeyDifferentStringsDiffer) {
  const char* k1 = "abcdefghABCDEFGH";
  const char* k2 = "ijklmnopIJKLMNOP";
  uint8_t a[16], b[16];
  for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<uint8_t>(i);
  EntryCipher c1, c2;
  c1.SetKey(k1);
  c2.SetKey(k2);
  c1.Encipher(a, 16);
  c2.Encipher(b, 16);
  EXPECT_NE(0, std::memcmp(a, b, 16));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(a[i] ^ b[i], k1[i] ^ k2[i]) << i;
  }
}

TEST(EntryCipherTest, NoKeyLeavesBufferUntouched) {
  uint8_t buf[24], orig[24];
  for (int i = 0; i < 24; ++i) buf[i] = orig[i] = static_cast<uint8_t>(i);
  EntryCipher c;
  EXPECT_FALSE(c.HasKey());
  c.Encipher(buf, 24);
  EXPECT_EQ(0, std::memcmp(buf, orig, 24));

  for (const char* clear : {static_cast<const char*>(nullptr), ""}) {
    c.SetKey("tobranekilvasume");
    EXPECT_TRUE(c.HasKey());
    c.SetKey(clear);
    EXPECT_FALSE(c.HasKey());
    c.Encipher(buf, 24);
    c.Decipher(buf, 24);
    EXPECT_EQ(0, std::memcmp(buf, orig, 24));
  }
}

// The cipher keeps its own copy of the key text, at most 127 characters of it: a longer
// text enciphers exactly as its first 127 characters, and the caller's buffer may change.
TEST(EntryCipherTest, KeepsItsOwnCopyOfAtMost127Characters) {
  std::string longKey;
  for (int i = 0; i < 200; ++i) longKey += static_cast<char>('a' + i % 26);
  EntryCipher cut, exact;
  cut.SetKey(longKey.c_str());
  exact.SetKey(longKey.substr(0, 127).c_str());
  EXPECT_EQ(cut.Key().Length(), 127);
  EXPECT_EQ(std::string(cut.Key().Text()), longKey.substr(0, 127));
  char mutableKey[] = "tobranekilvasume";
  EntryCipher own, fixed;
  own.SetKey(mutableKey);
  fixed.SetKey("tobranekilvasume");
  std::memset(mutableKey, 'x', sizeof mutableKey - 1);

  uint8_t a[300], b[300], c[40], d[40];
  for (int i = 0; i < 300; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
  for (int i = 0; i < 40; ++i) c[i] = d[i] = static_cast<uint8_t>(i);
  cut.Encipher(a, 300);
  exact.Encipher(b, 300);
  EXPECT_EQ(0, std::memcmp(a, b, 300));
  own.Encipher(c, 40);
  fixed.Encipher(d, 40);
  EXPECT_EQ(0, std::memcmp(c, d, 40));

  PackageKey key("abc");
  EXPECT_TRUE(key.HasKey());
  key.Set(nullptr);
  EXPECT_FALSE(key.HasKey());
  EXPECT_STREQ(key.Text(), "");
  key.Set(longKey.c_str());
  EXPECT_EQ(key.Length(), PackageKey::kMaxLength);
  own.SetKey(own.Key());  // keying from its own text keeps it
  EXPECT_STREQ(own.Key().Text(), "tobranekilvasume");
}

}  // namespace
}  // namespace pw
