// The SMTP transport against a real server: an aiosmtpd sink on loopback, started by the suite,
// with plain, STARTTLS and implicit-TLS listeners and a throwaway certificate for "localhost".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/protocols/smtp/smtp.h"
#include "tests/support/peers.h"
#include "tests/support/peers/smtp_sink.h"

namespace vorel::smtp {
namespace {

namespace fs = std::filesystem;

// Drives transport(), send() and test_connection() against a live SMTP server and compares what it
// stored, or the error the client reports, with what is expected. The server keeps each accepted
// message as a numbered pair of files, a JSON envelope and the raw content. A test notes
// received_count() before it sends and then reads message before + 1, so sends must run one after
// another. The fixture picks the listener that fits the security mode, and trusted() adds the
// server's certificate where a TLS connection should succeed.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One server serves the whole suite and its mail directory is not emptied between tests. Counts
// are therefore compared with a value taken just before the send, not with fixed numbers.
class SmtpPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership moves from the smart pointer to the static raw pointer, and TearDownTestSuite
    // deletes it. Null means the start failed, and the reason is kept for SetUp.
    sink_ = testing::SmtpSink::start().release();
    if (!sink_) skip_reason_ = testing::SmtpSink::failure();
  }

  static void TearDownTestSuite() {
    delete sink_;
    sink_ = nullptr;
  }

  void SetUp() override {
    // Must come before the helpers are used, because they dereference sink_, which is null after a
    // failed start.
    if (!skip_reason_.empty()) VOREL_PEER_MISSING(skip_reason_);
  }

  static uint16_t port_for(model::Security s) {
    switch (s) {
      case model::Security::Tls:
        return sink_->tls_port();
      case model::Security::Starttls:
        return sink_->starttls_port();
      case model::Security::None:
        return sink_->plain_port();
    }
    // Reached only by a value outside the three modes. With no default in the switch, a compiler
    // can warn when a mode is added and not handled.
    return 0;
  }

  // The two user names differ on purpose: the login the server records shows whether the account's
  // own or the separate SMTP login was used. The host is the name in the certificate, so the name
  // check passes unless a test changes it.
  static model::Account account(model::Security security, model::SmtpAuth auth) {
    model::Account a;
    a.kind = model::AccountKind::Imap;
    a.username = "alice";
    a.smtp_username = "smtp-alice";
    a.smtp_host = "localhost";
    a.smtp_port = port_for(security);
    a.smtp_security = security;
    a.smtp_auth = auth;
    return a;
  }

  // A transport that trusts the sink's certificate.
  static Transport trusted(Transport t) {
    // Works on a copy, so the caller's transport stays without the extra CA file and can still be
    // used for the untrusted case.
    t.ca_file = sink_->cert_file();
    return t;
  }

  // Only the JSON files count; each message also has an .eml file, and counting both would give
  // twice the number.
  static size_t received_count() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(sink_->dir() / "mail"))
      if (e.path().extension() == ".json") ++n;
    return n;
  }

  struct Received {
    nlohmann::json envelope;
    std::string content;
  };
  // Messages are numbered from 1 without gaps, so the count after a send is also the number of the
  // newest message.
  static Received received(size_t n) {
    fs::path base = sink_->dir() / "mail" / std::to_string(n);
    return {nlohmann::json::parse(slurp(base.string() + ".json")), slurp(base.string() + ".eml")};
  }

  static inline testing::SmtpSink* sink_ = nullptr;
  static inline std::string skip_reason_;
};

TEST_F(SmtpPeer, SendsOverEachSecurityModeAndLogin) {
  using model::Security;
  using model::SmtpAuth;
  struct Case {
    Security security;
    SmtpAuth auth;
    // Null stands for a session without any login.
    const char* user;  // the login the server saw
    bool tls;
  };
  const Case cases[] = {
      {Security::Tls, SmtpAuth::Same, "alice", true},
      {Security::Tls, SmtpAuth::Separate, "smtp-alice", true},
      {Security::Starttls, SmtpAuth::Same, "alice", true},
      {Security::Starttls, SmtpAuth::Separate, "smtp-alice", true},
      {Security::None, SmtpAuth::Same, "alice", false},
      {Security::None, SmtpAuth::Separate, "smtp-alice", false},
      {Security::None, SmtpAuth::None, nullptr, false},
  };
  // A lone "." line must reach the server as text, not end the message; bare LF becomes CRLF.
  const std::string message =
      "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: hello\r\n\r\n"
      "line one\n.\n..two dots\r\nlast\r\n";
  // The bare LFs around the lone dot become CRLF, and "..two dots" keeps both its dots: SMTP
  // doubles a leading dot for the trip and the server takes one off again. Without the doubling
  // the lone dot would end the message and "..two dots" would arrive with one dot.
  const std::string expected =
      "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: hello\r\n\r\n"
      "line one\r\n.\r\n..two dots\r\nlast\r\n";
  const std::vector<std::string> to = {"bob@example.com", "carol@example.com"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(model::to_text(c.security)) + " " + std::string(to_text(c.auth)));
    // Both passwords are passed in every case, each fitting only one of the two user names, so a
    // mix-up would fail at the login.
    auto t = transport(account(c.security, c.auth), "wonderland", "looking-glass");
    ASSERT_TRUE(t.has_value()) << t.error().text();
    size_t before = received_count();
    auto sent = send(trusted(*t), "alice@example.com", to, message);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    // Two recipients still make one message, sent in a single transaction.
    ASSERT_EQ(received_count(), before + 1);
    Received r = received(before + 1);
    EXPECT_EQ(r.envelope["from"], "alice@example.com");
    // Carol is not in the To header, so her presence here shows that the recipients come from the
    // argument and not from the message text.
    EXPECT_EQ(r.envelope["to"], nlohmann::json(to));
    EXPECT_EQ(r.envelope["tls"], c.tls);
    if (c.user)
      EXPECT_EQ(r.envelope["user"], c.user);
    else
      EXPECT_TRUE(r.envelope["user"].is_null());
    EXPECT_EQ(r.content, expected);
  }
}

TEST_F(SmtpPeer, GmailLogsInWithXoauth2) {
  // SmtpAuth::None means no login for the IMAP account above, but a Gmail account must log in all
  // the same, with the access token passed in the password's place.
  model::Account a = account(model::Security::Tls, model::SmtpAuth::None);
  a.kind = model::AccountKind::Gmail;
  a.username = "alice@example.com";
  auto t = transport(a, "test-token", std::nullopt);
  ASSERT_TRUE(t.has_value());
  size_t before = received_count();
  const std::vector<std::string> to = {"bob@example.com"};
  ASSERT_TRUE(send(trusted(*t), "alice@example.com", to, "Subject: x\r\n\r\nhi\r\n").has_value());
  Received r = received(before + 1);
  EXPECT_EQ(r.envelope["user"], "alice@example.com");
  EXPECT_EQ(r.envelope["mechanism"], "XOAUTH2");

  // The same account with a token the server does not accept: the refusal has to surface from the
  // connection test as an SMTP error.
  auto wrong = transport(a, "stale-token", std::nullopt);
  auto failed = test_connection(trusted(*wrong));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("SMTP: ")) << failed.error().text();
}

TEST_F(SmtpPeer, ConnectionTestLogsIn) {
  for (auto security : {model::Security::Tls, model::Security::Starttls, model::Security::None}) {
    SCOPED_TRACE(std::string(model::to_text(security)));
    // A right and then a wrong password over the same listener, so the only difference between
    // success and denial is the login itself. It shows that the test goes past connecting and
    // really signs in.
    auto t = transport(account(security, model::SmtpAuth::Same), "wonderland", std::nullopt);
    auto ok = test_connection(trusted(*t));
    EXPECT_TRUE(ok.has_value()) << ok.error().text();
    t = transport(account(security, model::SmtpAuth::Same), "wrong", std::nullopt);
    auto denied = test_connection(trusted(*t));
    ASSERT_FALSE(denied.has_value());
    // A denied SMTP login is reported as the general kind, so callers can tell it only by its
    // text.
    EXPECT_EQ(denied.error().kind(), Error::Kind::Other);
    EXPECT_TRUE(denied.error().text().starts_with("SMTP: ")) << denied.error().text();
  }
}

TEST_F(SmtpPeer, FailuresBecomeSmtpErrors) {
  struct Case {
    const char* name;
    model::SmtpAuth auth;
    std::string password;
    std::optional<std::string_view> smtp_password;
    std::vector<std::string> to;
    const char* text;  // the client's words behind the prefix
  };
  // In the first case one of two recipients is good, yet the whole send must fail and not deliver
  // to Bob alone. In the last one the separate login has no password, and the account's own does
  // not get it in.
  const Case cases[] = {
      {"refused recipient",
       model::SmtpAuth::Same,
       "wonderland",
       std::nullopt,
       {"bob@example.com", "nobody@example.com"},
       "SMTP: RCPT failed: 550"},
      {"wrong password",
       model::SmtpAuth::Same,
       "wrong",
       std::nullopt,
       {"bob@example.com"},
       "SMTP: Login denied"},
      {"separate login without its password",
       model::SmtpAuth::Separate,
       "wonderland",
       std::nullopt,
       {"bob@example.com"},
       "SMTP: Login denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = transport(account(model::Security::Starttls, c.auth), c.password, c.smtp_password);
    size_t before = received_count();
    auto r = send(trusted(*t), "alice@example.com", c.to, "Subject: x\r\n\r\nhi\r\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    // The whole text is compared, so a change in the library's wording or in the prefix shows up
    // here.
    EXPECT_EQ(r.error().text(), c.text);
    // Error texts may be shown or logged, so the password must not appear in them.
    EXPECT_EQ(r.error().text().find(c.password), std::string::npos);
    EXPECT_EQ(received_count(), before);
  }
}

TEST_F(SmtpPeer, StarttlsIsRequiredWhenAsked) {
  // The plain listener offers no STARTTLS: sending must fail rather than go out in clear text.
  auto t = transport(account(model::Security::Starttls, model::SmtpAuth::Same), "wonderland",
                     std::nullopt);
  // Changed after the transport is built, so it still demands STARTTLS while the listener it
  // reaches has none.
  t->port = sink_->plain_port();
  size_t before = received_count();
  const std::vector<std::string> to = {"bob@example.com"};
  auto r = send(trusted(*t), "alice@example.com", to, "Subject: x\r\n\r\nhi\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("SMTP: ")) << r.error().text();
  // The session has to stop before the message is handed over; an error reported after delivery
  // would be too late.
  EXPECT_EQ(received_count(), before);
}

TEST_F(SmtpPeer, CertificateChecking) {
  struct Case {
    const char* name;
    const char* host;
    bool verify;
    // Whether the server's certificate is given as CA file. It is separate from verify, so trust
    // and checking can be varied one at a time.
    bool trust_ca;
    bool ok;
  };
  const Case cases[] = {
      {"untrusted self-signed", "localhost", true, false, false},
      {"trusted CA file", "localhost", true, true, true},
      {"checking off accepts self-signed", "localhost", false, false, true},
      // The certificate names "localhost" only: the name is checked even with checking off.
      {"wrong host name, trusted", "127.0.0.1", true, true, false},
      {"wrong host name, checking off", "127.0.0.1", false, false, false},
  };
  const std::vector<std::string> to = {"bob@example.com"};
  for (auto security : {model::Security::Tls, model::Security::Starttls}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(model::to_text(security)) + ": " + c.name);
      model::Account a = account(security, model::SmtpAuth::Same);
      // Only the name used to connect changes. The port stays that of the same listener, so a
      // failure comes from the name and not from another server.
      a.smtp_host = c.host;
      a.verify_certs = c.verify;
      auto t = transport(a, "wonderland", std::nullopt);
      ASSERT_TRUE(t.has_value());
      Transport used = c.trust_ca ? trusted(*t) : *t;
      size_t before = received_count();
      auto r = send(used, "alice@example.com", to, "Subject: x\r\n\r\nhi\r\n");
      EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
      // A failed check must also leave no mail behind, since the certificate is judged before the
      // message is sent.
      EXPECT_EQ(received_count(), before + (c.ok ? 1 : 0));
      if (!r) {
        EXPECT_TRUE(r.error().text().starts_with("SMTP: ")) << r.error().text();
      }
    }
  }
}

TEST_F(SmtpPeer, NoTlsIgnoresCertificateChecking) {
  auto t =
      transport(account(model::Security::None, model::SmtpAuth::Same), "wonderland", std::nullopt);
  // Checking is still switched on here, and the transport below is sent without trusted(). It must
  // work because a plain connection has no certificate to check.
  ASSERT_TRUE(t->verify_certs);
  size_t before = received_count();
  const std::vector<std::string> to = {"bob@example.com"};
  ASSERT_TRUE(send(*t, "alice@example.com", to, "Subject: x\r\n\r\nhi\r\n").has_value());
  EXPECT_EQ(received(before + 1).envelope["tls"], false);
}

}  // namespace
}  // namespace vorel::smtp
