// Browser sign-in through the Core: libcurl plays the browser against the sign-in's loopback
// listener, and the code is exchanged at the stand-in token endpoint
// (tests/peers/servers/oauth-token-standin).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bridge/accounts/signin.h"
#include "bridge/core.h"
#include "bridge/testing/test_core.h"
#include "bridge/wire/runtime.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/oauth/signin.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/fakes/fake_calendar_source.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/temp_dir.h"

namespace vorel::bridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

size_t collect(char* data, size_t size, size_t n, void* out) {
  // libcurl hands over the body in pieces, and `out` is the string set as CURLOPT_WRITEDATA.
  // Returning a count other than size * n would make libcurl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// What a browser gets for `url`.
std::string browse(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Ignores proxies named in the environment, so the request goes straight to the loopback
  // listener.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, since the core's threads run in the same
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // The result is left unchecked: a failed transfer only gives an empty or partial body, and the
  // tests judge by what finish returns.
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

using fixture::message_of;

class BridgeSignInStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new testing::StandIn;
    // A failure to start is kept as text and reported from SetUp, before a test's own body runs.
    failure_ = standin_->start("oauth-token-standin");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    if (!failure_.empty()) VOREL_PEER_MISSING(failure_);
    fs::remove(standin_->dir / "answer.json");
    // The core's token requests go to the stand-in.
    const std::string base = "http://127.0.0.1:" + std::to_string(standin_->port);
    // Set before the Core opens with this context. Only the token endpoints are replaced: the
    // sign-in address still names the provider's real page, but the tests never open it.
    context_->clients.token_endpoints = {
        {oauth::Provider::Google, base + "/token"},
        {oauth::Provider::Microsoft, base + "/common/oauth2/v2.0/token"}};
    auto opened = Core::open_in(dir_.path().string(), nullptr, context_);
    ASSERT_TRUE(opened) << message_of(opened.error());
    core_ = std::move(*opened);
  }

  void answer(int status, std::string_view body) {
    // The body is stored as a JSON string inside the outer JSON, so it may hold any text. The
    // temporary stream closes at the end of the statement, leaving the file complete before the
    // next request.
    std::ofstream(standin_->dir / "answer.json") << json{{"status", status}, {"body", body}};
  }
  template <class T>
  T wait(asio::awaitable<T> task) {
    // Blocks the calling thread until the task is done, so it must be called from the test's
    // thread and not from the core's executor.
    return asio::co_spawn(core_->executor(), std::move(task), asio::use_future).get();
  }
  std::shared_ptr<SignIn> begin(OAuthProvider provider) {
    // A failure is recorded here and comes back as null, so callers assert on the pointer before
    // using it.
    auto sign_in = wait(core_->begin_sign_in(provider));
    EXPECT_TRUE(sign_in) << message_of(sign_in.error());
    return sign_in.value_or(nullptr);
  }
  // Finishes the sign-in while the browser comes back with `query` after the redirect address.
  std::expected<AccountInfo, CoreError> finish(const std::shared_ptr<SignIn>& sign_in,
                                               std::string query) {
    // The sign-in address itself carries the redirect address and the state, so the browser's
    // return can be built without visiting the provider.
    const auto params = oauth::query_of(sign_in->url());
    // Seven is the length of "{state}". "?state={state}&code=c" gets the real state, while
    // "?state=forged&code=c" has no placeholder and goes out as written.
    if (auto at = query.find("{state}"); at != std::string::npos)
      query.replace(at, 7, params.at("state"));
    // The finish is started before browsing because browse blocks this thread until it gets a
    // reply. Only then does get() wait for the exchange and the saving.
    auto done = asio::co_spawn(sign_in->executor(), sign_in->finish(), asio::use_future);
    browse(params.at("redirect_uri") + query);
    return done.get();
  }

  static inline testing::StandIn* standin_ = nullptr;
  static inline std::string failure_;
  // Members are destroyed in reverse order, so the fixture lets go of its Core before the
  // directory is removed.
  testing::TempDir dir_;
  // Shared with the Core, which lets the tests look up in the same keychain what a finish stored
  // there.
  std::shared_ptr<context::Context> context_ = testing::test_context();
  std::shared_ptr<Core> core_;
};

TEST_F(BridgeSignInStandIn, FinishAddsTheAccountOnceAndKeepsTheTokensOutOfSight) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  spdlog::default_logger()->sinks().push_back(sink);
  const auto level = spdlog::default_logger()->level();
  // At trace level even the most detailed lines reach the captured log, so the searches at the end
  // cover them as well.
  spdlog::default_logger()->set_level(spdlog::level::trace);

  std::shared_ptr<SignIn> sign_in = begin(OAuthProvider::Google);
  ASSERT_TRUE(sign_in);
  EXPECT_TRUE(sign_in->url().starts_with("https://accounts.google.com/")) << sign_in->url();
  auto added = finish(sign_in, "?state={state}&code=code-5e3f");
  ASSERT_TRUE(added) << message_of(added.error());
  // The id is given by the store, so it is taken from the result; the other fields are compared
  // with fixed values.
  EXPECT_EQ(*added, (AccountInfo{added->id, AccountKind::Gmail, AccountProvider::Google, "Google",
                                 "alice@example.com", "Alice Example", true}));
  EXPECT_EQ(core_->accounts().value(), std::vector<AccountInfo>{*added});

  // The one finish is spent, whatever comes next.
  auto again = wait(sign_in->finish());
  EXPECT_EQ(again.error(), (CoreError{CoreError::Failed{"this sign-in already finished"}}));

  // The default logger belongs to the whole process and the sink writes into a local stream, so
  // both level and sink are put back before the log is read.
  spdlog::default_logger()->set_level(level);
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
  // Opens the same directory a second time to read the stored row, whose secret_ref leads to the
  // refresh token in the keychain.
  auto root = root::Vorel::open(dir_.path());
  ASSERT_TRUE(root);
  auto account = root->store().read([&](store::Connection& c) {
    return store::accounts::account(c, model::AccountId{added->id});
  });
  ASSERT_TRUE(account);
  const std::string refresh = secrets::password(*context_->secrets, account->secret_ref).value();
  // Shows that a token was really found, so that searching the log for it below means something.
  EXPECT_TRUE(refresh.starts_with("rt-")) << refresh;
  EXPECT_EQ(log.str().find(refresh), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("code-5e3f"), std::string::npos) << log.str();
}

// Runs three failures through the same steps: a state that doesn't match, a refusal by Google, and
// a Microsoft consent refusal that gets its own explanation. For Google's, the 400 reply's "Bad
// code" comes out as "sign-in failed: google said: Bad code".
TEST_F(BridgeSignInStandIn, FailedFinishesSayWhyWithOnePrefix) {
  struct Case {
    OAuthProvider provider;
    std::string query;
    // Empty for the forged state, which needs no scripted reply to fail.
    std::optional<std::string> answer;  // the token endpoint's, with status 400
    std::string message;                // the start of it
  };
  const Case cases[] = {
      {OAuthProvider::Google,
       "?state=forged&code=c",
       {},
       "sign-in failed: the sign-in reply did not match this request"},
      {OAuthProvider::Google, "?state={state}&code=c",
       R"({"error":"invalid_grant","error_description":"Bad code"})",
       "sign-in failed: google said: Bad code"},
      {OAuthProvider::Microsoft, "?state={state}&code=c",
       R"({"error":"invalid_grant","error_description":"AADSTS65001: no consent"})",
       "sign-in failed: Your organization requires an administrator to approve Vorel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    fs::remove(standin_->dir / "answer.json");
    if (c.answer) answer(400, *c.answer);
    std::shared_ptr<SignIn> sign_in = begin(c.provider);
    ASSERT_TRUE(sign_in);
    auto added = finish(sign_in, c.query);
    ASSERT_FALSE(added);
    ASSERT_TRUE(std::holds_alternative<CoreError::SignIn>(added.error().value));
    const std::string message = message_of(added.error());
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // An error that is already a sign-in failure passes through sign_in_error as well, where using
    // its full text would put the prefix on twice.
    EXPECT_EQ(message.find("sign-in failed: sign-in failed"), std::string::npos) << message;
    // A failed finish uses up the sign-in just as a successful one does.
    EXPECT_EQ(wait(sign_in->finish()).error(),
              (CoreError{CoreError::Failed{"this sign-in already finished"}}));
  }
  // None of the three failures left an account behind.
  EXPECT_EQ(core_->accounts().value(), std::vector<AccountInfo>{});
}

// A Google token reply granting mail and calendar, signed in as `claims` (a JWT's middle part).
std::string calendar_grant(std::string_view claims) {
  // Only the claims vary between replies; the token's first and last parts are fixed. The refresh
  // token is the value the consent test later expects in the keychain.
  return json{{"access_token", "at-c"},
              {"expires_in", 3599},
              {"token_type", "Bearer"},
              {"refresh_token", "rt-calendar"},
              {"scope",
               "https://mail.google.com/ https://www.googleapis.com/auth/calendar.events "
               "https://www.googleapis.com/auth/calendar.calendarlist.readonly "
               "https://www.googleapis.com/auth/calendar.freebusy"},
              {"id_token", "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + std::string(claims) + ".c2ln"}}
      .dump();
}

// alice@example.com, Alice Example.
constexpr std::string_view kAlice =
    "eyJlbWFpbCI6ImFsaWNlQGV4YW1wbGUuY29tIiwibmFtZSI6IkFsaWNlIEV4YW1wbGUifQ";
// mallory@example.com, Mallory.
constexpr std::string_view kMallory =
    "eyJlbWFpbCI6Im1hbGxvcnlAZXhhbXBsZS5jb20iLCJuYW1lIjoiTWFsbG9yeSJ9";

TEST_F(BridgeSignInStandIn, CalendarConsentKeepsTheGrantAndTurnsCalendarOn) {
  // Writes the accounts straight into the Core's store, so that there is a Gmail account which has
  // never been through a sign-in.
  auto root = root::Vorel::open(dir_.path()).value();
  ASSERT_TRUE(root.store().write([](store::Connection& c) {
    return c.execute_batch(
        "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'gmail', 'alice@example.com', 'alice@example.com', 'alice-ref', 0), "
        "(2, 'imap', 'me@example.org', 'me', 'me-ref', 0)");
  }));
  // Stands in for the provider's calendar service and lists a single shown calendar, which is what
  // turning calendar on should store.
  auto fake = std::make_shared<testing::FakeCalendars>();
  fake->clock = context_->clock;
  store::calendar::RemoteCalendar primary;
  primary.remote_id = "alice@example.com";
  primary.name = "Alice Example";
  primary.shown = true;
  primary.access = calendar::model::Access::Owner;
  fake->listing = {primary};
  // Has to come before the consent begins, because the sign-in takes its calendar sources at that
  // point and not at finish.
  core_->set_calendar_sources(std::make_shared<testing::FakeSources>(fake));
  EXPECT_TRUE(core_->calendars().value().accounts.at(0).needs_consent);

  // Signed in as someone else: nothing is kept.
  answer(200, calendar_grant(kMallory));
  auto wrong = wait(core_->begin_calendar_consent(1));
  ASSERT_TRUE(wrong) << message_of(wrong.error());
  auto refused = finish(*wrong, "?state={state}&code=c1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(message_of(refused.error())
                  .starts_with("sign-in failed: you signed in as "
                               "mallory@example.com, but calendar"))
      << message_of(refused.error());
  EXPECT_FALSE(core_->calendars().value().accounts.at(0).calendar_on);

  answer(200, calendar_grant(kAlice));
  // The refused consent is spent, so a second one is begun for the same account.
  auto consent = wait(core_->begin_calendar_consent(1));
  ASSERT_TRUE(consent) << message_of(consent.error());
  EXPECT_NE(consent->get()->url().find("calendar"), std::string::npos) << consent->get()->url();
  auto granted = finish(*consent, "?state={state}&code=c2");
  ASSERT_TRUE(granted) << message_of(granted.error());
  // The id is still 1: the consent re-authorises the existing account and doesn't add another.
  EXPECT_EQ(granted->id, 1);
  EXPECT_EQ(granted->address, "alice@example.com");
  // The new refresh token is kept under the secret_ref the account already had, so the row's
  // reference stays valid.
  EXPECT_EQ(secrets::password(*context_->secrets, "alice-ref").value(), "rt-calendar");
  const auto list = core_->calendars().value();
  EXPECT_TRUE(list.accounts.at(0).calendar_on);
  EXPECT_FALSE(list.accounts.at(0).needs_consent);
  ASSERT_EQ(list.accounts.at(0).calendars.size(), 1u);
  EXPECT_EQ(list.accounts.at(0).calendars[0].name, "Alice Example");
  EXPECT_TRUE(list.accounts.at(0).calendars[0].shown);
}

TEST_F(BridgeSignInStandIn, CalendarConsentIsOnlyForGoogleAndMicrosoftAccounts) {
  auto root = root::Vorel::open(dir_.path()).value();
  ASSERT_TRUE(root.store().write([](store::Connection& c) {
    return c.execute_batch(
        "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(2, 'imap', 'me@example.org', 'me', 'me-ref', 0)");
  }));
  // The refusal comes from begin_calendar_consent itself, so there is no sign-in to finish and no
  // browser is needed.
  auto imap = wait(core_->begin_calendar_consent(2));
  ASSERT_FALSE(imap);
  EXPECT_EQ(imap.error(),
            (CoreError{CoreError::Failed{"me@example.org needs no sign-in for its calendars"}}));
  // No row has id 9. The store's error keeps its NotFound kind and isn't turned into a sign-in
  // failure, since the browser's part never began.
  auto unknown = wait(core_->begin_calendar_consent(9));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (CoreError{CoreError::NotFound{"not found: account 9"}}));
}

}  // namespace
}  // namespace vorel::bridge
