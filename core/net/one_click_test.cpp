// Tests of the one-click request that need no server; tests/peers has those against one.
#include "core/net/one_click.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorel::net {
namespace {

// These are refused before any connection is made, so they need no server.
TEST(OneClick, PostRefusesUnsafeAddresses) {
  const std::string_view urls[] = {
      "http://127.0.0.1:1/u",
      "ftp://127.0.0.1:1/u",
      "https://127.0.0.1:1/u\r\nX-Injected: 1",
      "https://127.0.0.1:1/u two",
      "https://user:secret@127.0.0.1:1/u",
      "https://",
  };
  for (auto url : urls) {
    auto r = post_one_click(url, {.timeout_seconds = 2});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text().starts_with("cannot unsubscribe: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace vorel::net
