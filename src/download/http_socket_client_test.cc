/*
 * Tests HttpSocketClient against a local FaultHttpServer that can split, delay, stall, pad, cut or
 * drop its answers. A request is first formatted by BuildRequest, then sent on a connection opened
 * by Connect or ConnectAny. SendRequest also reads the response header, so the status and fields
 * can be queried as soon as it returns. Body bytes come out of Receive until Close or EndResponse
 * ends the response. Exchange bundles connect, send and header read, and reuses a connection an
 * earlier response left idle, opening a new one at most once when the server has dropped it.
 */
#include "download/http_socket_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fault_http_server.h"

namespace pw {
namespace {

using test::FaultHttpServer;
using test::FaultResponse;

// Only host, port and path are set; cookie, referer, range and If-Range keep the HttpRequest
// defaults, which the plain cases show add no header lines.
HttpRequest Get(const char* path, int port = 80, const char* host = "127.0.0.1") {
  HttpRequest r;
  r.host = host;
  r.port = port;
  r.path = path;
  return r;
}

class HttpSocketClientTest : public ::testing::Test {
 protected:
  // Every TEST_F gets its own server, so routes, request logs and connection counts start empty in
  // each test.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // Connects `client` to the server and sends a GET for `path`.  The send's status.
  Status Fetch(HttpSocketClient& client, const std::string& path) {
    // The server's own port goes into the request, so its Host line carries ":port" unless that
    // port is 80.
    Status s = client.BuildRequest(Get(path.c_str(), server_.port()));
    EXPECT_TRUE(s.ok()) << s.ToString();
    s = client.Connect("127.0.0.1", server_.port());
    EXPECT_TRUE(s.ok()) << s.ToString();
    // A null text with the built length sends the text BuildRequest produced; the header is read
    // before this returns.
    return client.SendRequest(nullptr, client.RequestLength());
  }

  // The loop stops at the first Receive result that is not above zero, so it only ends once the
  // peer closes or Receive fails.
  std::string ReadBody(HttpSocketClient& client) {
    std::string body;
    char buf[4096];
    int n;
    while ((n = client.Receive(buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
    return body;
  }

  FaultHttpServer server_;
};

// The name becomes the test's suffix through the lambda at the instantiation; expected is the
// whole request text, byte for byte.
struct RequestCase {
  const char* name;
  HttpRequest request;
  const char* expected;
};

class BuildRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(BuildRequestTest, ProducesExactText) {
  const RequestCase& c = GetParam();
  HttpSocketClient client;
  ASSERT_TRUE(client.BuildRequest(c.request).ok());
  // Request() is NUL-terminated text, and RequestLength counts its bytes without that NUL.
  EXPECT_EQ(std::string(client.Request()), c.expected);
  EXPECT_EQ(client.RequestLength(), static_cast<int>(std::strlen(c.expected)));
}

// A request for /game/a.dat on example.org, port 80, with the given extras.
HttpRequest Req(const char* cookie, const char* referer, int64_t rangeStart, int64_t rangeEnd,
                const char* ifRange = nullptr, const char* host = "example.org", int port = 80) {
  HttpRequest r = Get("/game/a.dat", port, host);
  r.cookie = cookie;
  r.referer = referer;
  r.rangeStart = rangeStart;
  r.rangeEnd = rangeEnd;
  r.ifRange = ifRange;
  return r;
}

// Header lines have no space after the colon, except the Range and If-Range lines; Host follows
// the request line, Referer sits between Host and Accept, and Cookie and Range come after
// Connection.
#define PW_REQ_LINE "GET /game/a.dat HTTP/1.1\r\n"
#define PW_REQ_HEAD PW_REQ_LINE "Host:example.org\r\n"
#define PW_REQ_TAIL                                                       \
  "Accept:*/*\r\nUser-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows " \
  "98)\r\nConnection:Keep-Alive\r\n"

// The cases fix the range rules: a start not above zero gives no Range line (even -5 with end 10),
// an end not above the start gives an open range ("100-" for both end 0 and end 100), If-Range is
// written only with a Range, and the cookie line is "Set Cookie:0" followed by the value.
INSTANTIATE_TEST_SUITE_P(
    Lines, BuildRequestTest,
    ::testing::Values(
        RequestCase{"plain", Req(nullptr, nullptr, 0, 0), PW_REQ_HEAD PW_REQ_TAIL "\r\n"},
        RequestCase{"referer", Req(nullptr, "http://r/", 0, 0),
                    PW_REQ_HEAD "Referer:http://r/\r\n" PW_REQ_TAIL "\r\n"},
        RequestCase{"cookie", Req("abc", nullptr, 0, 0), PW_REQ_HEAD PW_REQ_TAIL "Set Cookie:0abc\r\n\r\n"},
        RequestCase{"negative_range", Req(nullptr, nullptr, -5, 10), PW_REQ_HEAD PW_REQ_TAIL "\r\n"},
        RequestCase{"open_range", Req(nullptr, nullptr, 100, 0),
                    PW_REQ_HEAD PW_REQ_TAIL "Range: bytes=100-\r\n\r\n"},
        RequestCase{"closed_range", Req(nullptr, nullptr, 100, 199),
                    PW_REQ_HEAD PW_REQ_TAIL "Range: bytes=100-199\r\n\r\n"},
        RequestCase{"end_equals_start", Req(nullptr, nullptr, 100, 100),
                    PW_REQ_HEAD PW_REQ_TAIL "Range: bytes=100-\r\n\r\n"},
        RequestCase{"everything", Req("c", "r", 1, 2),
                    PW_REQ_HEAD "Referer:r\r\n" PW_REQ_TAIL "Set Cookie:0c\r\nRange: bytes=1-2\r\n\r\n"},
        // Files of 2 GiB and more have offsets past 32 bits.
        RequestCase{"range_past_2GiB", Req(nullptr, nullptr, 5000000000LL, 0),
                    PW_REQ_HEAD PW_REQ_TAIL "Range: bytes=5000000000-\r\n\r\n"},
        RequestCase{"if_range_with_range", Req(nullptr, nullptr, 1048576, 0, "\"5f3-1a\""),
                    PW_REQ_HEAD PW_REQ_TAIL "Range: bytes=1048576-\r\nIf-Range: \"5f3-1a\"\r\n\r\n"},
        RequestCase{"if_range_needs_a_range", Req(nullptr, nullptr, 0, 0, "\"5f3-1a\""),
                    PW_REQ_HEAD PW_REQ_TAIL "\r\n"},
        // The Host field names the port unless it is 80, and an IPv6 address in brackets.
        RequestCase{"port_8080", Req(nullptr, nullptr, 0, 0, nullptr, "example.org", 8080),
                    PW_REQ_LINE "Host:example.org:8080\r\n" PW_REQ_TAIL "\r\n"},
        RequestCase{"port_443", Req(nullptr, nullptr, 0, 0, nullptr, "example.org", 443),
                    PW_REQ_LINE "Host:example.org:443\r\n" PW_REQ_TAIL "\r\n"},
        RequestCase{"ipv6_port_80", Req(nullptr, nullptr, 0, 0, nullptr, "::1", 80),
                    PW_REQ_LINE "Host:[::1]\r\n" PW_REQ_TAIL "\r\n"},
        RequestCase{"ipv6_port_8080", Req(nullptr, nullptr, 0, 0, nullptr, "fe80::1:2", 8080),
                    PW_REQ_LINE "Host:[fe80::1:2]:8080\r\n" PW_REQ_TAIL "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixed text is 15 bytes of request line, 7 of Host line, 12 of Accept, 60 of User-Agent, 23
// of Connection and 2 of blank line, 119 in all; adding host "h" and path "/p" gives 122.
TEST(BuildRequest, PlainRequestIs119BytesPlusPathAndHost) {
  HttpSocketClient client;
  ASSERT_TRUE(client.BuildRequest(Get("/p", 80, "h")).ok());
  EXPECT_EQ(client.RequestLength(), 119 + 1 + 2);
}

TEST(BuildRequest, RefusesARequestThatDoesNotFitAndKeepsNothing) {
  HttpSocketClient client;
  ASSERT_TRUE(client.BuildRequest(Get("/earlier")).ok());
  const std::string path = "/" + std::string(1024 - 119 - 1 - 9, 'x');  // 1 byte too long with host "127.0.0.1"
  const Status refused = client.BuildRequest(Get(path.c_str()));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "HTTP request too long (1024 bytes).");
  // A refused build also drops the request built before it, leaving length 0 and empty text.
  EXPECT_EQ(client.RequestLength(), 0);
  EXPECT_STREQ(client.Request(), "");
  // One byte shorter fits exactly (1023 bytes and the NUL).
  const std::string fits = path.substr(1);
  EXPECT_TRUE(client.BuildRequest(Get(fits.c_str())).ok());
  EXPECT_EQ(client.RequestLength(), 1023);
}

// With no request built, a send of length 0 fails on a live connection and the server logs no
// request at all.
TEST_F(HttpSocketClientTest, RefusedRequestSendsNothing) {
  HttpSocketClient client;
  const std::string path = "/" + std::string(2000, 'x');
  EXPECT_FALSE(client.BuildRequest(Get(path.c_str())).ok());
  ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()).ok());
  // RequestLength is 0 here because the build above was refused.
  EXPECT_FALSE(client.SendRequest(nullptr, client.RequestLength()).ok());
  EXPECT_TRUE(client.Close().ok());
  server_.Stop();
  EXPECT_TRUE(server_.Requests().empty());
}

// The route answers with a body of ten bytes; the test checks both what the server received and
// that the body starts right after the header.
TEST_F(HttpSocketClientTest, ServerReceivesTheExactRequestAndTheBodyFollowsTheHeader) {
  server_.Route("/dir/file.bin", FaultResponse::Ok("0123456789"));
  HttpSocketClient client;
  const Status sent = Fetch(client, "/dir/file.bin");
  EXPECT_TRUE(sent.ok()) << sent.ToString();
  EXPECT_EQ(client.Port(), server_.port());
  EXPECT_STREQ(client.ServerAddress(), "127.0.0.1");
  EXPECT_EQ(client.GetStatusCode(), 200);
  char value[30] = "";
  // The return is the value's length, 2 for "10", and the value is copied into the buffer with its
  // NUL.
  EXPECT_EQ(client.GetHeaderField("Content-Length", value, sizeof value), 2);
  EXPECT_STREQ(value, "10");
  EXPECT_TRUE(client.SetTimeout(2000, false).ok());
  char buf[64];
  int got = 0;
  std::string body;
  while (body.size() < 10 && (got = client.Receive(buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(got));
  EXPECT_EQ(body, "0123456789");
  EXPECT_TRUE(client.Close().ok());
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0],
            "GET /dir/file.bin HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(server_.port()) +
                "\r\nAccept:*/*\r\n"
            "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Connection:Keep-Alive\r\n\r\n");
}

// A valueLength of -1 means the field is absent, and value then must still read "untouched".
struct HeaderCase {
  const char* name;
  const char* header;
  int status;
  const char* field;
  int valueLength;  // -1: absent
  const char* value;
};

// Joins the fixture's server with the parameter, so each header case is served over a real
// connection.
class HeaderParseTest : public HttpSocketClientTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderParseTest, StatusAndField) {
  const HeaderCase& c = GetParam();
  FaultResponse r;
  r.rawHeader = c.header;
  server_.Route("/h", r);
  HttpSocketClient client;
  EXPECT_TRUE(Fetch(client, "/h").ok());
  EXPECT_EQ(client.GetStatusCode(), c.status);
  char value[30] = "untouched";
  EXPECT_EQ(client.GetHeaderField(c.field, value, sizeof value), c.valueLength);
  EXPECT_STREQ(value, c.value);
}

// Field names match in any letter case and only as a whole name at the start of a line, never
// inside an earlier value; spaces and tabs around the value are trimmed; bare LF line ends work. A
// status of 000 or 600 or a non-HTTP line gives -1, yet fields of the 600 answer are still found.
// cut_to_buffer reports the full length 40 while copying only 29 characters and the NUL into the
// 30-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderParseTest,
    ::testing::Values(
        HeaderCase{"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "Content-Length", 1, "0"},
        HeaderCase{"http10", "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, "Content-Length", 4, "1234"},
        HeaderCase{"no_space", "HTTP/1.1 200 OK\r\nContent-Length:1234\r\n\r\n", 200, "Content-Length", 4, "1234"},
        HeaderCase{"lowercase", "HTTP/1.1 200 OK\r\ncontent-length: 77\r\n\r\n", 200, "Content-Length", 2, "77"},
        HeaderCase{"padded", "HTTP/1.1 200 OK\r\nContent-Length: \t 5 \t\r\n\r\n", 200, "Content-Length", 1, "5"},
        HeaderCase{"name_in_earlier_value",
                   "HTTP/1.1 200 OK\r\nX-Note: Content-Length: 99\r\nContent-Length: 3\r\n\r\n", 200,
                   "Content-Length", 1, "3"},
        HeaderCase{"prefix_is_not_the_name", "HTTP/1.1 200 OK\r\nContent-Length-X: 9\r\n\r\n", 200,
                   "Content-Length", -1, "untouched"},
        HeaderCase{"absent", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 200, "Content-Length", -1, "untouched"},
        HeaderCase{"cut_to_buffer", "HTTP/1.1 200 OK\r\nX-Long: 0123456789012345678901234567890123456789\r\n\r\n",
                   200, "X-Long", 40, "01234567890123456789012345678"},
        HeaderCase{"lf_only", "HTTP/1.1 500 Oops\nContent-Length: 8\n\n", 500, "Content-Length", 1, "8"},
        HeaderCase{"not_http", "SSH-2.0-OpenSSH\r\n\r\n", -1, "Content-Length", -1, "untouched"},
        HeaderCase{"status_000", "HTTP/1.1 000 OK\r\n\r\n", -1, "Content-Length", -1, "untouched"},
        HeaderCase{"status_600", "HTTP/1.1 600 X\r\nContent-Length: 1\r\n\r\n", -1, "Content-Length", 1, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpSocketClientTest, HeaderSplitAcrossSegmentsIsAssembled) {
  FaultResponse r = FaultResponse::Ok("abc");
  // A split 12 bytes in lands inside "HTTP/1.1 200", so the status can only be read once both
  // segments are joined.
  r.headerSplitAt = 12;  // inside the status line
  server_.Route("/split", r);
  HttpSocketClient client;
  EXPECT_TRUE(Fetch(client, "/split").ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  char value[30];
  EXPECT_EQ(client.GetHeaderField("Content-Length", value, sizeof value), 1);
  char buf[8];
  EXPECT_EQ(client.Receive(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(HttpSocketClientTest, HeaderOfExactly1024BytesIsAccepted) {
  // Status line + padding line + blank line = 1024 bytes.
  const std::string status = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // The status part is 17 + 19 = 36 bytes, "X-Pad: " is 7 and the closing "\r\n\r\n" is 4, so 977
  // pad bytes bring the header to exactly 1024.
  const std::string pad = "X-Pad: " + std::string(1024 - status.size() - 7 - 4, 'p') + "\r\n\r\n";
  FaultResponse r;
  r.rawHeader = status + pad;
  ASSERT_EQ(r.rawHeader.size(), 1024u);
  r.body = "BODY";
  // With no framing the body is whatever follows the header, and ReadBody reads it to the end of
  // the connection.
  r.framing = FaultResponse::Framing::kNone;
  server_.Route("/big", r);
  HttpSocketClient client;
  const Status sent = Fetch(client, "/big");
  EXPECT_TRUE(sent.ok()) << sent.ToString();
  int len = 0;
  // ReadResponseHeader gives the header text and stores its length, which here counts the blank
  // line as well.
  client.ReadResponseHeader(&len);
  EXPECT_EQ(len, 1024);
  EXPECT_EQ(client.GetStatusCode(), 200);
  EXPECT_EQ(ReadBody(client), "BODY");
}

TEST_F(HttpSocketClientTest, HeadersUpTo64KiBArriveWithTheirBodyBytes) {
  // Header and body leave the server in one piece: the bytes past the blank line are
  // the body's, whatever receive they arrived in.
  struct Case {
    const char* name;
    size_t headerBytes;  // the whole header, status line and blank line included
  } cases[] = {{"small", 0}, {"8KiB", 8 * 1024}, {"exactly64KiB", kMaxResponseHeaderBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n";
    std::string header = status + "\r\n";
    if (c.headerBytes) {
      // One field line of any length within the bound.
      header = status + "X-Pad: " + std::string(c.headerBytes - status.size() - 7 - 4, 'p') + "\r\n\r\n";
    }
    if (c.headerBytes) {
      ASSERT_EQ(header.size(), c.headerBytes);
    }
    FaultResponse r;
    r.rawHeader = header;
    r.body = std::string(5000, 'b');
    // A distinct first byte shows whether the body's start was lost or counted into the header.
    r.body[0] = 'B';
    r.framing = FaultResponse::Framing::kNone;
    const std::string path = std::string("/") + c.name;
    server_.Route(path, r);
    HttpSocketClient client;
    const Status sent = Fetch(client, path);
    EXPECT_TRUE(sent.ok()) << sent.ToString();
    int len = 0;
    client.ReadResponseHeader(&len);
    EXPECT_EQ(static_cast<size_t>(len), header.size());
    EXPECT_EQ(client.GetStatusCode(), 200);
    if (c.headerBytes) {
      // HeaderField returns the stored value or nullptr when the field is absent.
      const std::string* pad = client.HeaderField("X-Pad");
      ASSERT_NE(pad, nullptr);
      EXPECT_EQ(pad->size(), c.headerBytes - status.size() - 7 - 4);
    }
    // Body bytes that came in the same receive as the header's end must still come out of Receive,
    // in order.
    EXPECT_EQ(ReadBody(client), r.body);
  }
}

TEST_F(HttpSocketClientTest, HeaderLongerThan64KiBIsRefusedNotTakenAsBody) {
  FaultResponse r = FaultResponse::Ok("BODY");
  // Padding as large as the bound itself pushes the whole header past it.
  r.headerPadding = kMaxResponseHeaderBytes;
  server_.Route("/huge", r);
  HttpSocketClient client;
  const Status sent = Fetch(client, "/huge");
  int len = 0;
  // The header text is still returned, at least as long as the bound and NUL-terminated at len,
  // but it is not parsed: status -1 and no fields.
  const char* header = client.ReadResponseHeader(&len);
  EXPECT_GE(len, static_cast<int>(kMaxResponseHeaderBytes));
  EXPECT_EQ(std::strlen(header), static_cast<size_t>(len));
  EXPECT_EQ(client.GetStatusCode(), -1);
  char value[30] = "untouched";
  EXPECT_EQ(client.GetHeaderField("Content-Length", value, sizeof value), -1);
  EXPECT_FALSE(sent.ok());
  EXPECT_EQ(sent.message(), "HTTP response header longer than 65536 bytes.");
  // The over-long header makes the send itself fail, with a protocol code rather than a network
  // one.
  EXPECT_EQ(sent.code(), Status::Code::kProtocol);
}

TEST_F(HttpSocketClientTest, HeaderInOneByteSegmentsIsAssembled) {
  FaultResponse r = FaultResponse::Ok("xyz");
  // One millisecond between bytes makes each header byte arrive on its own.
  r.headerByteDelayMs = 1;
  server_.Route("/bytes", r);
  HttpSocketClient client;
  EXPECT_TRUE(Fetch(client, "/bytes").ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  EXPECT_EQ(ReadBody(client), "xyz");
}

TEST_F(HttpSocketClientTest, HeaderReadEndsWhenThePeerClosesOrStalls) {
  FaultResponse closed;
  // The server closes after this partial field line, before any blank line.
  closed.rawHeader = "HTTP/1.1 200 OK\r\nContent-Le";
  closed.framing = FaultResponse::Framing::kNone;
  server_.Route("/closed", closed);
  FaultResponse stalled;
  stalled.stallBeforeHeader = true;
  stalled.stallMs = 5000;
  server_.Route("/stalled", stalled);

  HttpSocketClient client;
  // A header cut short is no failure of the send: the status is what says it.
  EXPECT_TRUE(Fetch(client, "/closed").ok());
  int len = 0;
  // The status line is complete, yet the status is -1: it is only parsed from a header that ended
  // with its blank line.
  EXPECT_STREQ(client.ReadResponseHeader(&len), "HTTP/1.1 200 OK\r\nContent-Le");
  EXPECT_EQ(client.GetStatusCode(), -1);

  // 300 ms is far below the 5000 ms stall, so the header wait ends long before the server would
  // answer.
  client.SetHeaderTimeout(300);
  // Closing first makes the next Fetch start on a fresh connection.
  EXPECT_TRUE(client.Close().ok());
  EXPECT_TRUE(Fetch(client, "/stalled").ok());
  client.ReadResponseHeader(&len);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(client.GetStatusCode(), -1);
}

TEST_F(HttpSocketClientTest, HeaderTrickledSlowerThanTheTimeOutIsCutOff) {
  // Every byte arrives well within the time-out, the whole header does not.
  FaultResponse r;
  // 38 header bytes at 60 ms each take about 2280 ms, well past the 400 ms limit, so only the
  // first few bytes arrive.
  r.rawHeader = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  r.headerByteDelayMs = 60;
  server_.Route("/slow", r);
  HttpSocketClient client;
  client.SetHeaderTimeout(400);
  EXPECT_TRUE(Fetch(client, "/slow").ok());
  int len = 0;
  client.ReadResponseHeader(&len);
  EXPECT_GT(len, 0);
  // The time-out bounds the whole header wait, not the gap between bytes, so the read stops part
  // way.
  EXPECT_LT(len, static_cast<int>(r.rawHeader.size()));
  EXPECT_EQ(client.GetStatusCode(), -1);
}

TEST_F(HttpSocketClientTest, ReceiveEndsClosedOnPeerCloseAndOnTimeout) {
  FaultResponse early = FaultResponse::Ok(std::string(100, 'a'));
  // The server sends 10 body bytes and closes, so Receive returns 0 and the client counts itself
  // disconnected.
  early.closeAfter = 10;
  server_.Route("/early", early);
  FaultResponse stall = FaultResponse::Ok(std::string(100, 'b'));
  stall.stallAfter = 10;
  stall.stallMs = 5000;
  server_.Route("/stall", stall);

  HttpSocketClient client;
  EXPECT_TRUE(Fetch(client, "/early").ok());
  EXPECT_EQ(ReadBody(client), std::string(10, 'a'));
  EXPECT_FALSE(client.IsConnected());
  // Once closed, Receive returns 0 without touching the buffer, even a null one.
  EXPECT_EQ(client.Receive(nullptr, 1), 0);  // closed: nothing is read

  EXPECT_TRUE(Fetch(client, "/stall").ok());
  // 300 ms against a 5000 ms stall: Receive fails with -1 after the first 10 bytes.
  ASSERT_TRUE(client.SetTimeout(300, false).ok());
  char buf[200];
  int total = 0, n;
  while ((n = client.Receive(buf, sizeof buf)) > 0) total += n;
  EXPECT_EQ(total, 10);
  EXPECT_EQ(n, -1);
  EXPECT_FALSE(client.IsConnected());
  // A Receive time-out closes the connection and drops the parsed header along with it.
  EXPECT_EQ(client.GetStatusCode(), -1);
}

TEST_F(HttpSocketClientTest, QueriesWithoutAResponseAnswerMinusOne) {
  server_.Route("/ok", FaultResponse::Ok("x"));
  HttpSocketClient client;
  char value[30] = "untouched";
  // Before any response the status is -1 and no field is found.
  EXPECT_EQ(client.GetStatusCode(), -1);
  EXPECT_EQ(client.GetHeaderField("Content-Length", value, sizeof value), -1);
  // Not connected: nothing is sent and no header appears.
  EXPECT_FALSE(client.SendRequest("GET / HTTP/1.1\r\n\r\n", 0).ok());
  EXPECT_EQ(client.GetStatusCode(), -1);
  EXPECT_TRUE(Fetch(client, "/ok").ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  EXPECT_TRUE(client.Close().ok());
  // Close drops the header, so the earlier 200 is gone and the buffer stays untouched.
  EXPECT_EQ(client.GetStatusCode(), -1);
  EXPECT_EQ(client.GetHeaderField("Content-Length", value, sizeof value), -1);
  EXPECT_STREQ(value, "untouched");
}

TEST_F(HttpSocketClientTest, ConnectWhileConnectedStartsAFreshConnection) {
  server_.Route("/ok", FaultResponse::Ok("x"));
  HttpSocketClient client;
  EXPECT_TRUE(Fetch(client, "/ok").ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  // Connecting again while connected opens a new connection and discards the old response.
  ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()).ok());
  EXPECT_TRUE(client.IsConnected());
  // The answer of the old connection is not the new one's.
  EXPECT_EQ(client.GetStatusCode(), -1);
  // A null text sends the built request even with length 0, as the 200 answer shows.
  EXPECT_TRUE(client.SendRequest(nullptr, 0).ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  server_.Stop();
  EXPECT_EQ(server_.ConnectionCount(), 2);
}

TEST_F(HttpSocketClientTest, ConnectFailuresAreReported) {
  // A port that was free a moment ago: nothing listens there.
  uint16_t closedPort = 0;
  // Port 0 lets the system pick a free port; closing the listener right away leaves a port where
  // connects are refused.
  plat::SocketHandle probe = plat::TcpListenLoopback(0, &closedPort);
  ASSERT_NE(probe, plat::kNoSocket);
  plat::CloseSocket(probe);

  HttpSocketClient client;
  // A null host fails with an empty message; an empty host fails at name lookup, and a refused
  // connect names the address with a network code.
  const Status noHost = client.Connect(nullptr, 80);
  EXPECT_FALSE(noHost.ok());
  EXPECT_EQ(noHost.message(), "") << "nothing for the host to hear";
  const Status emptyHost = client.Connect("", 80);
  const Status refused = client.Connect("127.0.0.1", closedPort);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(emptyHost.message(), "Run gethostbyname() Error!");
  EXPECT_EQ(refused.message(), "Run connect(127.0.0.1) Error!");
  EXPECT_EQ(refused.code(), Status::Code::kNetwork);
}

TEST_F(HttpSocketClientTest, EachAddressIsTriedInTurn) {
  // A name with several addresses (IPv6 and IPv4, or a pool of servers) whose first
  // does not answer: the client goes on to the next, and the failure names all tried.
  uint16_t closedPort = 0;
  plat::SocketHandle probe = plat::TcpListenLoopback(0, &closedPort);
  ASSERT_NE(probe, plat::kNoSocket);
  plat::CloseSocket(probe);
  std::vector<plat::SocketAddress> dead, live;
  ASSERT_TRUE(plat::ResolveHost("127.0.0.1", closedPort, &dead));
  ASSERT_TRUE(plat::ResolveHost("127.0.0.1", server_.port(), &live));
  ASSERT_EQ(dead.size(), 1u);
  ASSERT_EQ(live.size(), 1u);

  server_.Route("/f", FaultResponse::Ok("second address"));
  HttpSocketClient client;
  ASSERT_TRUE(client.BuildRequest(Get("/f", server_.port())).ok());
  // The addresses are tried in order: both dead ones are refused before the live one answers, and
  // the server sees a single connection.
  const Status connected = client.ConnectAny({dead[0], dead[0], live[0]});
  ASSERT_TRUE(connected.ok()) << connected.ToString();
  ASSERT_TRUE(client.SendRequest(nullptr, client.RequestLength()).ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  char body[32];
  int got = 0;
  // 14 is the length of "second address"; each Receive asks only for what is still missing.
  for (int n; got < 14 && (n = client.Receive(body + got, 14 - got)) > 0;) got += n;
  EXPECT_EQ(std::string(body, static_cast<size_t>(got)), "second address");
  EXPECT_TRUE(client.Close().ok());
  server_.Stop();
  EXPECT_EQ(server_.ConnectionCount(), 1);

  const Status none = client.ConnectAny({dead[0], dead[0]});
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(none.code(), Status::Code::kNetwork);
  // Every address tried is listed, comma separated, even when the same one repeats.
  EXPECT_EQ(none.message(), "Run connect(127.0.0.1, 127.0.0.1) Error!");
  // An empty list reaches no connect at all and fails as a socket error.
  EXPECT_EQ(client.ConnectAny({}).message(), "Run socket() Error!");
}

TEST_F(HttpSocketClientTest, OneClientServesSeveralConnectionsInTurn) {
  server_.Route("/a", FaultResponse::Ok("first"));
  // The second route answers 404, showing the status is parsed afresh on each new connection.
  server_.Route("/b", FaultResponse::Status(404, "Not Found", "gone"));
  HttpSocketClient client;
  EXPECT_TRUE(Fetch(client, "/a").ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  EXPECT_TRUE(client.Close().ok());
  EXPECT_TRUE(Fetch(client, "/b").ok());
  EXPECT_EQ(client.GetStatusCode(), 404);
  EXPECT_TRUE(client.Close().ok());
  EXPECT_EQ(server_.ConnectionCount(), 2);
}

// Reads a body of a known length through Receive.
std::string ReadExactly(HttpSocketClient& client, size_t n) {
  std::string body;
  char buf[4096];
  while (body.size() < n) {
    const size_t want = n - body.size() < sizeof buf ? n - body.size() : sizeof buf;
    const int got = client.Receive(buf, static_cast<int>(want));
    if (got <= 0) break;
    body.append(buf, static_cast<size_t>(got));
  }
  return body;
}

TEST_F(HttpSocketClientTest, ExchangeUsesTheConnectionAResponseLeftOpen) {
  server_.Route("/a", FaultResponse::Ok("first"));
  server_.Route("/b", FaultResponse::Ok("second"));
  HttpSocketClient client;
  ASSERT_TRUE(client.BuildRequest(Get("/a", server_.port())).ok());
  // The first Exchange has nothing to reuse and opens a connection.
  ASSERT_TRUE(client.Exchange("127.0.0.1", server_.port()).ok());
  EXPECT_FALSE(client.Reused());
  EXPECT_EQ(ReadExactly(client, 5), "first");
  // EndResponse(true) after a full body returns true and keeps the connection idle for the next
  // Exchange.
  EXPECT_TRUE(client.EndResponse(true));
  EXPECT_TRUE(client.HasIdleConnection());

  ASSERT_TRUE(client.BuildRequest(Get("/b", server_.port())).ok());
  ASSERT_TRUE(client.Exchange("127.0.0.1", server_.port()).ok());
  EXPECT_TRUE(client.Reused());
  // While the reused connection carries its answer it is no longer idle.
  EXPECT_FALSE(client.HasIdleConnection()) << "busy with its answer";
  EXPECT_EQ(client.GetStatusCode(), 200);
  EXPECT_EQ(ReadExactly(client, 6), "second");
  // Bytes a reader took past its body: the connection cannot be trusted with another.
  client.Unreceive("x", 1);
  EXPECT_FALSE(client.EndResponse(true));
  EXPECT_FALSE(client.IsConnected());

  // The built request is still /b, so the new connection answers "second"; only three of its bytes
  // are read.
  ASSERT_TRUE(client.Exchange("127.0.0.1", server_.port()).ok());
  EXPECT_FALSE(client.Reused());
  EXPECT_EQ(ReadExactly(client, 3), "sec");
  // A body its reader did not finish.
  EXPECT_FALSE(client.EndResponse(false));
  EXPECT_FALSE(client.IsConnected());
  server_.Stop();
  // Two connections in all: the first served /a and /b, the second served the final /b.
  EXPECT_EQ(server_.ConnectionCount(), 2);
}

TEST_F(HttpSocketClientTest, ExchangeOpensANewConnectionOnceForOneTheServerDropped) {
  // requests counts the requests the server saw: 3 where the dead kept connection still took the
  // request before failing, 2 where it was gone before any request.
  const struct {
    const char* name;
    FaultResponse::After after;
    bool endWhileIdle;
    int requests;
  } cases[] = {
      {"closed_while_idle", FaultResponse::After::kKeepOpen, true, 2},
      {"closed_after_answer", FaultResponse::After::kClose, false, 2},
      {"closed_at_next_request", FaultResponse::After::kCloseOnNextRequest, false, 3},
      {"reset_at_next_request", FaultResponse::After::kResetOnNextRequest, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer server;
    ASSERT_TRUE(server.ok());
    FaultResponse r = FaultResponse::Ok("body");
    r.after = c.after;
    server.Route("/a", r);
    HttpSocketClient client;
    ASSERT_TRUE(client.BuildRequest(Get("/a", server.port())).ok());
    ASSERT_TRUE(client.Exchange("127.0.0.1", server.port()).ok());
    EXPECT_EQ(ReadExactly(client, 4), "body");
    EXPECT_TRUE(client.EndResponse(true));
    if (c.endWhileIdle) {
      // The server ends the idle connection itself while the client still holds it as kept.
      ASSERT_TRUE(server.EndIdleConnections(false));
    }
    ASSERT_TRUE(client.Exchange("127.0.0.1", server.port()).ok());
    EXPECT_EQ(client.GetStatusCode(), 200);
    // The retry on a new connection is what answers, so the result is not marked reused.
    EXPECT_FALSE(client.Reused());
    EXPECT_EQ(ReadExactly(client, 4), "body");
    EXPECT_TRUE(client.Close().ok());
    server.Stop();
    EXPECT_EQ(server.ConnectionCount(), 2);
    EXPECT_EQ(static_cast<int>(server.Targets().size()), c.requests);
  }
}

// A kept connection that stays silent is not retried: Exchange still returns ok, the status is -1,
// and the server sees one connection but two requests.
TEST_F(HttpSocketClientTest, ASilentKeptConnectionTimesOutWithoutASecondTry) {
  FaultResponse first = FaultResponse::Ok("body");
  FaultResponse silent = FaultResponse::Ok("never");
  silent.stallBeforeHeader = true;
  silent.stallMs = 2000;
  server_.RouteSequence("/a", {first, silent});
  HttpSocketClient client;
  // 300 ms against the 2000 ms stall bounds the header wait on the kept connection.
  client.SetHeaderTimeout(300);
  ASSERT_TRUE(client.BuildRequest(Get("/a", server_.port())).ok());
  ASSERT_TRUE(client.Exchange("127.0.0.1", server_.port()).ok());
  EXPECT_EQ(ReadExactly(client, 4), "body");
  EXPECT_TRUE(client.EndResponse(true));
  EXPECT_TRUE(client.Exchange("127.0.0.1", server_.port()).ok());
  EXPECT_TRUE(client.Reused());
  EXPECT_EQ(client.GetStatusCode(), -1);
  EXPECT_TRUE(client.Close().ok());
  server_.Stop();
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(server_.Targets().size(), 2u);
}

}  // namespace
}  // namespace pw
