// Making release keys and signing on POSIX, with OpenSSL's libcrypto: see signing.h.
#include "tools/patchwell/signing.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace pw::tool {

namespace {

// The last OpenSSL error as text (and the queue emptied), or `fallback`.
std::string OpensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A private key file is never asked for a passphrase on the terminal: encrypted keys
// are refused instead.
int NoPassphrase(char*, int, int, void*) { return -1; }

std::string PemOf(EVP_PKEY* key, bool privateKey) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  const int written = privateKey ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                                 : PEM_write_bio_PUBKEY(bio, key);
  std::string out;
  if (written == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// The public half of a key, read back by the library's own parser: what is signed with
// this key then verifies with exactly the key launchers are given.
bool PublicPointOf(EVP_PKEY* key, P256Point* point, std::string* error) {
  std::vector<P256Point> keys;
  Status s = ParseTrustedKeys(PemOf(key, false), &keys);
  if (!s.ok() || keys.size() != 1) {
    *error = s.ok() ? "its public key cannot be written" : s.message();
    return false;
  }
  *point = keys[0];
  return true;
}

// Creates `path` exclusively with `mode` and writes `content` to the disk.
bool WriteNewFile(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
  const std::string native = plat::NativePath(path.c_str());
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + (errno == EEXIST ? "it exists already" : std::strerror(errno));
    return false;
  }
  size_t done = 0;
  bool good = true;
  while (good && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    good = n > 0;
    if (good) done += static_cast<size_t>(n);
  }
  good = good && ::fsync(fd) == 0;
  const int err = errno;
  good = ::close(fd) == 0 && good;
  if (!good) {
    ::unlink(native.c_str());
    *error = "cannot write " + path + ": " + std::strerror(err);
  }
  return good;
}

}  // namespace

bool CanSign() { return true; }

bool GenerateKeyFiles(const std::string& privatePath, const std::string& publicPath, std::string* error) {
  for (const std::string& path : {privatePath, publicPath}) {
    if (plat::Exists(path.c_str())) {
      *error = path + " exists already; keys are never overwritten";
      return false;
    }
  }
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) {
    *error = "cannot make a P-256 key: " + OpensslError("unknown error");
    return false;
  }
  const std::string privatePem = PemOf(key, true);
  const std::string publicPem = PemOf(key, false);
  EVP_PKEY_free(key);
  if (privatePem.empty() || publicPem.empty()) {
    *error = "cannot encode the key: " + OpensslError("unknown error");
    return false;
  }
  if (!WriteNewFile(privatePath, privatePem, 0600, error)) return false;
  if (!WriteNewFile(publicPath, publicPem, 0644, error)) {
    ::unlink(plat::NativePath(privatePath.c_str()).c_str());
    return false;
  }
  return true;
}

struct SigningKey::State {
  EVP_PKEY* key = nullptr;
  ~State() {
    if (key) EVP_PKEY_free(key);
  }
};

SigningKey::SigningKey() : state_(new State) {}
SigningKey::~SigningKey() = default;

bool SigningKey::Load(const std::string& path, std::string* error) {
  FILE* f = plat::OpenFile(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
  std::fclose(f);

  if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos &&
      text.find("PRIVATE KEY-----") == std::string::npos) {
    *error = path + " is a public key; signing takes the private key";
    return false;
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, &NoPassphrase, nullptr) : nullptr;
  BIO_free(bio);
  if (!key) {
    *error = path + " is not an unencrypted PEM private key (" + OpensslError("no key found") + ")";
    return false;
  }
  char group[64] = {};
  size_t groupLength = 0;
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    *error = path + " is not an ECDSA P-256 key (make one with 'patchwell keygen')";
    return false;
  }
  if (state_->key) EVP_PKEY_free(state_->key);
  state_->key = key;
  return PublicPointOf(key, &public_, error);
}

bool SigningKey::SignDigest(const uint8_t digest[plat::kSha256Size], std::string* der, std::string* error) const {
  if (!state_->key) {
    *error = "no key loaded";
    return false;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(state_->key, nullptr);
  size_t length = 0;
  bool good = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &length, digest, plat::kSha256Size) == 1;
  std::string out(length, '\0');
  good = good && EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, digest,
                               plat::kSha256Size) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!good) {
    *error = "cannot sign: " + OpensslError("unknown error");
    return false;
  }
  out.resize(length);
  *der = std::move(out);
  return true;
}

}  // namespace pw::tool
