// Unit tests for the SMTP transport: what it is built from an account's settings, its error
// texts, and the reading of envelope addresses that keeps each command as it was meant.
#include "core/protocols/smtp/smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorel::smtp {
namespace {

// Exercises the SMTP client from three sides: transports built from hand-made accounts, tables of
// addresses run through envelope_address and send, and connection tests against loopback sockets
// opened by the tests themselves. The account helper gives the two logins different user names,
// "alice" and "smtp-alice", so a transport's credentials show which one was picked. The socket
// tests share one listener helper, own the descriptor it returns and close it once the client call
// is over. Table-driven tests name the current row with SCOPED_TRACE, so a failure points at its
// input.
model::Account account(model::AccountKind kind, model::Security security, model::SmtpAuth auth,
                       bool verify = true) {
  model::Account a;
  a.kind = kind;
  a.username = "alice";
  a.smtp_username = "smtp-alice";
  a.smtp_host = "smtp.example.com";
  a.smtp_port = 587;
  a.smtp_security = security;
  a.smtp_auth = auth;
  a.verify_certs = verify;
  return a;
}

TEST(SmtpTransport, BuildsFromAccountSettings) {
  using model::AccountKind;
  using model::Security;
  using model::SmtpAuth;
  // Order counts here: Credentials compares its mechanisms as a vector, so a transport offering
  // Login before Plain would fail the password cases.
  const std::vector<Mechanism> pw = {Mechanism::Plain, Mechanism::Login};
  struct Case {
    const char* name;
    AccountKind kind;
    Security security;
    SmtpAuth auth;
    std::optional<std::string_view> smtp_secret;
    TlsMode mode;
    std::optional<Credentials> credentials;
  };
  // The account password and the SMTP password differ, so each row proves which secret was taken.
  // A separate login with nothing stored expects an empty secret, not a fall back to "imap-pw",
  // and Gmail keeps its token login whatever smtp_auth says.
  const Case cases[] = {
      {"tls same", AccountKind::Imap, Security::Tls, SmtpAuth::Same, std::nullopt,
       TlsMode::Implicit, Credentials{"alice", "imap-pw", pw}},
      {"starttls separate", AccountKind::Imap, Security::Starttls, SmtpAuth::Separate, "smtp-pw",
       TlsMode::Starttls, Credentials{"smtp-alice", "smtp-pw", pw}},
      {"separate without a stored password", AccountKind::Imap, Security::Starttls,
       SmtpAuth::Separate, std::nullopt, TlsMode::Starttls, Credentials{"smtp-alice", "", pw}},
      {"none without login", AccountKind::Imap, Security::None, SmtpAuth::None, "ignored",
       TlsMode::None, std::nullopt},
      {"gmail ignores smtp_auth none", AccountKind::Gmail, Security::Tls, SmtpAuth::None,
       std::nullopt, TlsMode::Implicit, Credentials{"alice", "imap-pw", {Mechanism::Xoauth2}}},
      {"gmail ignores a separate login", AccountKind::Gmail, Security::Starttls, SmtpAuth::Separate,
       "smtp-pw", TlsMode::Starttls, Credentials{"alice", "imap-pw", {Mechanism::Xoauth2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = transport(account(c.kind, c.security, c.auth), "imap-pw", c.smtp_secret);
    // ASSERT leaves the whole test, not just this row: the lines below dereference t, which must
    // hold a value.
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->host, "smtp.example.com");
    EXPECT_EQ(t->port, 587);
    EXPECT_EQ(t->tls_mode, c.mode);
    EXPECT_TRUE(t->verify_certs);
    EXPECT_EQ(t->timeout, std::chrono::seconds(60));
    EXPECT_TRUE(t->ca_file.empty());
    // Compares user, secret and mechanisms at once; two empty optionals are equal too, which
    // covers the row without a login.
    EXPECT_TRUE(t->credentials == c.credentials);
  }
}

TEST(SmtpTransport, KeepsCertificateCheckingSwitch) {
  // Both values are needed: true is also the Transport default, so only false shows that the
  // account's setting is carried over.
  for (bool verify : {true, false}) {
    auto t = transport(
        account(model::AccountKind::Imap, model::Security::Tls, model::SmtpAuth::Same, verify),
        "pw", std::nullopt);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->verify_certs, verify);
  }
}

TEST(SmtpTransport, RefusesUnusableServerNames) {
  for (std::string host : {"", "smtp.example.com/evil", "user@smtp.example.com",
                           "smtp.example.com\r\nX", "smtp example.com"}) {
    SCOPED_TRACE(host);
    auto a = account(model::AccountKind::Imap, model::Security::Tls, model::SmtpAuth::Same);
    a.smtp_host = host;
    auto t = transport(a, "pw", std::nullopt);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), Error::Kind::Other);
    EXPECT_TRUE(t.error().text().starts_with("SMTP: ")) << t.error().text();
    // The host containing "\r\n" must not bring its line break into the error text, which has to
    // stay on one line.
    EXPECT_EQ(t.error().text().find('\n'), std::string::npos);
  }
  auto a = account(model::AccountKind::Imap, model::Security::Tls, model::SmtpAuth::Same);
  // A bare IPv6 address is full of colons yet must pass, so the refusals above cannot be met by
  // rejecting all unusual characters.
  a.smtp_host = "::1";
  EXPECT_TRUE(transport(a, "pw", std::nullopt).has_value());
}

TEST(SmtpError, EveryStageBecomesOtherWithPrefix) {
  EXPECT_EQ(smtp_error(MessageError{"x"}), Error::other("SMTP: x"));
  EXPECT_EQ(smtp_error(AddressError{"bad"}), Error::other("SMTP: bad"));
  Error e = smtp_error(TransportError{"Login denied"});
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_EQ(e.text(), "SMTP: Login denied");
}

TEST(SmtpEnvelope, ReadsBareAddressesOnly) {
  struct Case {
    std::string address;
    std::string refusal;  // empty: accepted
  };
  const std::string user = "Invalid email user", domain = "Invalid email domain";
  const std::string missing = "Missing domain or user", input = "Invalid input";
  // Two literals depend on their spelling. The NUL row passes its length, 15 address bytes plus
  // NUL plus "x" = 17, because a plain literal would stop at the NUL and become a valid address.
  // The overlong "/" row is split in two since a hex escape swallows every hex digit after it, so
  // "\xaf" followed by "b" would read as one escape. The 63 and 64 letter rows sit on either side
  // of the DNS label limit.
  const Case cases[] = {
      {"bob@example.com", ""},
      {"Bob.O'Neil+tag@mail.example.co.uk", ""},
      {"!#$%&'*/=?^_`{|}~-@example.com", ""},
      {"\"bob smith\"@example.com", ""},
      {"\"a@b\\\"c\"@example.com", ""},
      {"bob@localhost", ""},
      {"bob@[192.0.2.1]", ""},
      {"bob@[IPv6:2001:db8::1]", ""},
      {"j\xc3\xb6rg@m\xc3\xbcnchen.example", ""},
      {"bob@" + std::string(63, 'a') + ".example", ""},
      // Something that would end the command or start another one.
      {"bob@example.com\r\nRCPT TO:<eve@example.com>", input},
      {"bob@example.com\nDATA", input},
      {"bob@example.com\r", input},
      {std::string("bob@example.com\0x", 17), input},
      {"bob@example.com\t", input},
      {"bob@example.com\xc2\x85", input},     // NEL
      {"bob@example.\xff", input},            // not UTF-8
      {"bob@ex\xed\xa0\x80mple.com", input},  // an encoded surrogate
      {"b\xc0\xaf"
       "b@example.com",
       input},  // an overlong "/"
      // Brackets or spaces that would end the address or add a parameter.
      {"bob@example.com> SIZE=1", "Unbalanced angle bracket"},
      {"<bob@example.com", "Unbalanced angle bracket"},
      {"<bob@example.com>", input},
      {"Bob <bob@example.com>", input},
      {"bob@example.com SIZE=1", domain},
      {"bob smith@example.com", user},
      {" bob@example.com", user},
      {"bob\xe2\x80\xa8x@example.com", user},  // a line separator
      // Not an address.
      {"", missing},
      {"bob", missing},
      {"@example.com", missing},
      {"bob@", missing},
      {".bob@example.com", user},
      {"bob.@example.com", user},
      {"bo..b@example.com", user},
      {"bob(x)@example.com", user},
      {"\"bob@example.com", user},
      {"\"bob\\\"@example.com", user},
      {"bob@exa_mple.com", domain},
      {"bob@example..com", domain},
      {"bob@example.com.", domain},
      {"bob@-example.com", domain},
      {"bob@example-.com", domain},
      {"bob@" + std::string(64, 'a') + ".example", domain},
      {"bob@[300.1.1.1]", domain},
      {"bob@[2001:db8::1]", domain},
      {"bob@[IPv6:zz]", domain},
      {"bob@example.com@", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = envelope_address(c.address);
    // One comparison serves both outcomes: "bob@localhost" must give "<bob@localhost>", and "bob"
    // must give "SMTP: Missing domain or user". An address wrongly accepted fails as well, since
    // its bracketed form never equals the complaint.
    EXPECT_EQ(r ? *r : r.error().text(),
              c.refusal.empty() ? "<" + c.address + ">" : "SMTP: " + c.refusal);
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    }
  }
}

TEST(SmtpEnvelope, SendReadsEveryAddressBeforeConnecting) {
  // Port 1 on loopback: were a connection attempted, the error would be a refused connection.
  Transport t{.host = "127.0.0.1", .port = 1, .tls_mode = TlsMode::None};
  struct Case {
    std::string from;
    std::vector<std::string> to;
    std::string error;
  };
  // The bad recipient comes second, so reading only the first would not catch it. The row with
  // both a bad sender and no recipients expects the sender's complaint, which fixes the order of
  // the two checks.
  const Case cases[] = {
      {"alice@example.com", {"bob@example.com", "eve@example.com\r\nDATA"}, "Invalid input"},
      {"alice@example.com\nRSET", {"bob@example.com"}, "Invalid input"},
      {"alice", {}, "Missing domain or user"},
      {"alice@example.com", {}, "missing destination address, invalid envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto r = send(t, c.from, c.to, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::other("SMTP: " + c.error));
  }
}

// A listening loopback socket and its port; fd is -1 when the socket cannot be made.
std::pair<int, uint16_t> listen_on_loopback() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname below writes the
  // chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: || stops at the first failure, so bind never sees a bad descriptor and the
  // port is read only after binding.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(addr.sin_port)};
}

TEST(SmtpTransport, SilentServerFailsInsteadOfWaiting) {
  // A loopback listener that completes the TCP handshake but never greets.
  const auto [fd, port] = listen_on_loopback();
  ASSERT_GE(fd, 0);
  Transport t{.host = "127.0.0.1", .port = port, .tls_mode = TlsMode::None};
  t.timeout = std::chrono::seconds(1);
  // Nothing calls accept: the kernel completes the connection from the listen backlog, and the
  // client then waits for a greeting until its one-second timeout, set in place of the default 60.
  auto r = test_connection(t);
  // Closed before the assertions, because a failing ASSERT returns at once and would leak the
  // descriptor.
  close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("SMTP: ")) << r.error().text();
}

// A server that refuses the test's own command: the error says so in its cause, for the account
// check to word it.
TEST(SmtpTransport, RefusedTestCommandIsMarkedRefused) {
  const auto [fd, port] = listen_on_loopback();
  ASSERT_GE(fd, 0);
  std::thread server([fd] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    // The "!" is there because GCC still warns about an ignored write result under a bare void
    // cast.
    auto say = [c](std::string_view line) { (void)!write(c, line.data(), line.size()); };
    // In SMTP the server speaks first; the client sends nothing until it has this greeting.
    say("220 localhost ready\r\n");
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      // TCP may split or join commands, so whole lines are cut from got and the rest waits for the
      // next read. With "EHLO x\r\nNO", end is 6, 8 bytes are erased and "NO" stays until "OP\r\n"
      // arrives.
      for (size_t end; (end = got.find("\r\n")) != std::string::npos; got.erase(0, end + 2)) {
        // A view into got, valid only until the loop's erase, so it must not be kept beyond this
        // pass.
        std::string_view verb = std::string_view(got).substr(0, 4);
        if (verb == "QUIT") {
          say("221 bye\r\n");
          close(c);
          return;
        }
        // Only NOOP is refused; the greeting command gets a plain 250 that advertises no
        // extensions, so the failure can come from the test command alone.
        say(verb == "NOOP" ? "502 5.5.1 not here\r\n" : "250 localhost\r\n");
      }
    }
    close(c);
  });
  Transport t{.host = "127.0.0.1", .port = port, .tls_mode = TlsMode::None};
  t.timeout = std::chrono::seconds(5);
  auto r = test_connection(t);
  // Joined before any assertion can return, since destroying a joinable std::thread terminates the
  // program, and before fd is closed, since the thread accepts on it.
  server.join();
  close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cause(), Error::Cause::Refused) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("SMTP: ")) << r.error().text();
}

}  // namespace
}  // namespace vorel::smtp
