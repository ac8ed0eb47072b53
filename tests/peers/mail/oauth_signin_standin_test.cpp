// Whole browser sign-ins: libcurl plays the browser against the loopback listener, and the code
// is exchanged at the stand-in token endpoint (tests/peers/servers/oauth-token-standin), which
// answers with refresh tokens and ID tokens shaped like Google's and Microsoft's.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/data/store/accounts/accounts.h"
#include "core/protocols/oauth/signin.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::oauth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using testing::StandIn;

// Result of one request. A status of 0 means no HTTP exchange completed, since real responses
// carry a code of at least 100.
struct Page {
  long status = 0;
  std::string body;
};

// Matches libcurl's write callback signature. A body may arrive in several pieces, so each one is
// appended, and the data has no terminating zero, so its length must come from size * n. Returning
// any other count makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GETs each URL in turn, as a browser would, on its own thread.
class Browser {
 public:
  // The thread starts during construction, so requests may already be under way when the
  // constructor returns. The URLs are moved into the lambda, so the caller's vector need not
  // outlive it.
  explicit Browser(std::vector<std::string> urls)
      : thread_([this, urls = std::move(urls)] {
          for (const auto& url : urls) pages_.push_back(get(url));
        }) {}
  // Joining first makes it safe to read pages_, which the thread fills without a lock. Call it
  // exactly once: a second join throws, and destroying a Browser whose thread was never joined
  // terminates the process.
  std::vector<Page> pages() {
    thread_.join();
    return pages_;
  }

 private:
  static Page get(const std::string& url) {
    Page page;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Skips any proxy named in the environment, which could not reach this machine's loopback
    // listener.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for timeouts, which is unsafe when the transfer runs off
    // the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Bounds each request, so the join in pages() ends even if the listener never answers.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &page.body);
    if (curl_easy_perform(h) == CURLE_OK)
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &page.status);
    curl_easy_cleanup(h);
    return page;
  }

  // Must stay declared before thread_: members are initialised in declaration order, and the
  // thread starts appending to this vector as soon as it exists.
  std::vector<Page> pages_;
  std::thread thread_;
};

class OAuthSignInStandIn : public testing::StoreFixture {
 protected:
  static void SetUpTestSuite() {
    standin_ = new StandIn;
    failure_ = standin_->start("oauth-token-standin");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    if (!failure_.empty()) VOREL_PEER_MISSING(failure_);
    for (auto name : {"requests.jsonl", "answer.json", "claims.json"})
      fs::remove(standin_->dir / name);
    const std::string base = "http://127.0.0.1:" + std::to_string(standin_->port);
    token_endpoints_ = {{Provider::Google, base + "/token"},
                        {Provider::Microsoft, base + "/common/oauth2/v2.0/token"}};
  }

  void answer(int status, std::string_view body) {
    std::ofstream(standin_->dir / "answer.json") << json{{"status", status}, {"body", body}};
  }
  void claims(const json& c) { std::ofstream(standin_->dir / "claims.json") << c; }

  // Reads back what the token endpoint received, one JSON object per line in order of arrival.
  // With no request made there is no file, and the list is empty.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(standin_->dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  // Runs begin to completion on io_, so the listener has its port when this returns and a browser
  // can be pointed at it. An endpoint already set in the client wins over the provider's entry in
  // token_endpoints_.
  Pending begin_sign_in(Provider provider, Client c = {"client-1", "client-secret-1"}) {
    // The code goes to the stand-in, or to the endpoint a test names.
    if (c.token_endpoint.empty()) c.token_endpoint = token_endpoints_[provider];
    auto pending = testing::run_sync(io_, begin(provider, std::move(c)));
    EXPECT_TRUE(pending) << pending.error().text();
    return std::move(*pending);
  }

  // Lets the browser visit `targets` (appended to the redirect address) while finish waits.
  std::pair<Result<SignedIn>, std::vector<Page>> sign_in(Pending pending,
                                                         std::vector<std::string> targets) {
    for (auto& t : targets) t = pending.redirect_uri() + t;
    // The browser starts before finish runs. That is fine because the port is already listening,
    // so an early connection waits until io_ is run.
    Browser browser(std::move(targets));
    auto done = testing::run_sync(io_, std::move(pending).finish());
    // pages() joins the browser thread, so the result and every page are complete before the
    // caller checks them.
    return {std::move(done), browser.pages()};
  }

  // Reads one query parameter of a URL in plain, decoded form, so a redirect_uri can be compared
  // directly with the address it was built from.
  static std::string param(const std::string& url, const std::string& name) {
    return query_of(url)[name];
  }

  asio::io_context io_;  // listeners are bound to it
  std::shared_ptr<context::Context> context_ = testing::test_context();
  std::map<Provider, std::string> token_endpoints_;
  static inline StandIn* standin_ = nullptr;
  static inline std::string failure_;
};

// Compared byte for byte with the page served, so a change to the success page's wording or
// styling must be made here too.
constexpr std::string_view kSignedInPage =
    "<!doctype html><meta charset=utf-8><title>Vorel</title><body "
    "style=\"font:15px -apple-system,system-ui;margin:20vh auto;max-width:420px;"
    "text-align:center\"><h2>You're signed in</h2><p>You can close this tab and go back to "
    "Vorel.</p>";

TEST_F(OAuthSignInStandIn, GoogleSignInTwiceKeepsOneAccountWithTheNewestToken) {
  // Capturing starts before the first sign-in, so the search at the end covers both rounds.
  testing::LogCapture log;

  std::vector<std::string> secrets_seen = {"client-secret-1"};
  std::vector<std::string> refresh_tokens;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The second time the provider spells the address differently.
    if (round == 2) claims({{"email", "Alice@Example.COM"}});
    Pending pending = begin_sign_in(Provider::Google);
    EXPECT_EQ(pending.redirect_uri(), fmt::format("http://127.0.0.1:{}/", pending.port()));
    // Copied out because pending is moved into sign_in, while the state and code challenge are
    // still needed afterwards.
    const std::string url = pending.url();
    const std::string code = fmt::format("4/0Ad-code-{}", round);
    // The favicon request comes first and must get a 404 without ending the wait. The code
    // contains a slash, so it is encoded here, and the check on the form below shows it reached
    // the token endpoint decoded.
    auto [signed_in, pages] = sign_in(
        std::move(pending),
        {"favicon.ico", "?state=" + param(url, "state") + "&code=" + enc(code) + "&scope=email"});
    ASSERT_TRUE(signed_in) << signed_in.error().text();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].status, 404);
    EXPECT_EQ(pages[1].status, 200);
    EXPECT_EQ(pages[1].body, kSignedInPage);

    // The exchange sent what the URL promised.
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // Clears the record so that the second round also expects exactly one request.
    fs::remove(standin_->dir / "requests.jsonl");
    const json& f = sent[0]["form"];
    EXPECT_EQ(sent[0]["path"], "/token");
    EXPECT_EQ(f["code"], code);
    EXPECT_EQ(f["grant_type"], "authorization_code");
    EXPECT_EQ(f["redirect_uri"], param(url, "redirect_uri"));
    EXPECT_EQ(f["client_id"], "client-1");
    EXPECT_EQ(f["client_secret"], "client-secret-1");
    // The URL carries only the challenge derived from the verifier. Deriving it again from the
    // verifier sent in the exchange proves the two belong to the same sign-in.
    EXPECT_EQ(code_challenge(f["code_verifier"].get<std::string>()), param(url, "code_challenge"));
    refresh_tokens.push_back(signed_in->refresh_token);
    secrets_seen.insert(secrets_seen.end(), {code, f["code_verifier"].get<std::string>(),
                                             signed_in->refresh_token, signed_in->access_token});

    EXPECT_EQ(signed_in->name, "Alice Example");
    EXPECT_EQ(signed_in->expires_in, 3599u);
    auto account =
        save_account(store_, Provider::Google, *signed_in, *context_->secrets, *context_->tokens);
    ASSERT_TRUE(account) << account.error().text();
    EXPECT_EQ(account->address, "alice@example.com");  // the first spelling stays
    // The refresh token goes to the secret store and the access token to the token cache, both
    // under the account's secret_ref. In round two this shows the newer tokens replaced the older
    // ones.
    EXPECT_EQ(secrets::password(*context_->secrets, account->secret_ref), signed_in->refresh_token);
    EXPECT_EQ(context_->tokens->lookup(account->secret_ref), signed_in->access_token);
    EXPECT_EQ(count("account"), 1);
  }
  ASSERT_EQ(refresh_tokens.size(), 2u);
  EXPECT_NE(refresh_tokens[0], refresh_tokens[1]);

  // Covers the client secret plus both rounds' codes, verifiers, refresh tokens and access tokens.
  for (const std::string& secret : secrets_seen)
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

// A browser may open a spare connection and never use it, or drop one mid-request: the sign-in
// waits for the connection that brings the redirect.
TEST_F(OAuthSignInStandIn, SilentAndBrokenConnectionsDoNotEndTheSignIn) {
  Pending pending = begin_sign_in(Provider::Google);
  // Shortens the wait for a connection that sends nothing, so the silent socket cannot hold the
  // test up for long.
  pending.set_read_limit(200ms);
  const asio::ip::tcp::endpoint listener(asio::ip::make_address("127.0.0.1"), pending.port());
  asio::io_context side;
  // The silent socket stays open until the test ends, so the sign-in has to succeed while it is
  // still connected.
  asio::ip::tcp::socket silent(side), broken(side);
  silent.connect(listener);
  broken.connect(listener);
  // Stops in the middle of the request line, so the listener has part of a request when the reset
  // arrives.
  asio::write(broken, asio::buffer(std::string_view("GET /?sta")));
  broken.set_option(asio::socket_base::linger(true, 0));  // a reset, not an orderly close
  broken.close();

  const std::string state = param(pending.url(), "state");
  auto [signed_in, pages] =
      sign_in(std::move(pending), {"?state=" + state + "&code=c-1&scope=email"});
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].body, kSignedInPage);
}

TEST_F(OAuthSignInStandIn, RefusedRepliesAreShownAsFailures) {
  // One refused reply: the query the browser brings, an optional canned token answer, the expected
  // error detail, and how many token requests may be made. Replies refused on their query alone
  // must cause 0 exchanges; those refused because of the provider's answer cause 1.
  struct Case {
    std::string query;  // "{state}" stands for the sign-in's state
    std::optional<std::string> answer;
    std::string error;
    size_t exchanges;
  };
  const Case cases[] = {
      {"?state=forged&code=c", {}, "the sign-in reply did not match this request", 0},
      {"?code=c", {}, "the sign-in reply did not match this request", 0},
      {"?state={state}&error=access_denied", {}, "access_denied", 0},
      {"?state={state}&scope=x", {}, "the sign-in reply had no code", 0},
      {"?state={state}&code=c",
       R"({"error":"invalid_grant","error_description":"Bad <b>code</b>"})",
       "google said: Bad <b>code</b>", 1},
      {"?state={state}&code=c", R"({"access_token":"at","expires_in":3599})",
       "the provider sent no refresh token", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    fs::remove(standin_->dir / "requests.jsonl");
    // Without this, a canned answer from an earlier case would still be in force for a case that
    // sets none.
    fs::remove(standin_->dir / "answer.json");
    // Bodies starting with an error field are sent with status 400. The reply that merely lacks a
    // refresh token goes out as 200, so it is refused for its content and not its status.
    if (c.answer) answer(c.answer->starts_with(R"({"error")") ? 400 : 200, *c.answer);
    Pending pending = begin_sign_in(Provider::Google);
    std::string query = c.query;
    // 7 is the length of "{state}". The forged and missing state cases have no placeholder and go
    // out unchanged.
    if (auto at = query.find("{state}"); at != std::string::npos)
      query.replace(at, 7, pending.state());
    auto [signed_in, pages] = sign_in(std::move(pending), {query});
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().kind(), Error::Kind::SignInFailed);
    EXPECT_EQ(signed_in.error().detail(), c.error);
    EXPECT_EQ(requests().size(), c.exchanges);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].body.find("signed in"), std::string::npos) << pages[0].body;
    EXPECT_NE(pages[0].body.find("<h2>Sign-in failed</h2>"), std::string::npos);
    // The error detail above keeps the provider's <b> as it came, so escaping belongs to the page
    // alone.
    EXPECT_EQ(pages[0].body.find("<b>"), std::string::npos) << "the provider's text is escaped";
  }
  EXPECT_EQ(count("account"), 0);
}

TEST_F(OAuthSignInStandIn, MicrosoftSignInByPastedAddress) {
  // A client without a secret; the form sent to the token endpoint must then leave client_secret
  // out altogether, as checked below.
  Pending pending = begin_sign_in(Provider::Microsoft, Client{"ms-client", std::nullopt});
  EXPECT_EQ(pending.redirect_uri(), fmt::format("http://localhost:{}/", pending.port()));
  PasteInput paste(io_.get_executor(), 1);
  // The spaces at both ends and the extra session_state parameter imitate a careless copy from the
  // address bar, and must not prevent the code from being found.
  const std::string pasted = fmt::format(" {}?code=M.C5_BAY&state={}&session_state=x ",
                                         pending.redirect_uri(), pending.state());
  // Sent before anyone is receiving, which works because the input was created with room for 1
  // message.
  ASSERT_TRUE(paste.try_send(std::error_code{}, pasted));
  auto signed_in = testing::run_sync(io_, std::move(pending).finish_or_paste(paste));
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->address, "alice@example.com");  // from "preferred_username"

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/common/oauth2/v2.0/token");
  EXPECT_EQ(sent[0]["form"]["code"], "M.C5_BAY");
  EXPECT_FALSE(sent[0]["form"].contains("client_secret"));

  auto account =
      save_account(store_, Provider::Microsoft, *signed_in, *context_->secrets, *context_->tokens);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->kind, model::AccountKind::Graph);
  EXPECT_EQ(secrets::password(*context_->secrets, account->secret_ref), signed_in->refresh_token);
}

// Whether this machine has IPv6 loopback to listen on.
bool has_ipv6_loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  std::error_code ec;
  probe.open(asio::ip::tcp::v6(), ec);
  // Opening can succeed on a machine where ::1 is not configured, so binding is tried as well.
  // Port 0 lets the system pick a free one, so a busy port is not mistaken for missing IPv6.
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// The browser resolves Microsoft's "localhost" redirect to either loopback address.
TEST_F(OAuthSignInStandIn, MicrosoftRedirectArrivesOnEitherLoopbackAddress) {
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  // An IPv6 address needs square brackets in a URL, to keep its colons apart from the one before
  // the port.
  if (has_ipv6_loopback()) hosts.push_back("[::1]");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    fs::remove(standin_->dir / "requests.jsonl");
    Pending pending = begin_sign_in(Provider::Microsoft, Client{"ms-client", std::nullopt});
    pending.set_time_limit(30s);  // a redirect that never arrives fails soon
    // The redirect address names localhost whichever host the browser connects to, and the
    // exchange must repeat the same string that the sign-in URL carried.
    const std::string redirect = fmt::format("http://localhost:{}/", pending.port());
    EXPECT_EQ(pending.redirect_uri(), redirect);
    EXPECT_EQ(param(pending.url(), "redirect_uri"), redirect);
    // Uses Browser directly because sign_in would put the redirect address, and so always
    // localhost, in front of the target.
    Browser browser({fmt::format("http://{}:{}/?code=M.C5_BAY&state={}", host, pending.port(),
                                 pending.state())});
    auto signed_in = testing::run_sync(io_, std::move(pending).finish());
    const auto pages = browser.pages();
    ASSERT_TRUE(signed_in) << signed_in.error().text();
    EXPECT_EQ(signed_in->address, "alice@example.com");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].body, kSignedInPage);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["form"]["redirect_uri"], redirect);
  }
}

// Over TLS the code exchange trusts the CA file it is given, as token refreshes do: a token
// endpoint only that file vouches for answers, and the system's roots alone refuse it.
TEST_F(OAuthSignInStandIn, CodeExchangeOverTlsTrustsTheGivenCaFile) {
  StandIn tls;
  const std::string failure = tls.start("oauth-token-standin", {"--tls"});
  if (!failure.empty()) VOREL_PEER_MISSING(failure);
  // begin_sign_in reads this entry, so the sign-ins below exchange their code over TLS.
  token_endpoints_[Provider::Google] = "https://127.0.0.1:" + std::to_string(tls.port) + "/token";
  struct Case {
    const char* name;
    std::string ca_file;
    std::string got;  // the address signed in, or the start of the error
  };
  const Case cases[] = {
      {"the system's roots", "", "token request failed: "},
      {"the stand-in's certificate", (tls.dir / "cert.pem").string(), "alice@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending pending = begin_sign_in(Provider::Google);
    pending.set_ca_file(c.ca_file);
    const std::string url = pending.url();
    auto [signed_in, pages] =
        sign_in(std::move(pending), {"?state=" + param(url, "state") + "&code=4/0Ad-tls"});
    // Folds success and failure into one text, so both cases share a single prefix check: a
    // sign-in gives the address, a refused certificate gives the start of the error.
    const std::string text = signed_in ? signed_in->address : signed_in.error().text();
    EXPECT_TRUE(text.starts_with(c.got)) << text;
  }
  token_endpoints_[Provider::Google] =
      "http://127.0.0.1:" + std::to_string(standin_->port) + "/token";
}

TEST_F(OAuthSignInStandIn, NoReplyWithinTheTimeLimit) {
  Pending pending = begin_sign_in(Provider::Google);
  // With no time allowed, the wait ends at once, and no browser or paste needs to be involved.
  pending.set_time_limit(0s);
  // A closed paste input delivers nothing and does not end the wait by itself.
  PasteInput paste(io_.get_executor(), 1);
  paste.close();
  auto signed_in = testing::run_sync(io_, std::move(pending).finish_or_paste(paste));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().text(), "sign-in failed: sign-in timed out after ten minutes");
  // Without a code there is nothing to exchange, so the token endpoint must not have been
  // contacted.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace vorel::oauth
