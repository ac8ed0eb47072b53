// The IMAP client's connection and login against a scripted server on loopback: the STARTTLS
// dialogue, the greeting, time limits, LOGIN and XOAUTH2, and refused or broken commands. The
// real TLS paths are exercised against Dovecot in tests/peers/mail/imap_client_peer_test.cpp.
#include "core/protocols/imap/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fakes/fake_imap.h"
#include "tests/support/heap_growth.h"
#include "tests/support/run.h"

namespace vorel::imap {
namespace {

using model::Security;
using testing::run_sync;

using testing::FakeServer;
using testing::Peer;
#ifdef VOREL_HEAP_HOOKS
using testing::HeapGrowth;
#endif

// The text of the error, or "" on success.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// The sessions end inside the coroutine: their sockets must not outlive run_sync's io_context.
Result<void> greet(Endpoint ep) {
  return run_sync([](Endpoint e) -> asio::awaitable<Result<void>> {
    VOREL_CO_TRY(co_await greeted_client(e));
    co_return Result<void>{};
  }(std::move(ep)));
}

Result<std::optional<Capabilities>> login(Endpoint ep, std::string user = "u",
                                          std::string password = "p") {
  using Caps = Result<std::optional<Capabilities>>;
  return run_sync([](Endpoint e, std::string u, std::string pw) -> asio::awaitable<Caps> {
    VOREL_CO_ASSIGN(Login in, co_await connect(e, u, pw));
    co_return std::move(in.capabilities);
  }(std::move(ep), std::move(user), std::move(password)));
}

TEST(ImapClient, StarttlsDialogue) {
  const std::string long_line =
      "* " + std::string(8190, 'x') + "k0 NO " + std::string(802, 'y');  // 9000 bytes
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<std::string> replies;  // to the STARTTLS command
    std::string error;
  };
  const Case cases[] = {
      {"BYE greeting", "* BYE no", {}, "127.0.0.1 greeted with \"* BYE no\""},
      {"PREAUTH greeting", "* PREAUTH", {}, "127.0.0.1 greeted with \"* PREAUTH\""},
      {"greeting that only starts with OK",
       "* OKAY",
       {"k0 NO no"},
       "127.0.0.1 refused STARTTLS: k0 NO no"},
      {"status words in lower case",
       "* ok hi",
       {"k0 no not now"},
       "127.0.0.1 refused STARTTLS: k0 no not now"},
      {"refused", "* OK hi", {"k0 NO not now"}, "127.0.0.1 refused STARTTLS: k0 NO not now"},
      {"blank line", "* OK hi", {""}, "127.0.0.1 refused STARTTLS: "},
      {"bare OK greeting", "* OK", {"k0 BAD no"}, "127.0.0.1 refused STARTTLS: k0 BAD no"},
      {"other tags skipped",
       "* OK hi",
       {"k1 OK", "k0 NO later"},
       "127.0.0.1 refused STARTTLS: k0 NO later"},
      // Cut at 8192 bytes; the rest reads as the next line.
      {"long line",
       "* OK hi",
       {long_line},
       "127.0.0.1 refused STARTTLS: k0 NO " + std::string(802, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      p.line(c.greeting);
      if (!p.read_line()) return;
      for (const auto& r : c.replies) p.line(r);
      p.drain();
    });
    auto r = greet(server.endpoint(Security::Starttls));
    EXPECT_EQ(error_text(r), c.error);
    bool asked = c.replies.size() > 0;
    EXPECT_EQ(server.received(),
              asked ? std::vector<std::string>{"k0 STARTTLS"} : std::vector<std::string>{});
  }
}

TEST(ImapClient, StarttlsAcceptedGoesOnToTheHandshake) {
  FakeServer server([](Peer& p) {
    p.line("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi");
    if (!p.read_line()) return;
    p.line("* CAPABILITY IMAP4rev1 STARTTLS");
    p.line("k0 OK begin TLS");
    p.line("this is not TLS");
    p.drain();
  });
  auto r = greet(server.endpoint(Security::Starttls));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io) << r.error().text();
  EXPECT_EQ(r.error().text().find("STARTTLS"), std::string::npos) << r.error().text();
  ASSERT_FALSE(server.received().empty());
  EXPECT_EQ(server.received().front(), "k0 STARTTLS");
}

TEST(ImapClient, GreetingWithoutTls) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    std::string error;
  };
  const Case cases[] = {
      // A BYE greeting is the server's reason for hanging up; no LOGIN follows it.
      {"BYE greeting",
       [](Peer& p) {
         p.line("* BYE [UNAVAILABLE] server going down");
         if (p.read_line()) p.line("a1 NO go away");
       },
       "127.0.0.1 closed the connection: server going down"},
      {"BYE greeting without text",
       [](Peer& p) {
         p.line("* BYE");
         if (p.read_line()) p.line("a1 NO go away");
       },
       "127.0.0.1 closed the connection without a greeting"},
      {"any other greeting is taken",
       [](Peer& p) {
         p.line("* NO not ready");
         if (p.read_line()) p.line("a1 NO go away");
       },
       "sign-in failed: 127.0.0.1 refused the password (go away)"},
      {"closed before greeting", [](Peer&) {}, "127.0.0.1 closed the connection before greeting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    EXPECT_EQ(error_text(login(server.endpoint())), c.error);
  }
}

// The time-out is a deadline for each response (or STARTTLS line), not a silence that every
// byte ends: a server that trickles is cut off as one that says nothing.
TEST(ImapClient, SilentOrTricklingServerTimesOut) {
  constexpr std::chrono::milliseconds kLimit{200};
  // Complete after 3 s at a byte per 50 ms: long past the limit, never silent for as long.
  const std::string padding(55, 'x');
  struct Case {
    const char* name;
    Security security;
    std::function<void(Peer&)> script;
    std::string error;
    std::chrono::milliseconds limit = kLimit;
  };
  const Case cases[] = {
      // The moment the received bytes earn does not turn the 1 s limit into "2 s".
      {"stops mid-response under a whole-second limit", Security::None,
       [](Peer& p) {
         p.line("* OK hi");
         if (p.read_line()) p.send("a1 OK");
         p.drain();
       },
       "IMAP: 127.0.0.1 did not finish its response within 1 s", std::chrono::seconds(1)},
      {"never greets", Security::None, [](Peer& p) { p.drain(); },
       "I/O: 127.0.0.1 did not answer within 1 s"},
      {"never greets before STARTTLS", Security::Starttls, [](Peer& p) { p.drain(); },
       "I/O: 127.0.0.1 did not answer within 1 s"},
      {"never answers STARTTLS", Security::Starttls,
       [](Peer& p) {
         p.line("* OK hi");
         p.drain();
       },
       "I/O: 127.0.0.1 did not answer within 1 s"},
      {"stops mid-response", Security::None,
       [](Peer& p) {
         p.line("* OK hi");
         if (p.read_line()) p.send("a1 OK");
         p.drain();
       },
       "IMAP: 127.0.0.1 did not finish its response within 1 s"},
      {"trickles its greeting", Security::None,
       [&](Peer& p) {
         if (p.trickle("* OK " + padding + "\r\n", std::chrono::milliseconds(50)) && p.read_line())
           p.line("a1 OK in");
       },
       "I/O: 127.0.0.1 did not finish its response within 1 s"},
      {"trickles its STARTTLS greeting", Security::Starttls,
       [&](Peer& p) {
         if (p.trickle("* OK " + padding + "\r\n", std::chrono::milliseconds(50)) && p.read_line())
           p.line("k0 NO not now");
         p.drain();
       },
       "I/O: 127.0.0.1 did not answer within 1 s"},
      {"trickles its answer", Security::None,
       [&](Peer& p) {
         p.line("* OK hi");
         if (p.read_line()) p.trickle("a1 OK " + padding + "\r\n", std::chrono::milliseconds(50));
       },
       "IMAP: 127.0.0.1 did not finish its response within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    EXPECT_EQ(error_text(login(server.endpoint(c.security, c.limit))), c.error);
  }
}

TEST(ImapClient, Login) {
  struct Case {
    const char* name;
    std::string password;
    std::string reply;
    std::vector<std::string> received;
    std::string error;
    std::optional<Capabilities> caps;
  };
  const Case cases[] = {
      {"refused with a code",
       "p",
       "a1 NO [AUTHENTICATIONFAILED] Authentication failed.",
       {"a1 LOGIN \"u\" \"p\""},
       "sign-in failed: 127.0.0.1 refused the password (Authentication failed.)"},
      {"refused without a code",
       "p",
       "a1 NO wrong password",
       {"a1 LOGIN \"u\" \"p\""},
       "sign-in failed: 127.0.0.1 refused the password (wrong password)"},
      // BAD is about the command, so the password is not blamed.
      {"command rejected",
       "p",
       "a1 BAD [CLIENTBUG] LOGIN not allowed here",
       {"a1 LOGIN \"u\" \"p\""},
       "IMAP: 127.0.0.1 rejected the LOGIN command (LOGIN not allowed here)"},
      {"8-bit password as a literal",
       "pässwörd",
       "a1 OK done",
       {"a1 LOGIN \"u\" {10}", "pässwörd"},
       ""},
      {"quote and backslash escaped",
       "p\"q\\r",
       "a1 OK done",
       {"a1 LOGIN \"u\" \"p\\\"q\\\\r\""},
       ""},
      {"capabilities of the OK, upper-cased",
       "p",
       "a1 OK [CAPABILITY IMAP4rev1 Idle move] Logged in",
       {"a1 LOGIN \"u\" \"p\""},
       "",
       Capabilities{"IMAP4REV1", "IDLE", "MOVE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      p.line("* OK hi");
      auto l = p.read_line();
      while (l && l->ends_with('}')) {
        p.line("+ go ahead");
        l = p.read_line();
      }
      p.line(c.reply);
    });
    auto r = login(server.endpoint(), "u", c.password);
    EXPECT_EQ(error_text(r), c.error);
    if (r) {
      EXPECT_EQ(*r, c.caps);
    }
    EXPECT_EQ(server.received(), c.received);
  }
}

TEST(ImapClient, LineBreakInCredentialsIsNeverSent) {
  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case& c : {Case{"u\r\nx", "p"}, Case{"u", "p\nA2 DELETE INBOX"}}) {
    SCOPED_TRACE(c.user);
    FakeServer server([](Peer& p) {
      p.line("* OK hi");
      p.drain();
    });
    EXPECT_EQ(error_text(login(server.endpoint(), c.user, c.password)),
              "IMAP: the user name or password contains a line break, which IMAP cannot send");
    EXPECT_EQ(server.received(), std::vector<std::string>{});
  }
}

TEST(ImapClient, Xoauth2) {
  const std::string answer = "dXNlcj1VAWF1dGg9QmVhcmVyIFQBAQ==";  // user=U^Aauth=Bearer T^A^A
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;  // after the greeting and the AUTHENTICATE line
    std::string error;
    std::vector<std::string> received;  // after the AUTHENTICATE line
  };
  const Case cases[] = {
      {"accepted",
       [](Peer& p) {
         p.line("+ ");
         if (p.read_line()) p.line("a1 OK Success");
       },
       "",
       {answer}},
      {"asks again and again, then refuses",
       [](Peer& p) {
         std::optional<std::string> l;
         do {
           p.line("+ ");
           l = p.read_line();
         } while (l && *l != "*");
         if (l) p.line("a1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)");
       },
       "sign-in failed: Gmail refused U (Invalid credentials (Failure)). Vorel may not have access "
       "to this mailbox: use Sign In Again in Settings › Accounts and allow Vorel to read, compose "
       "and send your email.",
       {answer, answer, answer, "*"}},
      {"asks even after the cancel",
       [](Peer& p) {
         // Bounded, so that a client that never gives up fails the test rather than hangs it.
         for (int i = 0; i < 10; ++i) {
           p.line("+ ");
           if (!p.read_line()) return;
         }
       },
       "IMAP: the server kept asking after XOAUTH2 was cancelled",
       {answer, answer, answer, "*"}},
      {"challenge not base64",
       [](Peer& p) {
         p.line("+ not base64!");
         p.drain();
       },
       "IMAP: the server's XOAUTH2 challenge is not base64",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      p.line("* OK hi");
      if (p.read_line() == "a1 AUTHENTICATE XOAUTH2") c.script(p);
    });
    auto r = run_sync([&]() -> asio::awaitable<Result<void>> {
      VOREL_CO_TRY(co_await connect_xoauth2(server.endpoint(), "U", "T"));
      co_return Result<void>{};
    }());
    EXPECT_EQ(error_text(r), c.error);
    auto expected = c.received;
    expected.insert(expected.begin(), "a1 AUTHENTICATE XOAUTH2");
    EXPECT_EQ(server.received(), expected);
  }
}

TEST(ImapClient, FailedCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // to the UID STORE; the connection closes after them
    std::string error;
    bool alive;
    std::vector<std::string> before = {};  // after the login, before the UID STORE
    bool reset = false;                    // the server resets the connection instead of closing
  };
  const Case cases[] = {
      {"NO", {"a2 NO [CANNOT] read-only"}, "IMAP: UID STORE failed: NO [CANNOT] read-only", true},
      {"BAD", {"a2 BAD syntax"}, "IMAP: UID STORE failed: BAD syntax", true},
      {"BYE and closed",
       {"* BYE [UNAVAILABLE] shutting down"},
       "IMAP: 127.0.0.1 closed the connection: shutting down",
       false},
      {"BYE without text", {"* BYE"}, "IMAP: 127.0.0.1 closed the connection", false},
      {"BYE and reset",
       {"* BYE shutting down"},
       "IMAP: 127.0.0.1 closed the connection: shutting down",
       false,
       {},
       true},
      {"BYE before the command, then reset",
       {},
       "IMAP: 127.0.0.1 closed the connection: idle for too long",
       false,
       {"* BYE idle for too long"},
       true},
      {"BYE before the command, then closed",
       {},
       "IMAP: 127.0.0.1 closed the connection: idle for too long",
       false,
       {"* BYE idle for too long"}},
      {"reset without BYE", {}, "IMAP: Connection reset by peer", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      p.line("* OK hi");
      if (!p.read_line()) return;
      p.line("a1 OK in");
      for (const auto& b : c.before) p.line(b);
      if (!p.read_line()) return;
      for (const auto& r : c.replies) p.line(r);
      if (c.reset) p.reset_on_close();
    });
    bool alive = !c.alive;
    auto r = run_sync([&]() -> asio::awaitable<Result<void>> {
      VOREL_CO_ASSIGN(Login in, co_await connect(server.endpoint(), "u", "p"));
      auto stored = co_await in.session->uid_store("1", "+FLAGS (\\Seen)");
      alive = in.session->alive();
      co_return stored;
    }());
    EXPECT_EQ(error_text(r), c.error);
    EXPECT_EQ(alive, c.alive);
    ASSERT_FALSE(server.received().empty());
    EXPECT_EQ(server.received().back(), "a2 UID STORE 1 +FLAGS (\\Seen)");
  }
}

// APPEND sends the message as a synchronising literal, only once the server says go ahead.
TEST(ImapClient, Append) {
  struct Case {
    const char* name;
    std::string message;
    bool go_ahead;                      // the server answers the command line with "+"
    std::vector<std::string> received;  // after the login
    std::string error;
  };
  const std::string kMessage = "Subject: hi\r\n\r\nbody\r\n";
  const Case cases[] = {
      {"stored",
       kMessage,
       true,
       {"a2 APPEND \"Sent\" (\\Seen) {21}", "Subject: hi", "", "body", ""},
       ""},
      {"refused before the literal",
       kMessage,
       false,
       {"a2 APPEND \"Sent\" (\\Seen) {21}"},
       "IMAP: APPEND failed: NO [TRYCREATE] no such mailbox"},
      {"NUL never sent",
       std::string("a\0b", 3),
       true,
       {},
       "IMAP: a command argument contains a line break or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      p.line("* OK hi");
      if (!p.read_line()) return;
      p.line("a1 OK in");
      if (!p.read_line()) return;
      if (!c.go_ahead) {
        p.line("a2 NO [TRYCREATE] no such mailbox");
        p.drain();
        return;
      }
      p.line("+ OK");
      for (size_t i = 1; i < c.received.size(); ++i)
        if (!p.read_line()) return;
      p.line("a2 OK [APPENDUID 7 3] done");
    });
    auto r = run_sync([&]() -> asio::awaitable<Result<void>> {
      VOREL_CO_ASSIGN(Login in, co_await connect(server.endpoint(), "u", "p"));
      std::string_view mailbox = "Sent", flags = "(\\Seen)";
      co_return co_await in.session->append(mailbox, flags, c.message);
    }());
    EXPECT_EQ(error_text(r), c.error);
    auto received = server.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(std::vector<std::string>(received.begin() + 1, received.end()), c.received);
  }
}

// Logs in, runs `act` on the session and tells how it ended.
struct Outcome {
  std::string error;
  bool alive = false;  // the connection still usable afterwards
};
using Act = std::function<asio::awaitable<Result<void>>(Session&)>;
Outcome in_session(const Endpoint& ep, const Act& act) {
  Outcome out;
  auto r = run_sync([&]() -> asio::awaitable<Result<void>> {
    VOREL_CO_ASSIGN(Login in, co_await connect(ep, "u", "p"));
    auto done = co_await act(*in.session);
    out.alive = in.session->alive();
    co_return done;
  }());
  out.error = error_text(r);
  return out;
}

// A script's start: the greeting and the LOGIN line read, not yet answered.
bool greeted_and_asked(Peer& p) {
  p.line("* OK hi");
  return p.read_line().has_value();
}

// The most the client holds while `act` reads `response`, the answer to its first command after
// logging in, and how it ended.
struct Held {
  std::string error;
  int64_t peak = 0;
};
#ifdef VOREL_HEAP_HOOKS
Held held_reading(const std::string& response, const Act& act) {
  // Made before the count starts: the peer's copy of the reply is not what the client holds.
  const std::string reply = response + "\r\na2 OK done\r\n";
  FakeServer server([&](Peer& p) {
    if (greeted_and_asked(p) && p.line("a1 OK in") && p.read_line()) p.send(reply);
    p.drain();
  });
  std::optional<HeapGrowth> growth;
  auto out = in_session(server.endpoint(), [&](Session& s) -> asio::awaitable<Result<void>> {
    growth.emplace();
    co_return co_await act(s);
  });
  const int64_t peak = growth->peak();
  growth.reset();
  return {out.error, peak};
}
#endif

// Tags are predictable, so a completion sent before its command must not pass for its answer:
// an early OK to LIST would read as a mailbox with no folders.
TEST(ImapClient, CompletionBeforeItsCommandIsNoAnswer) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;  // after the LOGIN line
    milliseconds pause;                 // the client's, between login and LIST
    std::string error;
    size_t folders = 0;
  };
  const Case cases[] = {
      {"with the login's completion",
       [](Peer& p) {
         p.send("a1 OK in\r\na2 OK LIST done\r\n");
         p.drain();
       },
       milliseconds(0), "IMAP: the server answered LIST before it was sent"},
      {"while the client is between commands",
       [](Peer& p) {
         p.line("a1 OK in");
         std::this_thread::sleep_for(milliseconds(100));
         p.line("a2 OK LIST done");
         p.drain();
       },
       milliseconds(400), "IMAP: the server answered LIST before it was sent"},
      {"an earlier command's tag",
       [](Peer& p) {
         p.line("a1 OK in");
         if (p.read_line()) p.send("* LIST () \"/\" INBOX\r\na1 OK LIST done\r\n");
         p.drain();
       },
       milliseconds(0),
       "IMAP: the server sent a completion tagged \"a1\" that answers no command in progress"},
      {"a tag never sent",
       [](Peer& p) {
         p.line("a1 OK in");
         if (p.read_line()) p.send("zz OK LIST done\r\na2 OK LIST done\r\n");
         p.drain();
       },
       milliseconds(0),
       "IMAP: the server sent a completion tagged \"zz\" that answers no command in progress"},
      {"after the command",
       [](Peer& p) {
         p.line("a1 OK in");
         if (p.read_line()) p.send("* LIST () \"/\" INBOX\r\na2 OK LIST done\r\n");
         p.drain();
       },
       milliseconds(0), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      if (greeted_and_asked(p)) c.script(p);
    });
    size_t folders = 0;
    auto out = in_session(server.endpoint(), [&](Session& s) -> asio::awaitable<Result<void>> {
      asio::steady_timer pause(co_await asio::this_coro::executor, c.pause);
      co_await pause.async_wait(asio::use_awaitable);
      VOREL_CO_ASSIGN(auto items, co_await s.list());
      folders = items.size();
      co_return Result<void>{};
    });
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.alive, c.error.empty());
    EXPECT_EQ(folders, c.folders);
  }
}

// A server that floods one command's reply, with endless responses or bytes beyond any sane
// size, is cut off; the limits are small here, the real ones are generous.
TEST(ImapClient, FloodIsCutOff) {
  const Act fetch = [](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_TRY(co_await s.uid_fetch(UidSet::all(), FetchItem::Uid | FetchItem::Body));
    co_return Result<void>{};
  };
  const Act idle = [](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_TRY(co_await s.idle(std::chrono::seconds(10), runtime::system_clock()));
    co_return Result<void>{};
  };
  const Act noop = [](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_TRY(co_await s.command(Command("NOOP")));
    co_return Result<void>{};
  };
  const std::string kTooLarge = "IMAP: the server's reply to UID FETCH is larger than 256 KiB";
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;  // after the login
    Act act;
    std::string error;
  };
  const Case cases[] = {
      {"endless untagged lines",
       [](Peer& p) {
         if (p.read_line()) p.flood("* 1 EXISTS\r\n");
       },
       fetch, "IMAP: the server sent more than 1000 responses to UID FETCH"},
      {"a literal past the reply's size",
       [](Peer& p) {
         if (p.read_line() && p.send("* 1 FETCH (UID 1 BODY[] {1000000}\r\n")) p.flood("x");
       },
       fetch, kTooLarge},
      {"responses past the reply's size together",
       [](Peer& p) {
         if (p.read_line())
           p.flood("* 1 FETCH (UID 1 BODY[] {1000}\r\n" + std::string(1000, 'x') + ")\r\n");
       },
       fetch, kTooLarge},
      // Kept responses count by what they parse to, several times their bytes here.
      {"kept responses that parse to more than the reply's size",
       [](Peer& p) {
         if (p.read_line()) p.flood("* OK " + std::string(200, 'x') + "\r\n");
       },
       noop, "IMAP: the server's reply to NOOP is larger than 256 KiB"},
      {"unasked lines between commands",
       [](Peer& p) { p.flood("* OK " + std::string(993, 'x') + "\r\n"); }, fetch, kTooLarge},
      {"endless lines during IDLE",
       [](Peer& p) {
         if (p.read_line() && p.line("+ idling")) p.flood("* OK still here\r\n");
       },
       idle, "IMAP: the server sent more than 1000 responses to IDLE"},
      // News ends the wait at once; the flood behind it is read as IDLE's reply, line by line.
      {"endless news during IDLE",
       [](Peer& p) {
         if (p.read_line() && p.line("+ idling")) p.flood("* 1 EXISTS\r\n");
       },
       idle, "IMAP: the server sent more than 1000 responses to IDLE"},
      {"news past the reply's size during IDLE",
       [](Peer& p) {
         if (p.read_line() && p.line("+ idling"))
           p.flood("* 1 FETCH (FLAGS (\\Seen " + std::string(1000, 'x') + "))\r\n");
       },
       idle, "IMAP: the server's reply to IDLE is larger than 256 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      if (greeted_and_asked(p) && p.line("a1 OK in")) c.script(p);
    });
    Endpoint ep = server.endpoint();
    ep.reply_responses = 1000;
    ep.reply_bytes = 256u << 10;
    auto out = in_session(ep, c.act);
    EXPECT_EQ(out.error, c.error);
    EXPECT_FALSE(out.alive);
  }
}

// Under the real limits a server that floods IDLE with news is cut off at the reply's size, and
// the client holds no more than a few lines of it at any time on the way.
TEST(ImapClient, AnIdleFloodUnderTheRealLimitsHoldsLittle) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "counting the heap needs the address sanitizer's hooks";
#else
  FakeServer server([&](Peer& p) {
    if (greeted_and_asked(p) && p.line("a1 OK in") && p.read_line() && p.line("+ idling"))
      p.flood("* 1 FETCH (FLAGS (\\Seen " + std::string(1000, 'x') + "))\r\n", 300u << 20);
  });
  std::optional<HeapGrowth> growth;
  auto out = in_session(server.endpoint(), [&](Session& s) -> asio::awaitable<Result<void>> {
    growth.emplace();
    VOREL_CO_TRY(co_await s.idle(std::chrono::seconds(10), runtime::system_clock()));
    co_return Result<void>{};
  });
  const int64_t peak = growth->peak();
  growth.reset();
  EXPECT_EQ(out.error, "IMAP: the server's reply to IDLE is larger than 272 MiB");
  EXPECT_FALSE(out.alive);
  EXPECT_LT(peak, int64_t{8} << 20) << peak << " bytes held at the most";
#endif
}

// A big literal nobody asked for, in IDLE or in the answer to SELECT or NOOP, is cut off as it
// streams in under the real limits: a clear error, and never the literal held whole.
TEST(ImapClient, AnUnaskedBigLiteralIsCutOffAndHoldsLittle) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "counting the heap needs the address sanitizer's hooks";
#else
  struct Case {
    const char* verb;
    std::string ready;  // what the server says before the literal
    Act act;
  };
  const Case cases[] = {
      {"IDLE", "+ idling\r\n",
       [](Session& s) -> asio::awaitable<Result<void>> {
         VOREL_CO_TRY(co_await s.idle(std::chrono::seconds(10), runtime::system_clock()));
         co_return Result<void>{};
       }},
      {"SELECT", "* 3 EXISTS\r\n",
       [](Session& s) -> asio::awaitable<Result<void>> {
         VOREL_CO_TRY(co_await s.select("INBOX", false));
         co_return Result<void>{};
       }},
      {"NOOP", "",
       [](Session& s) -> asio::awaitable<Result<void>> {
         VOREL_CO_TRY(co_await s.command(Command("NOOP")));
         co_return Result<void>{};
       }},
      // A header fetch asks for no whole message: another message's body is not held either.
      {"UID FETCH", "",
       [](Session& s) -> asio::awaitable<Result<void>> {
         VOREL_CO_TRY(co_await s.uid_fetch(UidSet::all(), FetchItem::Uid | FetchItem::Flags |
                                                              FetchItem::Size | FetchItem::Header));
         co_return Result<void>{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    FakeServer server([&](Peer& p) {
      if (greeted_and_asked(p) && p.line("a1 OK in") && p.read_line() &&
          p.send(c.ready + "* 1 FETCH (UID 1 BODY[] {262144000}\r\n"))
        p.flood("x", 250u << 20);
    });
    std::optional<HeapGrowth> growth;
    auto out = in_session(server.endpoint(), [&](Session& s) -> asio::awaitable<Result<void>> {
      growth.emplace();
      co_return co_await c.act(s);
    });
    const int64_t peak = growth->peak();
    growth.reset();
    EXPECT_EQ(out.error, fmt::format("IMAP: the server sent a response larger than 17 MiB to {}, "
                                     "which asks for no whole message",
                                     c.verb));
    EXPECT_FALSE(out.alive);
    EXPECT_LT(peak, int64_t{64} << 20) << peak << " bytes held at the most";
  }
#endif
}

// What SELECT and EXAMINE (the IDLE watcher's first command) report is read as it comes and the
// rest dropped: FETCH answers nobody asked for, each with a 1 MB ENVELOPE, or a million lines,
// hold little under the real limits.
TEST(ImapClient, UnaskedAnswersToSelectHoldLittle) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "counting the heap needs the address sanitizer's hooks";
#else
  std::string envelope = "(";
  while (envelope.size() < (1u << 20)) envelope += "(\"Ann\" NIL \"ann\" \"example.com\")";
  envelope += ")";
  const std::string answer = "* 9 FETCH (UID 9 ENVELOPE (NIL \"hi\" " + envelope +
                             " NIL NIL NIL NIL NIL NIL NIL) FLAGS (\\Seen))\r\n";
  struct Case {
    const char* verb;
    std::string flood;  // sent between EXISTS and the completion
    size_t times;
  };
  const Case cases[] = {
      {"SELECT", answer, 60},
      {"EXAMINE", answer, 60},
      {"SELECT", "* OK [UNSEEN 1] first unseen\r\n", 999'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    std::string block;
    for (size_t i = 0; i < c.times && block.size() < (1u << 20); ++i) block += c.flood;
    const size_t per_block = block.size() / c.flood.size();
    FakeServer server([&](Peer& p) {
      if (!greeted_and_asked(p) || !p.line("a1 OK in") || !p.read_line()) return;
      if (!p.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n")) return;
      for (size_t sent = 0; sent + per_block <= c.times; sent += per_block)
        if (!p.send(block)) return;
      p.line("a2 OK done");
      p.drain();
    });
    std::optional<HeapGrowth> growth;
    Selected selected;
    auto out = in_session(server.endpoint(), [&](Session& s) -> asio::awaitable<Result<void>> {
      growth.emplace();
      if (std::string_view(c.verb) == "SELECT") {
        VOREL_CO_ASSIGN(selected, co_await s.select("INBOX", false));
      } else {
        VOREL_CO_ASSIGN(selected, co_await s.examine("INBOX"));
      }
      co_return Result<void>{};
    });
    const int64_t peak = growth->peak();
    growth.reset();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(selected.exists, 3u);
    EXPECT_EQ(selected.uidvalidity, 7u);
    EXPECT_LT(peak, int64_t{64} << 20) << peak << " bytes held at the most";
  }
#endif
}

// The real limits leave room for what a large mailbox really sends, and a reply costs about what
// it keeps: a SEARCH its numbers, a flag listing its system flags, labels, attributes and
// capabilities their first few. A line of countless one-byte words is counted against the reply's
// limit word by word, so that a reply that would keep more fails before it is built.
TEST(ImapClient, LongListsCostWhatTheyKeep) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "counting the heap needs the address sanitizer's hooks";
#else
  std::string real;
  for (uint32_t uid = 1; uid <= 1'000'000; ++uid) real += " " + std::to_string(uid);
  std::string words;  // just under the line's limit
  words.reserve(kMaxLineBytes);
  while (words.size() + 64 < kMaxLineBytes) words += " a";
  std::string ones = words;
  std::replace(ones.begin(), ones.end(), 'a', '1');
  const size_t many = words.size() / 2;
  struct Case {
    const char* name;
    std::string response;
    Act act;
    size_t count;       // UIDs, answers, folders or capabilities read
    std::string error;  // "" when the reply is read
    int64_t most;       // bytes held at the most
  };
  size_t kept = 0;
  const Act search = [&](Session& s) -> asio::awaitable<Result<void>> {
    Command all("UID SEARCH");
    all.raw("ALL");
    VOREL_CO_ASSIGN(auto uids, co_await s.uid_search(all));
    kept = uids.size();
    co_return Result<void>{};
  };
  const Act flags = [&](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_ASSIGN(Fetched f,
                    co_await s.uid_fetch(UidSet::one(1),
                                         FetchItem::Uid | FetchItem::Flags | FetchItem::GmLabels));
    kept = f.answers.size();
    co_return Result<void>{};
  };
  const Act list = [&](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_ASSIGN(auto items, co_await s.list());
    kept = items.size();
    co_return Result<void>{};
  };
  const Act capability = [&](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_ASSIGN(auto caps, co_await s.capability());
    kept = caps.size();
    co_return Result<void>{};
  };
  const Case cases[] = {
      {"a SEARCH of a million UIDs", "* SEARCH" + real, search, 1'000'000, "", 24 << 20},
      {"a SEARCH of countless UIDs", "* SEARCH" + ones, search, many, "", 112 << 20},
      {"countless flags", "* 1 FETCH (UID 1 FLAGS (" + words + "))", flags, 1, "", 64 << 20},
      // Past their counts labels, attributes and capabilities are only checked: the answer is
      // read, its labels unreadable; the folder and the capability are read.
      {"countless labels", "* 1 FETCH (UID 1 X-GM-LABELS (" + words + "))", flags, 1, "", 64 << 20},
      {"countless attributes", "* LIST (" + words + ") \"/\" INBOX", list, 1, "", 64 << 20},
      {"countless capabilities", "* CAPABILITY" + words, capability, 1, "", 64 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = 0;
    const Held held = held_reading(c.response, c.act);
    EXPECT_EQ(held.error, c.error);
    EXPECT_EQ(kept, c.count);
    EXPECT_LT(held.peak, c.most) << held.peak << " bytes held at the most";
  }
#endif
}

// A literal costs what is kept of it: a body is gathered once, not copied out of the buffer it
// came into, one sent again and again is kept once, and countless tiny literals of an item nobody
// reads, in an answer nobody asked for or in one to a fetch of other items, are checked and
// dropped rather than built.
TEST(ImapClient, LiteralsCostWhatTheyKeep) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "counting the heap needs the address sanitizer's hooks";
#else
  const size_t body = 24u << 20;
  std::string tiny, bodies;
  while (tiny.size() < (8u << 20)) tiny += "X {1}\r\na ";
  while (bodies.size() < (8u << 20)) bodies += "BODY[] {1}\r\na ";
  size_t kept = 0;
  const Act fetch_body = [&](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_ASSIGN(Fetched f,
                    co_await s.uid_fetch(UidSet::one(1), FetchItem::Uid | FetchItem::Body));
    for (const Fetch& answer : f.answers) kept += answer.body ? answer.body->size() : 0;
    co_return Result<void>{};
  };
  const Act fetch_flags = [&](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_ASSIGN(Fetched f,
                    co_await s.uid_fetch(UidSet::one(1), FetchItem::Uid | FetchItem::Flags));
    kept = f.answers.size();
    co_return Result<void>{};
  };
  const Act noop = [&](Session& s) -> asio::awaitable<Result<void>> {
    VOREL_CO_TRY(co_await s.command(Command("NOOP")));
    kept = 1;
    co_return Result<void>{};
  };
  struct Case {
    const char* name;
    std::string response;
    Act act;
    size_t kept;   // body bytes or answers read
    int64_t most;  // bytes held at the most
  };
  const Case cases[] = {
      {"a body",
       "* 1 FETCH (UID 1 BODY[] {" + std::to_string(body) + "}\r\n" + std::string(body, 'b') +
           " FLAGS ())",
       fetch_body, body, 2 * static_cast<int64_t>(body)},
      {"a body sent again and again", "* 1 FETCH (UID 1 " + bodies + "FLAGS ())", fetch_body, 1,
       32 << 20},
      {"tiny literals in a fetch of flags", "* 1 FETCH (UID 1 " + tiny + "FLAGS ())", fetch_flags,
       1, 32 << 20},
      {"tiny literals nobody asked for", "* 1 FETCH (UID 1 " + tiny + "FLAGS ())", noop, 1,
       32 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = 0;
    const Held held = held_reading(c.response, c.act);
    EXPECT_EQ(held.error, "");
    EXPECT_EQ(kept, c.kept);
    EXPECT_LT(held.peak, c.most) << held.peak << " bytes held at the most";
  }
#endif
}

// With TLS a name that cannot be a TLS server name is refused before any lookup or connection;
// without TLS the name is only looked up, and the look-up's own text is the error.
TEST(ImapClient, InvalidServerName) {
  const std::string named = "\"bad host\" is not a valid server name";
  for (Security s : {Security::Tls, Security::Starttls, Security::None}) {
    FakeServer server([](Peer& p) { p.line("* OK hi"); });
    Endpoint ep = server.endpoint(s);
    ep.host = "bad host";
    auto r = greet(ep);
    ASSERT_FALSE(r);
    if (s == Security::None) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Io) << r.error().text();
      EXPECT_NE(r.error().text(), named);
    } else {
      EXPECT_EQ(r.error().text(), named);
    }
    EXPECT_EQ(server.received(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vorel::imap
