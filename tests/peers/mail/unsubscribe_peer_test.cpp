// The one-click unsubscribe request against tests/peers/servers/https-echo, an HTTPS server on
// loopback with a throwaway certificate for 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/protocols/net/one_click.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"

namespace vorel::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends one-click unsubscribe requests to a local HTTPS server that logs each request it gets and
// answers as the path tells it. SetUp empties the log, url() and trusted() supply the address and
// the options that let a loopback request through, and requests() reads the log back. The tests
// check two sides: the exact request on the wire, and the result or error text returned to the
// caller.
class UnsubscribePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::StandIn;
    failure_ = server_->start("https-echo");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!failure_.empty()) VOREL_PEER_MISSING(failure_);
    fs::remove(server_->dir / "requests.jsonl");
  }

  // The path is appended as it is, with no escaping. The test with encoded line breaks depends on
  // that.
  static std::string url(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(server_->port) + std::string(path);
  }
  // Both settings are needed to reach this server: its certificate has no other authority behind
  // it, and loopback addresses are refused by the request code unless allowed. Tests for refusals
  // leave out one of the two.
  static OneClickOptions trusted() {
    return {.ca_file = (server_->dir / "cert.pem").string(),
            .timeout_seconds = 10,
            .allow_loopback = true};
  }
  // Requests in order of arrival, and an empty list if none got through, which the refusal tests
  // check for.
  static std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(server_->dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  static inline testing::StandIn* server_ = nullptr;
  static inline std::string failure_;
};

TEST_F(UnsubscribePeer, PostsTheOneClickForm) {
  ASSERT_TRUE(post_one_click(url("/u/abc?list=7"), trusted()));
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/u/abc?list=7");
  EXPECT_EQ(got[0]["body"], "List-Unsubscribe=One-Click");
  std::vector<std::string> names;
  for (const auto& h : got[0]["headers"]) {
    names.push_back(h[0]);
    if (h[0] == "Content-Type") {
      EXPECT_EQ(h[1], "application/x-www-form-urlencoded");
    }
  }
  // The check inside the loop says nothing if the header is missing, so its presence is tested on
  // its own.
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  // Nothing that would tie the request to the user.
  for (const auto& n : names) EXPECT_TRUE(n != "Cookie" && n != "Authorization") << n;
}

TEST_F(UnsubscribePeer, AnswersOtherThan2xxFail) {
  struct Case {
    std::string_view path;
    bool ok;
    std::string_view error;
  };
  // Any 2xx counts as done. For a refusal the status and its standard phrase are quoted; 599 has
  // no such phrase, so the number stands alone.
  const Case cases[] = {
      {"/status/200", true, ""},
      {"/status/202", true, ""},
      {"/status/204", true, ""},
      {"/status/404", false, "the list refused the unsubscribe request (404 Not Found)"},
      {"/status/500", false,
       "the list refused the unsubscribe request (500 Internal Server Error)"},
      {"/status/599", false, "the list refused the unsubscribe request (599)"},
      // Followed over HTTPS, still a POST of the form, to the answer that counts.
      {"/redirect", true, ""},
  };
  for (const auto& c : cases) {
    auto r = post_one_click(url(c.path), trusted());
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  const auto got = requests();
  // Seven cases give eight requests, since the redirect is logged once itself and once at its
  // target. It comes last in the table so that back() is the request that followed it.
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  EXPECT_EQ(got.back()["method"], "POST");
  EXPECT_EQ(got.back()["path"], "/status/200");
  EXPECT_EQ(got.back()["body"], "List-Unsubscribe=One-Click");
}

TEST_F(UnsubscribePeer, LoopbackIsRefusedUnlessAllowed) {
  auto options = trusted();
  // The one difference from the options that work, so the refusal can only come from the address.
  options.allow_loopback = false;
  auto r = post_one_click(url("/u"), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot unsubscribe: the unsubscribe address leads to this computer or a private "
            "network");
  EXPECT_TRUE(requests().empty());
}

TEST_F(UnsubscribePeer, UntrustedCertificateSendsNothing) {
  // No CA file this time, but loopback is allowed, so the request gets as far as the TLS handshake
  // and fails there.
  auto r = post_one_click(url("/u"), {.timeout_seconds = 10, .allow_loopback = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("the list's unsubscribe address did not answer: "))
      << r.error().text();
  // The form is sent only after the handshake, so a rejected certificate means the server logs no
  // request.
  EXPECT_TRUE(requests().empty());
}

TEST_F(UnsubscribePeer, EncodedLineBreaksStayInThePath) {
  // %0D%0A is an escaped CR LF. Were it decoded before the request is written, the rest of the
  // path would turn into a header line of its own.
  ASSERT_TRUE(post_one_click(url("/u%0D%0AX-Injected:%201"), trusted()));
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/u%0D%0AX-Injected:%201");
  for (const auto& h : got[0]["headers"]) EXPECT_NE(h[0], "X-Injected");
}

}  // namespace
}  // namespace vorel::net
