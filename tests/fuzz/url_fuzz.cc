// The URL parser and the URL escaper on arbitrary text.  A URL that parses has a host
// free of the characters that end or qualify it, a port in 1..65535 and a path that
// starts with "/", and rebuilt from those parts it parses to the same parts.  An escaped
// URL holds only the characters the escaper leaves alone and "%XX" sequences.
#include <cstring>
#include <string>

#include "download/file_download.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  // A C string: the input up to its first NUL.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  std::string host, path;
  int port = -1;
  if (ParseHttpUrl(text.c_str(), &host, &port, &path)) {
    FUZZ_CHECK(!host.empty() && host.find_first_of("@[]:/?#") == std::string::npos, host);
    FUZZ_CHECK(port >= 1 && port <= 65535, std::to_string(port));
    FUZZ_CHECK(!path.empty() && path[0] == '/', path);
    const std::string rebuilt = "http://" + host + ":" + std::to_string(port) + path;
    std::string host2, path2;
    int port2 = -1;
    FUZZ_CHECK(ParseHttpUrl(rebuilt.c_str(), &host2, &port2, &path2), rebuilt);
    FUZZ_CHECK(host2 == host && port2 == port && path2 == path, rebuilt);
  }

  // Every byte of an escaped URL is printable and safe in a request line; each input
  // byte became itself or three bytes.
  const std::string escaped = EscapeUrl(text.c_str());
  for (const char ch : escaped) {
    const unsigned char c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c >= 33 && c < 123 && !std::strchr("\\?*|\"", c), escaped);
  }
  FUZZ_CHECK(escaped.size() >= text.size() && (escaped.size() - text.size()) % 2 == 0, escaped);
  return 0;
}
