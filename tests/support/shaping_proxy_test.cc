/*
 * Checks that the shaping proxy passes an HTTP exchange through unchanged. A 600 KiB answer and a
 * close-framed answer travel over one kept connection, and the server's close has to reach the
 * client. Bytes builds fixed binary content, so any lost, corrupted or reordered byte shows as a
 * mismatch, and ReadAll drains the client up to a limit.
 */
#include "tests/support/shaping_proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "download/http_socket_client.h"
#include "tests/support/fault_http_server.h"

namespace pw::test {
namespace {

// Keeps the top byte of each state of a linear congruential step with a fixed seed, so every run
// yields the same non-text bytes, zeros included.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 99;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Stops at the first Receive that returns zero or less, or once the limit is reached; the last
// read can carry the total up to one buffer past the limit.
std::string ReadAll(HttpSocketClient& client, size_t limit) {
  std::string body;
  char buf[8192];
  while (body.size() < limit) {
    const int n = client.Receive(buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

TEST(ShapingProxy, PassesRequestsAnswersAndClosesThrough) {
  FaultHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string big = Bytes(600 * 1024);
  server.Route("/big", FaultResponse::Ok(big));
  FaultResponse toClose = FaultResponse::Ok("until the close");
  toClose.framing = FaultResponse::Framing::kNone;
  server.Route("/close", toClose);
  // A 10 ms round trip and 200 Mbit/s keep the run short: 600 KiB is 4,915,200 bits, about 25 ms
  // on the line.
  ShapingProxy proxy(server.port(), 10, 200'000'000);
  ASSERT_TRUE(proxy.ok());

  HttpSocketClient client;
  HttpRequest request;
  request.host = "127.0.0.1";
  request.port = proxy.port();
  request.path = "/big";
  // Two answers over one kept connection, the second one's body ending with the close.
  ASSERT_TRUE(client.BuildRequest(request).ok());
  ASSERT_TRUE(client.Exchange("127.0.0.1", proxy.port()).ok());
  EXPECT_EQ(client.GetStatusCode(), 200);
  EXPECT_TRUE(ReadAll(client, big.size()) == big);
  EXPECT_TRUE(client.EndResponse(true));
  request.path = "/close";
  ASSERT_TRUE(client.BuildRequest(request).ok());
  ASSERT_TRUE(client.Exchange("127.0.0.1", proxy.port()).ok());
  // The second exchange reuses the first proxied connection, which is why both connection counts
  // below are 1.
  EXPECT_TRUE(client.Reused());
  EXPECT_EQ(ReadAll(client, 1 << 20), "until the close");
  EXPECT_FALSE(client.IsConnected()) << "the server's close reached the client";

  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, 19), "GET /big HTTP/1.1\r\n");
  EXPECT_EQ(requests[1], client.Request()) << "the request arrived whole";
  proxy.Stop();
  server.Stop();
  EXPECT_EQ(proxy.ConnectionCount(), 1);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

}  // namespace
}  // namespace pw::test
