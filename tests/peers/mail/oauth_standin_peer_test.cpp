// Access tokens against a stand-in token endpoint on loopback
// (tests/peers/servers/oauth-token-standin), which records each refresh request and answers like
// the providers or as a test tells it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/base/model/secret_ref.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/oauth/oauth.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::oauth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using testing::StandIn;

// Fetches access tokens through the real client code while a scripted HTTP server on loopback
// plays the providers. The suite shares one server process and talks to it through two files in
// its directory: answer.json sets the next replies, requests.jsonl logs what arrived. SetUp
// deletes both, points the two providers' endpoints at the server and ties the token cache to
// now_. A test then makes an account with account(), asks for its token with token(), and judges
// the outcome by the token text and by what requests() reads back.
class OAuthStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new StandIn;
    // The outcome is only kept here. SetUp looks at it before each test, so each one reports the
    // reason itself.
    failure_ = standin_->start("oauth-token-standin");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    // Checked first, because the lines below use the directory and port of a server that has
    // started.
    if (!failure_.empty()) VOREL_PEER_MISSING(failure_);
    // Removing a file that does not exist is no error, so this also holds for the first test. With
    // answer.json gone the server gives its default reply.
    fs::remove(standin_->dir / "requests.jsonl");
    fs::remove(standin_->dir / "answer.json");
    // The cache reads its time from now_, so a test passes hours by adding to it instead of
    // sleeping. The lambda holds the fixture by pointer and is usable only while the test object
    // lives.
    context_->tokens->set_clock([this] { return now_; });
    // Token requests go to the stand-in.
    const std::string base = "http://127.0.0.1:" + std::to_string(standin_->port);
    // The paths differ by provider, so the path logged with a request tells whose endpoint was
    // used.
    context_->clients.token_endpoints = {{Provider::Google, base + "/token"},
                                         {Provider::Microsoft, base + "/common/oauth2/v2.0/token"}};
  }

  // A fresh account of the kind with `refresh` as its refresh token in the keychain.
  model::Account account(model::AccountKind kind, std::string_view refresh, bool calendar = false) {
    model::Account a;
    a.kind = kind;
    a.address = "alice@example.com";
    a.username = a.address;
    // Cached tokens are filed under this reference. A new one for each account means a token
    // cached for an earlier account is not found for this one, which the loops over cases rely on.
    a.secret_ref = secrets::new_ref(a.address);
    a.calendar = calendar;
    EXPECT_TRUE(secrets::set_password(*context_->secrets, a.secret_ref, refresh));
    return a;
  }

  void answer(int status, std::string_view body) {
    // The body goes in as a string, not as nested JSON, so a test can also send HTML or broken
    // JSON. The temporary stream closes at the end of the statement, which puts the whole file on
    // disk before the next request.
    std::ofstream(standin_->dir / "answer.json") << json{{"status", status}, {"body", body}};
  }

  // The account's access token through the test's context.
  Result<std::string> token(const model::Account& a) {
    // The parts are taken from the context at each call, so an endpoint or CA file changed by a
    // test counts from the next call on.
    return access_token(a, *context_->tokens, context_->clients, *context_->secrets,
                        context_->ca_file);
  }

  // The log holds one JSON object per line in order of arrival. With no request logged since the
  // last removal the result is empty.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(standin_->dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  static inline StandIn* standin_ = nullptr;
  static inline std::string failure_;
  // Time stands still unless a test moves it. GoogleTest builds a new fixture for each test, so a
  // shift does not carry over to the next.
  TokenCache::Clock::time_point now_ = TokenCache::Clock::time_point{} + 1000h;
  std::shared_ptr<context::Context> context_ = testing::test_context();
};

TEST_F(OAuthStandIn, GoogleTokenIsReusedUntilAMinuteBeforeItExpires) {
  // Space, plus, slash, equals and ampersand all have a meaning of their own in a form body. Left
  // unescaped, the ampersand would end the field early and the server would see a shorter token.
  const std::string refresh = "1//rt secret+/=&";
  const auto a = account(model::AccountKind::Gmail, refresh);
  EXPECT_EQ(token(a), "at-1");
  // A second request would bring back a different token, at-2 as below, so the same text again
  // means the cache answered.
  EXPECT_EQ(token(a), "at-1");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/token");
  EXPECT_EQ(sent[0]["content_type"], "application/x-www-form-urlencoded");
  const auto creds = client(Provider::Google, context_->clients);
  ASSERT_TRUE(creds);
  std::vector<std::pair<std::string, std::string>> fields = {
      {"client_id", creds->id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh}};
  // The secret is expected only if the client has one, and then as the last field, since the raw
  // body is compared as a whole.
  if (creds->secret) fields.emplace_back("client_secret", *creds->secret);
  EXPECT_EQ(sent[0]["body"], form(fields));  // order kept, no scope for Google

  // The reply's 3599 s leave 3539 s of use.
  now_ += 3538s;
  EXPECT_EQ(token(a), "at-1");
  // 3599 less the 60 second margin is 3539. At 3538 s the token was still handed out; this step
  // reaches 3539 s exactly, where it must count as expired, so the limit itself is no longer
  // usable.
  now_ += 1s;
  EXPECT_EQ(token(a), "at-2");
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(OAuthStandIn, MicrosoftSendsItsScopes) {
  for (bool calendar : {false, true}) {
    // Both rounds share one log. Without this the second round would count the first round's
    // request too.
    fs::remove(standin_->dir / "requests.jsonl");
    const auto a = account(model::AccountKind::Graph, "m-rt", calendar);
    ASSERT_TRUE(token(a));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/common/oauth2/v2.0/token");
    // This compares the decoded form field, so the scopes are matched as plain text whatever way
    // the body escaped them. They depend on the calendar flag, hence the two rounds.
    EXPECT_EQ(sent[0]["form"]["scope"], *refresh_scopes(Provider::Microsoft, calendar));
    const auto creds = client(Provider::Microsoft, context_->clients);
    ASSERT_TRUE(creds);
    // The field must be missing altogether when the client has no secret, not sent empty.
    EXPECT_EQ(sent[0]["form"].contains("client_secret"), creds->secret.has_value());
  }
}

TEST_F(OAuthStandIn, LifetimeOfTheReply) {
  struct Case {
    std::string expires_in;  // JSON text, empty for none
    // Whether a second call at the same instant is served from the cache.
    bool reused;
  };
  // The margin is 60 seconds: 30 and 60 leave nothing to use, 61 leaves one second, enough while
  // the clock stands still. A lifetime that is missing, negative, fractional, quoted or null is
  // not taken at its word, and the token is still reused. The quoted 30 shows this best, since
  // read as a number it would give a token that is already expired.
  const Case cases[] = {
      {"30", false}, {"60", false}, {"61", true},     {"", true},
      {"-5", true},  {"1.5", true}, {"\"30\"", true}, {"null", true},
  };
  for (const Case& c : cases) {
    fs::remove(standin_->dir / "requests.jsonl");
    // The closing brace is left off until the answer is written, so that the lifetime can be
    // appended as raw JSON text, valid integer or not.
    std::string body = R"({"access_token":"x-{n}","token_type":"Bearer")";
    if (!c.expires_in.empty()) body += R"(,"expires_in":)" + c.expires_in;
    answer(200, body + "}");
    const auto a = account(model::AccountKind::Gmail, "rt");
    ASSERT_TRUE(token(a)) << c.expires_in;
    ASSERT_TRUE(token(a)) << c.expires_in;
    // Both calls succeed either way; only the number of logged requests tells a cached token from
    // a renewed one.
    EXPECT_EQ(requests().size(), c.reused ? 1u : 2u) << c.expires_in;
  }
}

TEST_F(OAuthStandIn, RefusalsAreWordedAndKeepTheRefreshTokenOut) {
  struct Case {
    int status;
    std::string body, text;
  };
  // The wording takes error_description if it is a string, then error if that is one, and
  // otherwise the whole body. In the 401 case the number 7 and null are not strings, so the raw
  // JSON is shown. A 200 reply without a usable access token is a failure too, with words of its
  // own.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       "sign-in failed: google said: Token has been expired or revoked."},
      {400, R"({"error":"invalid_grant"})", "sign-in failed: google said: invalid_grant"},
      // An empty text is still the member's: the refusal says nothing more, not the whole body.
      {400, R"({"error":""})", "sign-in failed: google said: "},
      {400, R"({"error":"invalid_grant","error_description":""})", "sign-in failed: google said: "},
      {401, R"({"error":7,"error_description":null})",
       R"(sign-in failed: google said: {"error":7,"error_description":null})"},
      {503, "<html><body>Service Unavailable</body></html>",
       "sign-in failed: google said: <html><body>Service Unavailable</body></html>"},
      {200, R"({"token_type":"Bearer","expires_in":3599})",
       "sign-in failed: no access token in the refresh reply"},
      {200, "not json", "sign-in failed: no access token in the refresh reply"},
  };
  // A text found nowhere else in the replies, so finding it in an error could only mean that the
  // refresh token leaked into the message.
  const std::string refresh = "1//very-secret-refresh";
  for (const Case& c : cases) {
    answer(c.status, c.body);
    const auto a = account(model::AccountKind::Gmail, refresh);
    auto got = token(a);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind(), Error::Kind::SignInFailed);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(got.error().text().find(refresh), std::string::npos);
    // A failure leaves nothing cached: the next call asks again.
    fs::remove(standin_->dir / "answer.json");
    // Without answer.json the default reply is back, so success here shows that the refusal
    // neither blocked the account nor spoiled its stored refresh token.
    EXPECT_EQ(token(a).has_value(), true);
  }
  // The log is not cleared between cases, so this covers the refused and the successful request of
  // each: 8 cases, 16 requests, all with the same token.
  for (const json& r : requests()) EXPECT_EQ(r["form"]["refresh_token"], refresh);
}

TEST_F(OAuthStandIn, RotatedRefreshTokenIsStoredBeforeUse) {
  const auto a = account(model::AccountKind::Gmail, "rt-old");
  // A lifetime of 0 makes the token good for this one call only, which forces the next call to
  // refresh and so to show which refresh token it reads.
  answer(200, R"({"access_token":"at","expires_in":0,"refresh_token":"rt-new"})");
  EXPECT_EQ(token(a), "at");
  // The new token replaces the old one under the same reference, so the account record needs no
  // change.
  EXPECT_EQ(secrets::password(*context_->secrets, a.secret_ref), "rt-new");
  EXPECT_TRUE(token(a));  // expired at once: refreshes with the new token
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["form"]["refresh_token"], "rt-old");
  // The second request must carry the token from the first reply. A provider that rotates tokens
  // may already refuse the old one.
  EXPECT_EQ(sent[1]["form"]["refresh_token"], "rt-new");
}

TEST_F(OAuthStandIn, NoRefreshTokenOrNoEndpoint) {
  // Built by hand because account() would store a refresh token. The reference made here has no
  // entry in the keychain.
  model::Account a;
  a.kind = model::AccountKind::Gmail;
  a.secret_ref = secrets::new_ref("nobody@example.com");
  auto missing = token(a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Keychain);
  // The keychain is read before anything is sent, so a missing refresh token costs no request.
  EXPECT_TRUE(requests().empty());

  // Port 1 on loopback: nothing listens there.
  context_->clients.token_endpoints[Provider::Microsoft] =
      "http://127.0.0.1:1/common/oauth2/v2.0/token";
  auto refused = token(account(model::AccountKind::Graph, "rt"));
  // Put back ahead of the assertions, because a failing ASSERT leaves the test at once.
  context_->clients.token_endpoints[Provider::Microsoft] =
      "http://127.0.0.1:" + std::to_string(standin_->port) + "/common/oauth2/v2.0/token";
  ASSERT_FALSE(refused);
  // A network failure has a different kind from a provider's refusal, so that callers do not take
  // an unreachable endpoint for a failed sign-in.
  EXPECT_EQ(refused.error().kind(), Error::Kind::Other);
  EXPECT_TRUE(refused.error().text().starts_with("token request failed: "))
      << refused.error().text();
}

// Over TLS the refresh behind a Gmail login trusts the context's CA file, as the mail connections
// do: an endpoint whose certificate only that file vouches for answers, and fails without it.
TEST_F(OAuthStandIn, RefreshOverTlsTrustsTheContextsCaFile) {
  // A second server, used by this test alone, as the shared one speaks plain HTTP.
  StandIn tls;
  const std::string failure = tls.start("oauth-token-standin", {"--tls"});
  if (!failure.empty()) VOREL_PEER_MISSING(failure);
  context_->clients.token_endpoints[Provider::Google] =
      "https://127.0.0.1:" + std::to_string(tls.port) + "/token";
  struct Case {
    const char* name;
    std::string ca_file;
    std::string got;  // the token, or the start of the error
  };
  // The order matters for the token's name: the first case fails in the TLS handshake, before any
  // request, so the second one still gets the first token this server issues.
  const Case cases[] = {
      {"the system's roots", "", "token request failed: "},
      {"the stand-in's certificate", (tls.dir / "cert.pem").string(), "at-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_->ca_file = c.ca_file;
    // Goes through the mail login's own way to a secret instead of token(), since what is tested
    // is that this path hands the context's CA file on to the refresh.
    auto got = imap::login_secret(account(model::AccountKind::Gmail, "rt"), *context_);
    // Token or error text in one string, so both cases can be checked by how it starts.
    const std::string text = got ? *got : got.error().text();
    EXPECT_TRUE(text.starts_with(c.got)) << text;
  }
  context_->clients.token_endpoints[Provider::Google] =
      "http://127.0.0.1:" + std::to_string(standin_->port) + "/token";
}

// Dovecot takes the token by XOAUTH2 and asks the stand-in whether it issued it.
TEST_F(OAuthStandIn, GmailLogsInToImapWithItsAccessToken) {
  auto dovecot = testing::Dovecot::start(
      false, "http://127.0.0.1:" + std::to_string(standin_->port) + "/introspect");
  if (!dovecot) VOREL_PEER_MISSING(testing::Dovecot::failure());
  auto a = account(model::AccountKind::Gmail, "rt");
  a.imap_host = "127.0.0.1";
  a.imap_port = dovecot->imap_port();
  a.imap_security = model::Security::None;
  asio::io_context io;  // the session's socket is bound to it
  asio::thread_pool pool(1);
  auto login = testing::run_sync(io, imap::connect_account(a, pool, *context_));
  ASSERT_TRUE(login) << login.error().text();
  // The login needed one refresh, and the token it brought was the one given to Dovecot.
  EXPECT_EQ(requests().size(), 1u);

  // A cached token the provider never issued is refused by the server, not refreshed.
  auto forged = account(model::AccountKind::Gmail, "rt");
  forged.imap_host = a.imap_host;
  forged.imap_port = a.imap_port;
  forged.imap_security = a.imap_security;
  // Puts the token in the cache under the second account's reference. With 3600 s to live it
  // counts as fresh, so the login uses it without asking the provider.
  context_->tokens->remember(forged.secret_ref, "forged", 3600);
  auto refused = testing::run_sync(io, imap::connect_account(forged, pool, *context_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("sign-in failed: Gmail refused alice@example.com"))
      << refused.error().text();
  // Still the one request from the first login: the server's refusal does not set off a refresh
  // and a second try.
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace vorel::oauth
