/*
 * Table tests for the URL functions: each row runs through its function, and the input is streamed
 * with every failure so the row can be found. The ParseHttpUrl rows also pin down what
 * SplitHttpUrl refuses. The SplitHttpUrl rows add the https scheme and its default port. The
 * ResolveRedirect rows resolve every kind of Location value against one base that has a port, a
 * directory and a query.
 */
#include "download/http_url.h"

#include <gtest/gtest.h>

#include <string>

namespace pw {
namespace {

// Rows cover each escaped character and bytes from 0x80. Other rows list characters that must pass
// unchanged, "%" among them.
TEST(EscapeUrl, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/data/ui/a b.dat", "http://h/data/ui/a%20b.dat"},
      {"\xB0", "%B0"},
      {"?", "%3F"},
      {"*", "%2A"},
      {"\\", "%5C"},
      {"\"", "%22"},
      {"|", "%7C"},
      {"{", "%7B"},
      {"}", "%7D"},
      {"~", "%7E"},
      {"\x7F", "%7F"},
      {"\x01\x1F", "%01%1F"},
      {"\xFF", "%FF"},
      {"%#&+:/", "%#&+:/"},
      {"a%20b", "a%20b"},
      {"AZaz09-_.!$'()[]^`@;=,<>", "AZaz09-_.!$'()[]^`@;=,<>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeUrl(c.in), c.out) << c.in;
  // A null pointer gives an empty string, not a failure.
  EXPECT_EQ(EscapeUrl(nullptr), "");
}

// For rows whose `ok` is false, only the return value is checked.
TEST(ParseHttpUrl, Table) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://example.org/game/a.dat", true, "example.org", 80, "/game/a.dat"},
      {"HTTP://Example.org:8080/game/", true, "Example.org", 8080, "/game/"},
      {"http://127.0.0.1:1/", true, "127.0.0.1", 1, "/"},
      {"http://h", true, "h", 80, "/"},
      {"http://h:65535", true, "h", 65535, "/"},
      {"http://h?x", true, "h", 80, "/?x"},
      {"http://h:0/", false, "", 0, ""},
      {"http://h:65536/", false, "", 0, ""},
      {"http://h:/", false, "", 0, ""},
      {"http://h:8x/", false, "", 0, ""},
      {"http://:80/", false, "", 0, ""},
      {"http:///a", false, "", 0, ""},
      {"http://u:p@h/", false, "", 0, ""},
      // IPv6 literals in brackets; the host comes without them.
      {"http://[::1]/", true, "::1", 80, "/"},
      {"http://[::1]:8080/game/a.dat", true, "::1", 8080, "/game/a.dat"},
      {"http://[2001:db8::7]", true, "2001:db8::7", 80, "/"},
      {"http://[::ffff:10.0.0.1]:81/x", true, "::ffff:10.0.0.1", 81, "/x"},
      {"http://[::1/", false, "", 0, ""},
      {"http://[]/", false, "", 0, ""},
      {"http://[1]/", false, "", 0, ""},
      {"http://[::1]x/", false, "", 0, ""},
      {"http://[::1]:/", false, "", 0, ""},
      {"http://[fe80::1%25eth0]/", false, "", 0, ""},
      {"http://h:1:2/", false, "", 0, ""},
      {"http://h/a#frag", true, "h", 80, "/a"},
      {"http://h b/", false, "", 0, ""},
      {"https://h/", false, "", 0, ""},
      {"h/a", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    // The fields start empty for each row, so no row can pass on values left by the one before.
    std::string host = "", path = "";
    int port = 0;
    // ASSERT stops at the first row whose success differs, because a failed parse has no fields
    // worth comparing.
    ASSERT_EQ(ParseHttpUrl(c.url, &host, &port, &path), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
  std::string h, p;
  int port = 0;
  EXPECT_FALSE(ParseHttpUrl(nullptr, &h, &port, &p));
}

TEST(SplitHttpUrl, BothSchemesAndTheirDefaultPorts) {
  const struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://h/a", true, "http", "h", 80, "/a"},
      {"HTTPS://h/a", true, "https", "h", 443, "/a"},
      {"https://h:8443", true, "https", "h", 8443, "/"},
      {"https://[::1]/x?y", true, "https", "::1", 443, "/x?y"},
      {"ftp://h/a", false, "", "", 0, ""},
      {"https:/h/a", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh HttpUrl for each row, so no field carries over.
    HttpUrl u;
    ASSERT_EQ(SplitHttpUrl(c.url, &u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
  // An https URL is no socket-mode URL.
  std::string h, p;
  int port = 0;
  // SplitHttpUrl accepts this URL, but ParseHttpUrl still refuses it.
  EXPECT_FALSE(ParseHttpUrl("https://h/a", &h, &port, &p));
}

TEST(HostField, PortOnlyWhenNot80AndBracketsForIpv6) {
  EXPECT_EQ(HostField("example.org", 80), "example.org");
  EXPECT_EQ(HostField("example.org", 8080), "example.org:8080");
  // Port 443 appears even for a plain host, because only 80 is left out.
  EXPECT_EQ(HostField("10.0.0.1", 443), "10.0.0.1:443");
  EXPECT_EQ(HostField("::1", 80), "[::1]");
  EXPECT_EQ(HostField("2001:db8::7", 81), "[2001:db8::7]:81");
}

TEST(ResolveRedirect, Table) {
  // The base has a non-default port, a two-level directory and a query, so each row shows which
  // parts survive. For example, "../up.dat" drops both "dir" and "?v=1".
  const char* base = "http://h:8080/game/dir/old.dat?v=1";
  const struct {
    const char* location;
    const char* out;
  } cases[] = {
      // Absolute URLs, any scheme letter case, keep their own authority.
      {"http://other/new.dat", "http://other/new.dat"},
      {"HTTP://other:81/a/../b.dat", "HTTP://other:81/b.dat"},
      {"https://secure.example/x.dat", "https://secure.example/x.dat"},
      {"http://other", "http://other/"},
      {"http://other?q", "http://other/?q"},
      // A network-path reference takes the base's scheme.
      {"//cdn.example/f.dat", "http://cdn.example/f.dat"},
      // An absolute path keeps the base's host and port.
      {"/new/f.dat", "http://h:8080/new/f.dat"},
      {"/a/./b/../c.dat", "http://h:8080/a/c.dat"},
      {"/../../x", "http://h:8080/x"},
      // A relative path goes below the base's directory.
      {"new.dat", "http://h:8080/game/dir/new.dat"},
      {"../up.dat", "http://h:8080/game/up.dat"},
      {"../../../../top.dat", "http://h:8080/top.dat"},
      {"./same.dat?x=2", "http://h:8080/game/dir/same.dat?x=2"},
      {"sub/", "http://h:8080/game/dir/sub/"},
      {"..", "http://h:8080/game/"},
      // A query replaces the base's query only.
      {"?v=2", "http://h:8080/game/dir/old.dat?v=2"},
      // Fragments go; surrounding blanks go; bytes a request cannot carry are escaped.
      {"new.dat#part", "http://h:8080/game/dir/new.dat"},
      {"  /t.dat \t", "http://h:8080/t.dat"},
      {"/a b\xB0\"c.dat", "http://h:8080/a%20b%B0%22c.dat"},
      // Not an http(s) URL: passed on for the caller to refuse.
      {"mailto:x@y", "mailto:x@y"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Every row must resolve, "mailto:x@y" included; refusing it is the caller's split.
    ASSERT_TRUE(ResolveRedirect(base, c.location, &out)) << c.location;
    EXPECT_EQ(out, c.out) << c.location;
  }
  std::string out;
  // The false cases are an empty value, a value that is empty once trimmed and its fragment cut,
  // and a base that is not http(s).
  EXPECT_FALSE(ResolveRedirect(base, "", &out));
  EXPECT_FALSE(ResolveRedirect(base, "  #frag", &out));
  EXPECT_FALSE(ResolveRedirect("ftp://h/a", "/b", &out));
  // An https base keeps its default port out of the authority.
  ASSERT_TRUE(ResolveRedirect("https://s/a/b", "c", &out));
  EXPECT_EQ(out, "https://s/a/c");
  // The base's IPv6 host gets its brackets back, and port 81 is kept.
  ASSERT_TRUE(ResolveRedirect("http://[::1]:81/a/b", "/c", &out));
  EXPECT_EQ(out, "http://[::1]:81/c");
}

}  // namespace
}  // namespace pw
