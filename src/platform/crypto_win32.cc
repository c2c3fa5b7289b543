// The system's cryptography on Windows: bcrypt.dll (Windows Vista and later), loaded by
// its full path in the system directory when a computation first needs it, and kept for
// the life of the process (loading it starts its providers, which is slow under Wine).
// It is not linked: the library's import table stays the same, a launcher on a system
// without bcrypt.dll still loads the library, and no bcrypt.dll beside the launcher can
// stand in for the system's.
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace pw::plat {

namespace {

// bcrypt.dll while it is loaded, with the functions this file calls.
class Bcrypt {
 public:
  Bcrypt() {
    char dir[MAX_PATH + 1] = {};
    const UINT n = ::GetSystemDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const std::string path = std::string(dir) + "\\bcrypt.dll";
    module_ = ::LoadLibraryA(path.c_str());
    if (!module_) return;
    bool all = true;
    auto get = [&](auto*& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(::GetProcAddress(module_, name)));
      all = all && fn != nullptr;
    };
    get(OpenAlgorithmProvider, "BCryptOpenAlgorithmProvider");
    get(CloseAlgorithmProvider, "BCryptCloseAlgorithmProvider");
    get(GetProperty, "BCryptGetProperty");
    get(CreateHash, "BCryptCreateHash");
    get(HashData, "BCryptHashData");
    get(FinishHash, "BCryptFinishHash");
    get(DestroyHash, "BCryptDestroyHash");
    get(ImportKeyPair, "BCryptImportKeyPair");
    get(VerifySignature, "BCryptVerifySignature");
    get(DestroyKey, "BCryptDestroyKey");
    if (!all) {
      ::FreeLibrary(module_);
      module_ = nullptr;
    }
  }
  Bcrypt(const Bcrypt&) = delete;
  Bcrypt& operator=(const Bcrypt&) = delete;

  bool ok() const { return module_ != nullptr; }

  decltype(&::BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) CloseAlgorithmProvider = nullptr;
  decltype(&::BCryptGetProperty) GetProperty = nullptr;
  decltype(&::BCryptCreateHash) CreateHash = nullptr;
  decltype(&::BCryptHashData) HashData = nullptr;
  decltype(&::BCryptFinishHash) FinishHash = nullptr;
  decltype(&::BCryptDestroyHash) DestroyHash = nullptr;
  decltype(&::BCryptImportKeyPair) ImportKeyPair = nullptr;
  decltype(&::BCryptVerifySignature) VerifySignature = nullptr;
  decltype(&::BCryptDestroyKey) DestroyKey = nullptr;

 private:
  HMODULE module_ = nullptr;
};

// The process's one Bcrypt, made on first use and never destroyed: freeing the module
// while the process ends (from the library's DllMain) is not allowed.
const Bcrypt& System() {
  static const Bcrypt* bcrypt = new Bcrypt();
  return *bcrypt;
}

bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

struct Sha256::State {
  const Bcrypt& bcrypt = System();
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash object's memory, which Windows Vista requires the caller to provide.
  std::vector<UCHAR> object;
  bool failed = true;
};

Sha256::Sha256() : state_(new State) {
  State& s = *state_;
  if (!s.bcrypt.ok() || !Succeeded(s.bcrypt.OpenAlgorithmProvider(&s.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    s.alg = nullptr;
    return;
  }
  DWORD objectLength = 0;
  ULONG got = 0;
  if (!Succeeded(s.bcrypt.GetProperty(s.alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                      sizeof objectLength, &got, 0)) ||
      objectLength == 0 || objectLength > (1u << 20)) {
    return;
  }
  s.object.resize(objectLength);
  if (!Succeeded(s.bcrypt.CreateHash(s.alg, &s.hash, s.object.data(), objectLength, nullptr, 0, 0))) {
    s.hash = nullptr;
    return;
  }
  s.failed = false;
}

Sha256::~Sha256() {
  State& s = *state_;
  if (s.hash) s.bcrypt.DestroyHash(s.hash);
  if (s.alg) s.bcrypt.CloseAlgorithmProvider(s.alg, 0);
}

bool Sha256::ok() const { return !state_->failed; }

bool Sha256::Update(const void* data, size_t size) {
  State& s = *state_;
  const UCHAR* p = static_cast<const UCHAR*>(data);
  while (!s.failed && size > 0) {
    const ULONG piece = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    if (!Succeeded(s.bcrypt.HashData(s.hash, const_cast<PUCHAR>(p), piece, 0))) s.failed = true;
    p += piece;
    size -= piece;
  }
  return !s.failed;
}

bool Sha256::Finish(uint8_t digest[kSha256Size]) {
  State& s = *state_;
  if (s.failed) return false;
  // A finished hash object cannot be used again.
  s.failed = true;
  return Succeeded(s.bcrypt.FinishHash(s.hash, digest, kSha256Size, 0));
}

SignatureCheck VerifyP256(const uint8_t point[kP256PointSize], const uint8_t digest[kSha256Size],
                          const uint8_t signature[kP256SignatureSize]) {
  const Bcrypt& bcrypt = System();
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!bcrypt.ok() || !Succeeded(bcrypt.OpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
    return SignatureCheck::kUnavailable;
  }
  // The public key blob: its header, then X and Y.
  UCHAR blob[sizeof(BCRYPT_ECCKEY_BLOB) + kP256PointSize];
  BCRYPT_ECCKEY_BLOB header;
  header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = 32;
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, point, kP256PointSize);
  SignatureCheck result = SignatureCheck::kInvalid;
  BCRYPT_KEY_HANDLE key = nullptr;
  // The import refuses a point that is not on the curve.
  if (Succeeded(bcrypt.ImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0))) {
    UCHAR hash[kSha256Size];
    UCHAR sig[kP256SignatureSize];
    std::memcpy(hash, digest, sizeof hash);
    std::memcpy(sig, signature, sizeof sig);
    if (Succeeded(bcrypt.VerifySignature(key, nullptr, hash, sizeof hash, sig, sizeof sig, 0))) {
      result = SignatureCheck::kValid;
    }
    bcrypt.DestroyKey(key);
  }
  bcrypt.CloseAlgorithmProvider(alg, 0);
  return result;
}

}  // namespace pw::plat
