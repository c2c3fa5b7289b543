// The manifest reader on arbitrary bytes: every byte sequence parses, every entry it
// yields is one a manifest can carry, and what it yields, written and read again, comes
// back the same.
#include <cstring>
#include <string>

#include "manifest/ver_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace pw::fuzz {
namespace {

void CheckEntries(const FileVerMap& map) {
  for (const auto& [key, info] : map) {
    FUZZ_CHECK(FitsManifest(key), key);
    FUZZ_CHECK(std::strlen(info.name) == key.size() && key == info.name, key);
    FUZZ_CHECK(info.state == kVerStateSame, key);
    FUZZ_CHECK(info.md5[16] == 0, key);
  }
}

// Non-empty names joined by "/", no backslash.
bool PlainKey(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  return key.find('\\') == std::string::npos && key.find("//") == std::string::npos;
}

}  // namespace
}  // namespace pw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::fuzz;
  FileVerMap first;
  VerByteSource in(data, size);
  ParseVerRecords(&in, &first);
  CheckEntries(first);

  // Written and read back.  The writer opens one directory level per key, as the
  // server's manifest builder does, so keys with backslashes or empty components may be
  // rewritten; every other key comes back with its size and digest.
  std::string encoded;
  FUZZ_CHECK(EncodeVerFile(first, &encoded), "encoding failed");
  FUZZ_CHECK(encoded.compare(0, kVerSignatureSize, kVerFileSignature) == 0, "no signature");
  FileVerMap second;
  VerByteSource in2(encoded.data() + kVerSignatureSize, encoded.size() - kVerSignatureSize);
  ParseVerRecords(&in2, &second);
  CheckEntries(second);
  FUZZ_CHECK(second.size() <= first.size(), "writing made entries up");
  for (const auto& [key, info] : first) {
    if (!PlainKey(key)) continue;
    auto it = second.find(key);
    FUZZ_CHECK(it != second.end(), "lost: " + key);
    FUZZ_CHECK(it->first == key && it->second.size == info.size &&
                   std::memcmp(it->second.md5, info.md5, 17) == 0,
               "changed: " + key);
  }
  return 0;
}
