// URLs as the downloader handles them: the escaping of a file's URL, the split of an
// absolute http (or https) URL into host, port and path, the Host field a request names
// its server with, and the target of a redirect.  Pure functions over text: no system
// call, no state.
#pragma once

#include <string>
#include <string_view>

namespace pw {

// The escaped copy of a URL: backslash, "?", "*", "|", the double quote, every byte below
// 33 or from 123 on (as a signed byte: controls, space, { | } ~ DEL and all bytes from
// 0x80) become "%" and two uppercase hex digits; everything else, "%", ":" and "/"
// included, is copied.
std::string EscapeUrl(const char* text);

// An absolute URL of the http or https scheme, split.
struct HttpUrl {
  std::string scheme;  // "http" or "https", lowercase
  std::string host;    // a name, a dotted IPv4 address, or an IPv6 address without brackets
  int port = 80;       // the URL's port, else 80 (http) or 443 (https)
  std::string path;    // from the first "/" on, query included, never empty ("/")
};

// Splits "scheme://host[:port][/path]" for the schemes http and https (any letter case).
// The host may be an IPv6 literal in brackets ("http://[::1]:8080/"); a fragment ("#...")
// is dropped.  False for any other scheme, an empty host, user information, a bracketed
// host that is not an IPv6 address, a port outside 1..65535, and bytes below 33 in the
// host or port.
bool SplitHttpUrl(std::string_view url, HttpUrl* out);

// Splits "http://host[:port][/path]" (scheme in any letter case) into its parts; the
// port defaults to 80 and an empty path becomes "/".  False for any other scheme and
// wherever SplitHttpUrl is false.
bool ParseHttpUrl(const char* url, std::string* host, int* port, std::string* path);

// The value of a request's Host field for a server: the host as given ("[...]" around an
// IPv6 address), followed by ":port" unless the port is 80.
std::string HostField(const std::string& host, int port);

// The absolute URL a redirect's Location value names, resolved against the URL the
// response came from (`base`, absolute): an absolute URL, a network-path reference
// ("//host/path"), an absolute path ("/path"), a relative path ("a/b", "../c"), or a
// query ("?q").  Dot segments are removed, a fragment is dropped, and bytes a request
// line cannot carry (below 33, the double quote, 127 and above) are escaped.  False
// when `base` is not an http(s) URL or the value is empty after trimming.
bool ResolveRedirect(std::string_view base, std::string_view location, std::string* out);

}  // namespace pw
