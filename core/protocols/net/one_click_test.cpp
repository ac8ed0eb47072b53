// Tests of the one-click request that need no server; tests/peers has those against one.
#include "core/protocols/net/one_click.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

namespace vorel::net {
namespace {

// These are refused before any connection is made, so they need no server.
TEST(OneClick, PostRefusesUnsafeAddresses) {
  const std::string_view urls[] = {
      "http://127.0.0.1:1/u", "ftp://127.0.0.1:1/u", "https://127.0.0.1:1/u\r\nX-Injected: 1",
      "https://127.0.0.1:1/u two", "https://user:secret@127.0.0.1:1/u", "https://",
      // Mail must not make the client post to this computer or the user's own network.
      "https://127.0.0.1:1/u", "https://localhost:1/u", "https://[::1]:1/u", "https://10.1.2.3:1/u",
      "https://172.16.0.1:1/u", "https://192.168.1.1:1/u", "https://169.254.169.254/latest",
      "https://0.0.0.0:1/u", "https://[fe80::1%25lo]:1/u", "https://[::ffff:127.0.0.1]:1/u",
      "https://2130706433:1/u",  // 127.0.0.1 written as one number
  };
  for (auto url : urls) {
    auto r = post_one_click(url, {.timeout_seconds = 2});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text().starts_with("cannot unsubscribe: ")) << r.error().text();
  }
}

TEST(OneClick, PublicAddressByNetwork) {
  struct Case {
    const char* address;
    bool open;           // allowed by default
    bool with_loopback;  // allowed when loopback is let through
  };
  const Case cases[] = {
      {"93.184.216.34", true, true},
      {"8.8.8.8", true, true},
      {"172.32.0.1", true, true},
      {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},
      {"10.0.0.1", false, false},
      {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},
      {"192.168.0.1", false, false},
      {"169.254.1.1", false, false},
      {"100.64.0.1", false, false},
      {"0.0.0.0", false, false},
      {"224.0.0.1", false, false},
      {"255.255.255.255", false, false},
      {"2606:4700::1111", true, true},
      {"::1", false, true},
      {"::", false, false},
      {"fe80::1", false, false},
      {"fc00::1", false, false},
      {"fd12:3456::1", false, false},
      {"ff02::1", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:8.8.8.8", true, true},
      {"64:ff9b::c0a8:1", false, false},
      {"2002:c0a8:101::1", false, false},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
      v6->sin6_family = AF_INET6;
    }
    const auto* a = reinterpret_cast<const sockaddr*>(&storage);
    EXPECT_EQ(public_address(a), c.open) << c.address;
    EXPECT_EQ(public_address(a, true), c.with_loopback) << c.address;
  }
}

}  // namespace
}  // namespace vorel::net
