// Which address a Graph path names (and where the token may go), and the waits between
// throttled attempts.
#include "core/protocols/graph/request.h"

#include <gtest/gtest.h>

namespace vorel::graph {
namespace {

// Checks the two rules of a request with tables of cases. Resolve runs addresses against Graph's
// own root and a local one, expecting either the exact address or a refusal. RetryWait pairs
// header texts and attempt numbers with waits, then checks which statuses count as throttled.
TEST(GraphRequest, Resolve) {
  const std::string_view graph = kServiceRoot;
  const std::string_view standin = "http://127.0.0.1:8123/v1.0";
  struct Case {
    std::string_view base, path;
    std::optional<std::string_view> want;  // none: refused
  };
  const Case cases[] = {
      {graph, "/me?$select=mail", "https://graph.microsoft.com/v1.0/me?$select=mail"},
      {graph, "https://graph.microsoft.com/v1.0/me/messages/delta?$skiptoken=x",
       "https://graph.microsoft.com/v1.0/me/messages/delta?$skiptoken=x"},
      {graph, "https://GRAPH.microsoft.com:443/v1.0/x", "https://GRAPH.microsoft.com:443/v1.0/x"},
      {graph, "http://graph.microsoft.com/v1.0/x", std::nullopt},
      {graph, "https://evil.example/v1.0/x", std::nullopt},
      {graph, "https://graph.microsoft.com.evil.example/x", std::nullopt},
      {graph, "https://graph.microsoft.com@evil.example/x", std::nullopt},
      {graph, "https://user@graph.microsoft.com/x", std::nullopt},
      {graph, "https://graph.microsoft.com:8443/x", std::nullopt},
      {graph, "ftp://graph.microsoft.com/x", std::nullopt},
      {standin, "/me", "http://127.0.0.1:8123/v1.0/me"},
      {standin, "http://127.0.0.1:8123/v1.0/next", "http://127.0.0.1:8123/v1.0/next"},
      {standin, "http://127.0.0.1:9999/v1.0/next", std::nullopt},
      {standin, "https://127.0.0.1:8123/v1.0/next", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolve(c.base, c.path);
    if (!c.want) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(got.error().text().starts_with("Microsoft Graph: ")) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(GraphRequest, RetryWait) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string_view> header;
    int attempt;
    seconds want;
  };
  // 18446744073709551615 is the largest 64-bit number, so it parses and is capped at 120. One more
  // does not fit, so attempt 2 falls back to 2 << 2 = 8 seconds.
  const Case cases[] = {
      {std::nullopt, 0, seconds(2)},
      {std::nullopt, 1, seconds(4)},
      {std::nullopt, 2, seconds(8)},
      {std::nullopt, 3, seconds(16)},
      {"7", 0, seconds(7)},
      {"+7", 3, seconds(7)},
      {" 7 ", 1, seconds(7)},
      {"0", 2, seconds(0)},
      {"300", 0, seconds(120)},
      {"99999999999999999999999", 0, seconds(2)},
      {"18446744073709551616", 2, seconds(8)},
      {"18446744073709551615", 2, seconds(120)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 2, seconds(8)},
      {"-3", 1, seconds(4)},
      {"7s", 0, seconds(2)},
      {"", 1, seconds(4)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retry_wait(c.header, c.attempt), c.want) << c.header.value_or("(none)");
  // Of the server errors only 503 and 504 are retried; 500 and 502 go back to the caller at once.
  for (long status : {429L, 503L, 504L}) EXPECT_TRUE(throttled(status));
  for (long status : {200L, 410L, 500L, 502L}) EXPECT_FALSE(throttled(status));
}

}  // namespace
}  // namespace vorel::graph
