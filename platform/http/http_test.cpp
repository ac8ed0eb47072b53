/*
 * Runs httpGet against a server that sends prepared bytes, or against a bare listening socket, and
 * checks the response. Well-formed answers come from reply, which states the body's true length;
 * tests that need a missing or wrong length spell out the raw answer. Each server lives no longer
 * than its test or loop step.
 */
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/peers/canned_http.h"

namespace vorel::platform {
namespace {

using HttpServer = vorel::testing::CannedHttpServer;

// `extra` goes in front of the blank line that ends the headers, so every line in it must bring
// its own line end.
std::string reply(const std::string& status, const std::string& body,
                  const std::string& extra = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(PlatformHttp, ReturnsStatusTypeAndBody) {
  HttpServer server(reply("200 OK", "PNGDATA"));
  const auto answer = httpGet({.url = server.url()});
  EXPECT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "image/png");
  EXPECT_EQ(answer.body, "PNGDATA");
}

TEST(PlatformHttp, AnErrorStatusIsNotOk) {
  HttpServer server(reply("404 Not Found", "gone"));
  const auto answer = httpGet({.url = server.url()});
  // The exchange itself succeeded, as curl is not told to fail on such a status; it is the range
  // check in ok() that says no.
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.status, 404);
}

TEST(PlatformHttp, ABodyOverTheBoundFailsAndKeepsNothing) {
  // Told and untold sizes alike; a length that lies short is cut at its own count.
  struct Case {
    std::string raw;
    bool tooLarge;
    size_t kept;
  };
  // With a bound of 1000, the first answer is refused by its stated 5000, the second states no
  // length and is stopped while the body arrives, and the third ends after the 10 bytes it
  // promised.
  for (const auto& c : {
           Case{reply("200 OK", std::string(5000, 'x')), true, 0},
           Case{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'z'), true, 0},
           Case{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" +
                    std::string(5000, 'y'),
                false, 10},
       }) {
    HttpServer server(c.raw);
    const auto answer = httpGet({.url = server.url(), .maxBytes = 1000});
    EXPECT_EQ(answer.tooLarge, c.tooLarge);
    EXPECT_EQ(answer.ok(), !c.tooLarge);
    EXPECT_EQ(answer.body.size(), c.kept);
  }
}

TEST(PlatformHttp, OnlyWebSchemesAreFetchedRedirectsIncluded) {
  EXPECT_FALSE(httpGet({.url = "file:///etc/passwd"}).ok());
  EXPECT_FALSE(httpGet({.url = "ftp://127.0.0.1/x"}).ok());
  // Here the first address is allowed and the default of five redirects lets curl follow it, so
  // the refusal comes from the limit on redirect schemes.
  HttpServer server(reply("302 Found", "", "Location: file:///etc/passwd\r\n"));
  const auto answer = httpGet({.url = server.url()});
  EXPECT_FALSE(answer.ok());
  EXPECT_TRUE(answer.body.empty());
}

TEST(PlatformHttp, AStalledServerFailsWithinTheTimeout) {
  // Accepts and never answers: the listen backlog holds the connection.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system pick a free one; getsockname reads it back for the
  // address below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(fd, 1);
  // The system completes the connection without an accept, so what ends this is the limit on the
  // whole exchange, 300 ms here.
  const auto answer = httpGet({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                               .timeout = std::chrono::milliseconds(300)});
  close(fd);
  EXPECT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error.empty());
}

}  // namespace
}  // namespace vorel::platform
