// The IMAP client against a real Dovecot on loopback: each security mode, certificate and name
// checks, a refused password, and the basic commands over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/protocols/imap/client.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/run.h"

namespace vorel::imap {
namespace {

using model::Security;
using testing::Dovecot;
using testing::run_sync;

// One server serves the whole suite, so mail saved by one test is still there for the next. The
// tests keep apart by user: the fetch test counts bob's messages, while the IDLE test delivers to
// alice. The helpers are static so that a lambda without captures can call them.
class ImapClientPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dovecot_ = Dovecot::start().release(); }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  void SetUp() override {
    if (!dovecot_) VOREL_PEER_MISSING(Dovecot::failure());
  }

  // The endpoint of the server for `security`, by name, trusting its CA.
  static Endpoint endpoint(Security security) {
    Endpoint ep;
    ep.host = "localhost";
    // STARTTLS begins in plain text and upgrades the connection, so it shares the plain port with
    // None. Only implicit TLS has a port of its own.
    ep.port = security == Security::Tls ? dovecot_->imaps_port() : dovecot_->imap_port();
    ep.security = security;
    ep.ca_file = dovecot_->ca_file();
    return ep;
  }

  // Logs in and asks for CAPABILITY; the session ends inside the coroutine, whose io_context
  // its socket needs.
  static Result<Capabilities> capabilities(Endpoint ep, std::string password = "wonderland") {
    // The endpoint and password are parameters taken by value, so the coroutine's own frame keeps
    // them across its suspensions. Captures would live in the lambda object instead.
    return run_sync([](Endpoint e, std::string pw) -> asio::awaitable<Result<Capabilities>> {
      VOREL_CO_ASSIGN(Login in, co_await connect(e, "alice", pw));
      // Kept as a Result and not unwrapped, so a failed CAPABILITY still goes through the logout
      // before its error is returned.
      auto caps = co_await in.session->capability();
      VOREL_CO_TRY(co_await in.session->logout());
      co_return caps;
    }(std::move(ep), std::move(password)));
  }

  static inline Dovecot* dovecot_ = nullptr;
};

TEST_F(ImapClientPeer, EachSecurityModeLogsIn) {
  for (Security s : {Security::Tls, Security::Starttls, Security::None}) {
    SCOPED_TRACE(static_cast<int>(s));
    auto caps = capabilities(endpoint(s));
    ASSERT_TRUE(caps.has_value()) << caps.error().text();
    EXPECT_TRUE(caps->contains("IMAP4REV1"));
  }
}

TEST_F(ImapClientPeer, CertificateChecks) {
  struct Case {
    const char* name;
    Security security;
    std::string host;
    std::string ca;
    bool verify;
    std::string failure;  // a part of the Io error; empty: success
  };
  const std::string ca = dovecot_->ca_file();
  const std::string other = dovecot_->other_ca_file();
  const Case cases[] = {
      {"another CA", Security::Tls, "localhost", other, true, "unable to get local issuer"},
      {"another CA over STARTTLS", Security::Starttls, "localhost", other, true,
       "unable to get local issuer"},
      {"name mismatch", Security::Tls, "127.0.0.1", ca, true, "IP address mismatch"},
      {"another CA, unchecked", Security::Tls, "localhost", other, false, ""},
      {"name mismatch, unchecked", Security::Tls, "127.0.0.1", ca, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint ep = endpoint(c.security);
    ep.host = c.host;
    ep.ca_file = c.ca;
    ep.verify_certs = c.verify;
    auto caps = capabilities(ep);
    if (c.failure.empty()) {
      EXPECT_TRUE(caps.has_value()) << caps.error().text();
      continue;
    }
    ASSERT_FALSE(caps.has_value());
    // A certificate failure counts as Io, unlike a refused password, which is a sign-in failure in
    // the next test.
    EXPECT_EQ(caps.error().kind(), Error::Kind::Io) << caps.error().text();
    EXPECT_NE(caps.error().detail().find(c.failure), std::string::npos) << caps.error().text();
  }
}

TEST_F(ImapClientPeer, WrongPassword) {
  auto caps = capabilities(endpoint(Security::Tls), "looking-glass");
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error(),
            Error::sign_in_failed("localhost refused the password (Authentication failed.)"));
}

TEST_F(ImapClientPeer, ListSelectFetchOverTls) {
  // The CRLF line ends and the two UTF-8 bytes of the é are there because the bodies are compared
  // byte for byte with what was saved.
  const std::vector<std::string> messages = {
      "From: a@example.com\r\nSubject: one\r\n\r\nfirst body\r\n",
      "From: b@example.com\r\nSubject: two\r\n\r\nsecond body, caf\xC3\xA9\r\n",
  };
  for (const auto& m : messages) ASSERT_TRUE(dovecot_->save("bob", "INBOX", m).has_value());

  // Carries the answers out of the coroutine, since the checks have to wait until it is done:
  // ASSERT uses a plain return, which a coroutine can't contain.
  struct Seen {
    std::vector<std::string> names;
    Selected selected;
    std::vector<Fetch> fetches;
  };
  auto seen = run_sync([]() -> asio::awaitable<Result<Seen>> {
    VOREL_CO_ASSIGN(Login in, co_await connect(endpoint(Security::Tls), "bob", "builder"));
    Seen s;
    VOREL_CO_ASSIGN(auto items, co_await in.session->list());
    for (const auto& item : items) s.names.push_back(item.name);
    VOREL_CO_ASSIGN(s.selected, co_await in.session->select("INBOX", false));
    VOREL_CO_ASSIGN(auto fetched, co_await in.session->uid_fetch(UidSet::all(),
                                                                 FetchItem::Uid | FetchItem::Body));
    s.fetches = std::move(fetched.answers);
    VOREL_CO_TRY(co_await in.session->logout());
    co_return s;
  }());
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_NE(std::find(seen->names.begin(), seen->names.end(), "INBOX"), seen->names.end());
  EXPECT_EQ(seen->selected.exists, 2u);
  EXPECT_TRUE(seen->selected.uidvalidity.has_value());
  ASSERT_EQ(seen->fetches.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // UIDs in a new mailbox start at 1 and rise in order of arrival, so messages[0] has UID 1 and
    // messages[1] UID 2. This holds while no other test saves to bob's INBOX.
    EXPECT_EQ(seen->fetches[i].uid, i + 1);
    EXPECT_EQ(seen->fetches[i].body, messages[i]);
  }
}

TEST_F(ImapClientPeer, IdleEndsOnNewsOrAtItsLimit) {
  // Over TLS, so that ending a quiet IDLE leaves the TLS stream usable too.
  std::thread deliver;
  auto seen = run_sync([&]() -> asio::awaitable<Result<std::pair<bool, bool>>> {
    VOREL_CO_ASSIGN(Login in, co_await connect(endpoint(Security::Tls), "alice", "wonderland"));
    VOREL_CO_TRY(co_await in.session->select("INBOX", false));
    // Nothing arrives during these 300 ms, so the wait runs to its limit and gives false.
    VOREL_CO_ASSIGN(bool quiet, co_await in.session->idle(std::chrono::milliseconds(300),
                                                          runtime::system_clock()));
    // Started after the quiet IDLE, and it sleeps first so that the next IDLE is likely to be
    // under way when the message lands. The 20 seconds there are an upper limit; the news ends the
    // wait early with true.
    deliver = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)dovecot_->save("alice", "INBOX", "From: a@example.com\r\nSubject: new\r\n\r\nhi\r\n");
    });
    VOREL_CO_ASSIGN(bool news,
                    co_await in.session->idle(std::chrono::seconds(20), runtime::system_clock()));
    // A command after both IDLEs shows that the session still works, whether the wait ended by its
    // limit or by news.
    VOREL_CO_TRY(co_await in.session->capability());
    VOREL_CO_TRY(co_await in.session->logout());
    co_return std::pair{quiet, news};
  }());
  // Has to come before the ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the program. If the coroutine failed early, the thread was never started and
  // there is nothing to join.
  if (deliver.joinable()) deliver.join();
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_FALSE(seen->first);
  EXPECT_TRUE(seen->second);
}

}  // namespace
}  // namespace vorel::imap
