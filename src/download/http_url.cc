/*
 * Parses and rewrites URLs for the downloader. EscapeUrl percent-escapes a file URL byte by byte.
 * SplitHttpUrl cuts an absolute http or https URL into scheme, host, port and a path that always
 * starts with "/", and ParseHttpUrl and ResolveRedirect build on that split. ResolveRedirect
 * classifies the Location value by its scheme and any leading "//" or "/", builds scheme and
 * authority, normalises the path with RemoveDotSegments, and last escapes the bytes a request line
 * cannot carry. No function keeps state; each works only on its arguments.
 */
#include "download/http_url.h"

#include <vector>

#include "support/strings.h"

namespace pw {

namespace {

// Uppercase digits indexed by a nibble 0..15, so escapes come out as "%B0" rather than "%b0".
constexpr char kHex[] = "0123456789ABCDEF";

// The high nibble comes first: 0xB0 gives "%B0". An unsigned byte keeps the shift free of sign
// bits.
void AppendEscaped(std::string* out, unsigned char u) {
  *out += '%';
  *out += kHex[u >> 4];
  *out += kHex[u & 15];
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && StrNICmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool IsIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// The length of the scheme of a reference ("http" of "http://..."), or 0 when it has
// none: letters first, then letters, digits, "+", "-" or ".", then ":".
size_t SchemeLength(std::string_view ref) {
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    const char c = ref[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A digit, "+", "-" or "." may continue a scheme but not start one.
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    break;
  }
  return i > 0 && i < ref.size() && ref[i] == ':' ? i : 0;
}

// The path with its "." and ".." segments removed (RFC 3986, 5.2.4).  The path starts
// with "/"; the result does too.
std::string RemoveDotSegments(std::string_view path) {
  // Segments are views into `path`, which must stay alive until the output is built.
  std::vector<std::string_view> segments;
  size_t i = 1;  // past the leading "/"
  bool trailingSlash = false;
  // The `<=` gives a path ending in "/" one last empty segment. For "/a/" the segments are "a" and
  // "", so the output ends in "/".
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    const bool last = end == path.size();
    // A final "." or ".." names a directory, so the result ends in "/": "/a/b/.." gives "/a/".
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // A ".." at the root is dropped: "/../../x" gives "/x".
      if (!segments.empty()) segments.pop_back();
      trailingSlash = last;
    } else {
      segments.push_back(seg);
      trailingSlash = false;
    }
    i = end + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out.append(seg);
  }
  // When every segment was removed, as in "/..", the result is still "/".
  if (out.empty() || trailingSlash) out += '/';
  return out;
}

// Splits a path-and-query into its path and its query (the query keeps its "?").
void SplitQuery(std::string_view target, std::string_view* path, std::string_view* query) {
  // Only the first "?" splits, so a later "?" stays in the query. Without any "?" the query is
  // empty.
  const size_t q = target.find('?');
  *path = target.substr(0, q);
  *query = q == std::string_view::npos ? std::string_view() : target.substr(q);
}

}  // namespace

std::string EscapeUrl(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    // Read as signed, every byte from 0x80 is negative and falls under `c < 33`. "%" is copied, so
    // already escaped text such as "a%20b" passes unchanged.
    const signed char c = static_cast<signed char>(*p);
    if (c == '\\' || c == '?' || c == '*' || c == '|' || c == '"' || c < 33 || c >= 123) {
      AppendEscaped(&out, static_cast<unsigned char>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The scheme is matched together with its "://". "https:/h" and every other scheme fail before
// `out` is touched.
bool SplitHttpUrl(std::string_view url, HttpUrl* out) {
  std::string scheme;
  if (StartsWithNoCase(url, "http://")) {
    scheme = "http";
  } else if (StartsWithNoCase(url, "https://")) {
    scheme = "https";
  } else {
    return false;
  }
  const std::string_view rest = url.substr(scheme.size() + 3);
  // The authority runs to the first "/", "?" or "#": "h:80?x" gives authority "h:80".
  size_t e = 0;
  while (e < rest.size() && rest[e] != '/' && rest[e] != '?' && rest[e] != '#') ++e;
  const std::string_view authority = rest.substr(0, e);
  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    int colons = 0;
    for (char c : host) {
      if (!IsIpv6Char(c)) return false;
      colons += c == ':';
    }
    // Every byte of "[1]" and "[]" passes IsIpv6Char, but they have fewer than two colons and are
    // refused here.
    if (colons < 2) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // Only ":port" may follow "]", so "[::1]x" fails.
      if (after[0] != ':') return false;
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    // The first colon starts the port. "h:1:2" gives port text "1:2", which then fails the digit
    // check.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    for (char c : host) {
      // An "@" (user information), a stray bracket, a space or a control byte in the host fails
      // the split.
      if (c == '@' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 33) return false;
    }
  }
  if (host.empty()) return false;
  int port = scheme == "https" ? 443 : 80;
  if (hasPort) {
    // At most five digits keeps the sum far from int overflow. An empty port ("h:/") fails.
    if (portText.empty() || portText.size() > 5) return false;
    port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    // "0" and "65536" pass the digit loop but are refused here.
    if (port < 1 || port > 65535) return false;
  }
  // Everything after the authority, with any fragment cut off.
  std::string_view target = rest.substr(e);
  target = target.substr(0, target.find('#'));
  out->scheme = scheme;
  out->host.assign(host);
  out->port = port;
  // The path always starts with a slash ("http://h?q" asks for "/?q").
  out->path.clear();
  if (target.empty() || target[0] != '/') out->path.push_back('/');
  out->path.append(target);
  return true;
}

bool ParseHttpUrl(const char* url, std::string* host, int* port, std::string* path) {
  HttpUrl parts;
  // Only http is accepted: an https URL splits but is refused. `host`, `port` and `path` are
  // written only on success.
  if (!url || !SplitHttpUrl(url, &parts) || parts.scheme != "http") return false;
  *host = parts.host;
  *port = parts.port;
  *path = parts.path;
  return true;
}

std::string HostField(const std::string& host, int port) {
  // A host containing a colon is taken as IPv6 and bracketed: ("::1", 81) gives "[::1]:81". Only
  // port 80 is left out, even for an https server.
  std::string field = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 80) field += ":" + std::to_string(port);
  return field;
}

bool ResolveRedirect(std::string_view base, std::string_view location, std::string* out) {
  HttpUrl from;
  if (!SplitHttpUrl(base, &from)) return false;
  // Blanks are trimmed before the fragment is cut, so "  #frag" ends up empty and fails.
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
    location.remove_prefix(1);
  }
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  location = location.substr(0, location.find('#'));
  if (location.empty()) return false;

  std::string resolved;      // scheme and authority of the target
  std::string_view target;   // its path and query: empty, or starting with "/" or "?"
  std::string relative;      // storage for a target made from the base path
  const size_t schemeLength = SchemeLength(location);
  if (schemeLength != 0 && location.substr(schemeLength + 1, 2) != "//") {
    // "mailto:x" and the like: no http(s) URL, which the caller's split refuses.
    resolved.assign(location);
  } else if (schemeLength != 0 || location.substr(0, 2) == "//") {
    // An absolute URL or a network-path reference: an authority of its own.
    const size_t authorityStart = schemeLength != 0 ? schemeLength + 3 : 2;
    size_t e = authorityStart;
    while (e < location.size() && location[e] != '/' && location[e] != '?') ++e;
    if (schemeLength == 0) resolved = from.scheme + ":";
    resolved.append(location.substr(0, e));
    target = location.substr(e);
  } else {
    std::string authority = from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host;
    // The port is left out only when it is the scheme's default, so an https base on 443 shows
    // none.
    if (from.port != (from.scheme == "https" ? 443 : 80)) authority += ":" + std::to_string(from.port);
    resolved = from.scheme + "://" + authority;
    std::string_view basePath, baseQuery;
    SplitQuery(from.path, &basePath, &baseQuery);
    if (location[0] == '/') {
      target = location;
    } else {
      // A query replaces the base's; a relative path goes below the base's directory.
      relative.assign(location[0] == '?' ? basePath : basePath.substr(0, basePath.rfind('/') + 1));
      // With base path "/game/dir/old.dat", "../up.dat" becomes "/game/dir/../up.dat" here and
      // "/game/up.dat" after RemoveDotSegments. "?v=2" becomes "/game/dir/old.dat?v=2".
      relative.append(location);
      target = relative;
    }
  }
  // This repeats the first branch's test, so only a value with an authority or a path is
  // normalised. An empty path becomes "/".
  if (!(schemeLength != 0 && location.substr(schemeLength + 1, 2) != "//")) {
    std::string_view path, query;
    SplitQuery(target, &path, &query);
    resolved += path.empty() ? std::string("/") : RemoveDotSegments(path);
    resolved.append(query);
  }

  // Every false return happens before this line, so on failure `out` keeps its old contents.
  out->clear();
  for (char c : resolved) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Unlike EscapeUrl, "%", "?" and "|" stay. Only bytes a request line cannot carry are escaped:
    // 0xB0 becomes "%B0".
    if (u < 33 || u >= 127 || c == '"') {
      AppendEscaped(out, u);
    } else {
      *out += c;
    }
  }
  return true;
}

}  // namespace pw
