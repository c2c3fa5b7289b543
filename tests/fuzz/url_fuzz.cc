// The URL parser, the URL escaper and the redirect resolver on arbitrary text.  A URL
// that parses has a host free of the characters that end or qualify it (a colon only in
// an IPv6 address), a port in 1..65535 and a path that starts with "/", and rebuilt from
// those parts (the Host field's form of host and port) it parses to the same parts.  An
// escaped URL holds only the characters the escaper leaves alone and "%XX" sequences.  A
// resolved redirect is text a request line can carry, and a path or query stays on the
// page's server.
#include <cstring>
#include <string>
#include <string_view>

#include "download/http_url.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  // A C string: the input up to its first NUL.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  std::string host, path;
  int port = -1;
  if (ParseHttpUrl(text.c_str(), &host, &port, &path)) {
    FUZZ_CHECK(!host.empty() && host.find_first_of("@[]/?#") == std::string::npos, host);
    FUZZ_CHECK(port >= 1 && port <= 65535, std::to_string(port));
    FUZZ_CHECK(!path.empty() && path[0] == '/', path);
    const std::string rebuilt = "http://" + HostField(host, port) + path;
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

  // The input as a Location value answered for a fixed page, and its first half as the
  // page a second half answered for.
  const std::string half(text, 0, text.size() / 2);
  const std::string bases[] = {"http://patch.example.com:8080/game/bld/Update.txt", half};
  const std::string locations[] = {text, text.substr(half.size())};
  for (int i = 0; i < 2; ++i) {
    std::string target;
    if (!ResolveRedirect(bases[i], locations[i], &target)) continue;
    for (const char ch : target) {
      const unsigned char c = static_cast<unsigned char>(ch);
      FUZZ_CHECK(c >= 33 && c < 127 && c != '"', target);
    }
    // An absolute path or a query stays on the page's server (a page the downloader
    // asked for: its URL was escaped, so the escaping of the target leaves its host be).
    const size_t start = locations[i].find_first_not_of(" \t");
    const std::string_view loc = std::string_view(locations[i]).substr(start);
    const bool requestable = EscapeUrl(bases[i].c_str()) == bases[i];
    if (requestable && ((loc[0] == '/' && loc.substr(0, 2) != "//") || loc[0] == '?')) {
      HttpUrl from, to;
      FUZZ_CHECK(SplitHttpUrl(bases[i], &from), bases[i]);
      FUZZ_CHECK(SplitHttpUrl(target, &to), bases[i] + " + " + locations[i] + " -> " + target);
      FUZZ_CHECK(to.scheme == from.scheme && to.host == from.host && to.port == from.port, target);
    }
  }
  return 0;
}
