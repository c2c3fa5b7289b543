// The Windows tool neither makes keys nor signs: see signing.h.
#include "tools/patchwell/signing.h"

namespace pw::tool {

namespace {
const char kNotHere[] =
    "the Windows tool does not make keys or sign releases; use the Linux tool (or openssl) "
    "on the machine that builds releases";
}  // namespace

struct SigningKey::State {};

bool CanSign() { return false; }

bool GenerateKeyFiles(const std::string&, const std::string&, std::string* error) {
  *error = kNotHere;
  return false;
}

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;

bool SigningKey::Load(const std::string&, std::string* error) {
  *error = kNotHere;
  return false;
}

bool SigningKey::SignDigest(const uint8_t*, std::string*, std::string* error) const {
  *error = kNotHere;
  return false;
}

}  // namespace pw::tool
