#include "core/protocols/calendar/sources/caldav/caldav.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/peers/caldav_source.h"
#include "tests/support/peers/scripted_http.h"

namespace vorel::calendar::sources::caldav {
namespace {

using namespace std::chrono_literals;
using testing::caldav_account;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

ScriptedReply caldav_redirect(const std::string& location, int status = 302) {
  return ScriptedReply::answer(std::to_string(status) + " Moved", "",
                               "Location: " + location + "\r\n");
}

// Answers 401 until the request carries ann's password, then what `then` says.
ScriptedHttpServer::Script caldav_with_password(ScriptedHttpServer::Script then) {
  return [then](const SeenRequest& r, int index) {
    if (r.header("Authorization") != "Basic YW5uOnB3")  // ann:pw
      return ScriptedReply::answer("401 Unauthorized", "",
                                   "WWW-Authenticate: Basic realm=\"cal\"\r\n");
    return then(r, index);
  };
}

class CalDavRequests : public testing::CalDavSource {};

TEST_F(CalDavRequests, MakeChoosesOneServer) {
  struct Case {
    std::optional<std::string> typed;
    std::string address, imap_host;
    std::string server;  // or the error text
    bool fastmail = false, guessed = false, ok = true;
  } cases[] = {
      {"https://dav.example/cal/", "ann@example.com", "imap.fastmail.com",
       "https://dav.example/cal/", true},
      {std::nullopt, "ann@me.com", "IMAP.mail.me.com", "https://caldav.icloud.com/"},
      {std::nullopt, "ann@example.com", "Imap.Fastmail.com", "https://caldav.fastmail.com/", true},
      {std::nullopt, "ann@Mail.Example.COM", "imap.example.net", "https://mail.example.com/", false,
       true},
      {std::nullopt, "ann", "imap.example.net",
       "No CalDAV server answered for ann. Enter its CalDAV address under Advanced.", false, false,
       false},
      {std::nullopt, "ann@", "imap.example.net",
       "No CalDAV server answered for . Enter its CalDAV address under Advanced.", false, false,
       false},
      // A user name and password in a typed address would go out before any server asked.
      {"https://bob:secret@dav.example/cal/", "ann@example.com", "", "https://dav.example/cal/"},
      // Hosts are named in any letter case; the path keeps its own.
      {"https://Dav.Example.com/Cal/", "ann@example.com", "", "https://dav.example.com/Cal/"},
  };
  for (const auto& c : cases) {
    auto made = make(c.typed, caldav_account(c.address, c.imap_host));
    ASSERT_EQ(made.has_value(), c.ok) << c.server;
    if (!c.ok) {
      EXPECT_EQ(made.error().text(), c.server);
      continue;
    }
    EXPECT_EQ(made->servers(), std::vector<std::string>{c.server});
    EXPECT_EQ(made->fastmail(), c.fastmail) << c.server;
    EXPECT_EQ(made->guessed(), c.guessed) << c.server;
    EXPECT_EQ(made->login(), "ann");
    EXPECT_EQ(made->address(), c.address);
  }

  auto no_scheme = make("dav.example/cal/");
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_TRUE(no_scheme.error().text().starts_with("CalDAV address dav.example/cal/: "))
      << no_scheme.error().text();
  auto hidden = make("bob:secret@dav example/");
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().text().find("secret"), std::string::npos) << hidden.error().text();

  // No password stored is said for a person, with what to do; a store that does not answer
  // keeps its own words.
  auto missing = CalDav::make(caldav_account(), "https://dav.example/",
                              *platform::secrets::memory_store(), pool_, clock_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "Vorel has no password for " + caldav_account().address +
                " in your keyring. Type it under Password on the account's page in Settings and "
                "save, then turn its calendar on again.");
  struct Locked final : platform::secrets::Store {
    platform::secrets::Outcome<void> set(std::string_view, std::string_view,
                                         std::string_view) override {
      return std::unexpected(platform::secrets::Failure{false, "the keyring is locked"});
    }
    platform::secrets::Outcome<std::string> get(std::string_view, std::string_view) override {
      return std::unexpected(platform::secrets::Failure{false, "the keyring is locked"});
    }
    platform::secrets::Outcome<bool> remove(std::string_view, std::string_view) override {
      return std::unexpected(platform::secrets::Failure{false, "the keyring is locked"});
    }
  } store;
  auto locked = CalDav::make(caldav_account(), "https://dav.example/", store, pool_, clock_);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), Error::Kind::Keychain);
  EXPECT_EQ(locked.error().text(), "keyring: the keyring is locked");
}

TEST_F(CalDavRequests, PasswordIsTrustedOnlyToTheAccountsServer) {
  const CalDav icloud = source("https://caldav.icloud.com/");
  const CalDav typed = source("http://127.0.0.1:5232/dav/");
  const CalDav plain_icloud = source("http://caldav.icloud.com/");
  const CalDav typed_capitals = source("https://Dav.Example.com/");
  struct Case {
    const CalDav* source;
    std::string url;
    bool trusted;
  } cases[] = {
      {&icloud, "https://caldav.icloud.com/x", true},
      {&icloud, "https://p07-caldav.icloud.com/123/", true},
      {&icloud, "https://icloud.com/", true},
      {&icloud, "http://p07-caldav.icloud.com/", false},
      {&icloud, "https://evilicloud.com/", false},
      {&icloud, "https://icloud.com.evil.example/", false},
      {&typed, "http://127.0.0.1:9999/other/", true},  // another port of the same host
      {&typed, "https://127.0.0.1:5232/dav/", false},
      {&typed, "http://127.0.0.2:5232/dav/", false},
      {&plain_icloud, "https://p07-caldav.icloud.com/", false},
      {&icloud, "https://P07-CalDAV.iCloud.com/123/", true},
      {&typed_capitals, "https://dav.example.com/dav/", true},
      {&typed_capitals, "https://DAV.example.COM/other/", true},
      {&plain_icloud, "not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.source->trusted(c.url), c.trusted) << c.url;
}

TEST_F(CalDavRequests, RefusalsSayWhatToDo) {
  const CalDav fastmail =
      source("https://dav.example/", caldav_account("ann@example.com", "imap.fastmail.com"));
  const CalDav plain = source("https://dav.example/");
  EXPECT_EQ(fastmail.refused("https://dav.example/x"),
            "Fastmail refused the password for calendars. An app password made for mail only "
            "doesn't cover them; make one that includes CalDAV.");
  EXPECT_EQ(plain.refused("https://dav.example/x"),
            "dav.example refused the account's password for calendars.");
  for (const CalDav* s : {&fastmail, &plain})
    EXPECT_EQ(s->refused("https://other.example/x"),
              "other.example asked for a password Vorel only sends to the account's own server. "
              "Enter its CalDAV address under Advanced.");
}

TEST(CalDavText, PathEscapeKeepsSegmentsAndSubDelimiters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"event 1.ics", "event%201.ics"},
      {"café@home:x.ics", "caf%C3%A9@home:x.ics"},
      {"a/b", "a/b"},
      {"-._~!$&'()*+,;=", "-._~!$&'()*+,;="},
      {"%?#[]\"<>\\^`{|}\n", "%25%3F%23%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_escape(c.in), c.out) << c.in;
}

TEST(CalDavText, JoinResolvesLikeABrowser) {
  const std::string base = "https://dav.example/cal/home/";
  struct Case {
    std::string href, out;
    bool ok = true;
  } cases[] = {
      {"work/", "https://dav.example/cal/home/work/"},
      {"/principals/ann/", "https://dav.example/principals/ann/"},
      {"https://other.example/x/", "https://other.example/x/"},
      {"../up.ics", "https://dav.example/cal/up.ics"},
      {"a%2Fb.ics", "https://dav.example/cal/home/a%2Fb.ics"},
      {"https://eve:pw@other.example/x/", "https://other.example/x/"},
      {"https://Other.EXAMPLE/Work/", "https://other.example/Work/"},
      {"https://dav.example/cal/home life/", "https://dav.example/cal/home%20life/"},
      {"home life/", "https://dav.example/cal/home/home%20life/"},
      {"file:///etc/passwd",
       "CalDAV href file:///etc/passwd: only http and https addresses are used", false},
  };
  for (const auto& c : cases) {
    auto got = join(base, c.href);
    ASSERT_EQ(got.has_value(), c.ok) << c.href;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.out) << c.href;
  }
  auto bad = join(base, "http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("CalDAV href http://[::1: ")) << bad.error().text();
}

// A refusal reads as a sentence; the server's words go inside it as plain text, one line and
// cut short, and a page of markup is left out.
TEST(CalDavText, ARefusalSaysWhatFailedWithTheServersOwnWords) {
  const std::string long_words(300, 'x');
  struct Case {
    std::string body;
    std::string said;
  } cases[] = {
      {"", ""},
      {"  Internal error  \r\nat line 3\n", " (Internal error)"},
      {"<html><body>Oops</body></html>", ""},
      {"<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"/>", ""},
      {long_words, " (" + long_words.substr(0, 200) + "…)"},
      {std::string(199, 'x') + "é", " (" + std::string(199, 'x') + "…)"},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.status = 500;
    reply.text = c.body;
    EXPECT_EQ(server_refused("sync the calendar at https://dav.example.org/cal/", reply).text(),
              "Couldn't sync the calendar at https://dav.example.org/cal/: the server answered "
              "500" +
                  c.said + ".")
        << c.body;
  }
}

TEST(CalDavText, NoServerNamesTheDomainAsWritten) {
  EXPECT_EQ(no_server("Ann@Example.COM").text(),
            "No CalDAV server answered for Example.COM. Enter its CalDAV address under Advanced.");
  EXPECT_EQ(no_server("a@b@c.example").text(),
            "No CalDAV server answered for c.example. Enter its CalDAV address under Advanced.");
}

TEST_F(CalDavRequests, PasswordWaitsForTheServerToAsk) {
  ScriptedHttpServer server(caldav_with_password([](const SeenRequest&, int) {
    return ScriptedReply::answer("200 OK", "x", "ETag: \"1\"\r\n");
  }));
  const CalDav dav = source(server.url("/dav/"));
  auto reply = on_virtual_time(dav.exchange("GET", server.url("/dav/a.ics"), {}, ""));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("Authorization"));
  EXPECT_EQ(seen[1].header("Authorization"), "Basic YW5uOnB3");

  // The same source's next request carries it at once; a new source waits to be asked again.
  ASSERT_TRUE(on_virtual_time(dav.exchange("GET", server.url("/dav/b.ics"), {}, "")));
  ASSERT_TRUE(on_virtual_time(
      source(server.url("/dav/")).exchange("GET", server.url("/dav/c.ics"), {}, "")));
  const auto later = server.seen();
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[2].header("Authorization"), "Basic YW5uOnB3");
  EXPECT_FALSE(later[3].has("Authorization"));
  EXPECT_EQ(later[4].header("Authorization"), "Basic YW5uOnB3");
}

// A server address typed in capitals still trusts its own server's redirect, which names the
// host in small letters.
TEST_F(CalDavRequests, ACapitalisedAddressFollowsItsOwnRedirectWithThePassword) {
  std::string home;
  ScriptedHttpServer server(caldav_with_password([&](const SeenRequest& r, int) {
    if (r.target == "/dav/") return caldav_redirect(home + "real/", 301);
    return ScriptedReply::answer("207 Multi-Status", "<d:multistatus xmlns:d=\"DAV:\"/>");
  }));
  home = "http://localhost:" + server.url("/").substr(server.url("/").rfind(':') + 1);
  const std::string typed = "http://LOCALHOST:" + home.substr(home.rfind(':') + 1);
  const CalDav dav = source(typed + "dav/");
  EXPECT_EQ(dav.servers(), std::vector<std::string>{home + "dav/"});
  auto reply = on_virtual_time(dav.send("PROPFIND", typed + "dav/", "0", "<x/>"));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status, 207);
  EXPECT_EQ(reply->url, home + "real/");
}

TEST_F(CalDavRequests, RefusedPasswordsBecomeSignInErrors) {
  ScriptedHttpServer refusing(
      [](const SeenRequest&, int) { return ScriptedReply::answer("401 Unauthorized"); });
  ScriptedHttpServer other(
      [](const SeenRequest&, int) { return ScriptedReply::answer("401 Unauthorized"); },
      "127.0.0.2");
  ScriptedHttpServer moved(
      [&](const SeenRequest&, int) { return caldav_redirect(other.url("/x/")); });
  struct Case {
    std::string typed, url;
    std::string imap_host, text;
    std::size_t at_home;
  } cases[] = {
      {refusing.url("/"), refusing.url("/dav/"), "imap.example.com",
       "127.0.0.1 refused the account's password for calendars.", 2},
      {refusing.url("/"), refusing.url("/dav/"), "imap.fastmail.com",
       "Fastmail refused the password for calendars. An app password made for mail only "
       "doesn't cover them; make one that includes CalDAV.",
       2},
      {moved.url("/"), moved.url("/dav/"), "imap.fastmail.com",
       "127.0.0.2 asked for a password Vorel only sends to the account's own server. Enter its "
       "CalDAV address under Advanced.",
       1},
  };
  for (const auto& c : cases) {
    const std::size_t before = refusing.seen().size() + moved.seen().size();
    const CalDav dav = source(c.typed, caldav_account("ann@example.com", c.imap_host));
    auto reply = on_virtual_time(dav.send("PROPFIND", c.url, "0", "<x/>"));
    ASSERT_FALSE(reply.has_value()) << c.text;
    EXPECT_EQ(reply.error().kind(), Error::Kind::SignInFailed);
    EXPECT_EQ(reply.error().text(), "sign-in failed: " + c.text);
    EXPECT_EQ(refusing.seen().size() + moved.seen().size() - before, c.at_home) << c.text;
  }
  for (const SeenRequest& r : other.seen()) EXPECT_FALSE(r.has("Authorization"));
  EXPECT_EQ(other.seen().size(), 1u);
}

TEST_F(CalDavRequests, RedirectsRepeatTheSameRequestWithinTenRequests) {
  // Every redirect code repeats the write as it was, never as a GET.
  for (int status : {301, 302, 303, 307, 308}) {
    ScriptedHttpServer server([&](const SeenRequest& r, int) {
      if (r.target == "/old.ics") return caldav_redirect("/new.ics", status);
      return ScriptedReply::answer("204 No Content");
    });
    const CalDav dav = source(server.url("/"));
    auto reply = on_virtual_time(dav.exchange(
        "PUT", server.url("/old.ics"),
        {{"Content-Type", "text/calendar; charset=utf-8"}, {"If-Match", "\"7\""}}, "BEGIN:X"));
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->url, server.url("/new.ics"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "PUT") << status;
    EXPECT_EQ(seen[1].body, "BEGIN:X") << status;
    EXPECT_EQ(seen[1].header("If-Match"), "\"7\"") << status;
  }
  for (int hops : {9, 10}) {
    ScriptedHttpServer server([&](const SeenRequest&, int index) {
      if (index < hops) return caldav_redirect("/hop" + std::to_string(index + 1), 307);
      return ScriptedReply::answer("304 Not Modified");
    });
    const CalDav dav = source(server.url("/"));
    auto reply = on_virtual_time(dav.exchange("GET", server.url("/"), {}, ""));
    if (hops == 9) {
      ASSERT_TRUE(reply.has_value()) << reply.error().text();
      EXPECT_EQ(reply->status, 304);  // an answer, not a redirect
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), "CalDAV " + server.url("/hop10") + ": too many redirects");
  }
  // An empty Location names the same address again, until the budget runs out.
  ScriptedHttpServer looping([](const SeenRequest&, int) { return caldav_redirect(""); });
  const CalDav dav = source(looping.url("/"));
  auto reply = on_virtual_time(dav.exchange("GET", looping.url("/cal/x.ics"), {}, ""));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text(), "CalDAV " + looping.url("/cal/x.ics") + ": too many redirects");
  EXPECT_EQ(looping.seen().size(), 10u);
  for (const SeenRequest& r : looping.seen()) EXPECT_EQ(r.target, "/cal/x.ics");
}

TEST_F(CalDavRequests, RateLimitsWaitOnTheClock) {
  struct Case {
    std::string retry_after;
    std::vector<std::chrono::seconds> waits;
    uint16_t final;
  } cases[] = {
      {"Retry-After: 120\r\n", {30s}, 207},
      {"Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", {4s, 8s, 16s}, 503},
  };
  for (const auto& c : cases) {
    waits_.clear();
    ScriptedHttpServer server([&](const SeenRequest&, int index) {
      if (c.final == 207 && index > 0) return ScriptedReply::answer("207 Multi-Status", "<x/>");
      return ScriptedReply::answer("503 Busy", "later", c.retry_after);
    });
    const CalDav dav = source(server.url("/"));
    auto reply = on_virtual_time(dav.send("REPORT", server.url("/cal/"), "1", "<r/>"));
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->status, c.final);
    EXPECT_EQ(waits_, c.waits) << c.retry_after;
  }
}

TEST_F(CalDavRequests, RepliesCarryTheTagAndDecodedText) {
  struct Case {
    std::string headers, body;
    std::optional<std::string> etag;
    std::string text;
  } cases[] = {
      {"ETag: W/\"a b\"\r\nContent-Type: text/calendar\r\n", "caf\xc3\xa9", "W/\"a b\"",
       "caf\xc3\xa9"},
      {"ETag: \r\nContent-Type: text/plain; charset=\"ISO-8859-1\"\r\n", "caf\xe9", "",
       "caf\xc3\xa9"},
      {"ETag: \"\xc3\xa9\"\r\n", "bad \xff", std::nullopt, "bad \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int) {
      return ScriptedReply::answer("200 OK", c.body, c.headers);
    });
    const CalDav dav = source(server.url("/"));
    auto reply = on_virtual_time(dav.exchange("GET", server.url("/a.ics"), {}, ""));
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->etag, c.etag) << c.headers;
    EXPECT_EQ(reply->text, c.text) << c.headers;
  }
}

TEST_F(CalDavRequests, PropfindSendsItsHeadersAndReadsOnly207) {
  const std::string ok =
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/p/</d:href><d:propstat><d:prop>"
      "<d:displayname>P</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
      "</d:propstat></d:response></d:multistatus>";
  ScriptedHttpServer server([&](const SeenRequest& r, int) {
    if (r.target == "/moved/") return caldav_redirect("/p/", 301);
    if (r.target == "/p/") return ScriptedReply::answer("207 Multi-Status", ok);
    if (r.target == "/junk/") return ScriptedReply::answer("207 Multi-Status", "<html>");
    return ScriptedReply::answer("404 Not Found");
  });
  const CalDav dav = source(server.url("/"));
  auto got = on_virtual_time(dav.propfind(server.url("/moved/"), "1", "<d:propfind/>"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->first, server.url("/p/"));
  ASSERT_EQ(got->second.responses.size(), 1u);
  EXPECT_EQ(got->second.responses[0].prop_text(dav::kDav, "displayname"), "P");
  const SeenRequest last = server.seen().back();
  EXPECT_EQ(last.method, "PROPFIND");
  EXPECT_EQ(last.body, "<d:propfind/>");
  ASSERT_GE(last.headers.size(), 2u);
  std::vector<std::string> mine;
  for (const auto& [name, value] : last.headers)
    if (name == "Depth" || name == "Content-Type") mine.push_back(name + ": " + value);
  EXPECT_EQ(mine,
            (std::vector<std::string>{"Depth: 1", "Content-Type: application/xml; charset=utf-8"}));

  auto missing = on_virtual_time(dav.propfind(server.url("/gone/?token=abc"), "0", "<x/>"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "Couldn't read " + server.url("/gone/") + "?…: the server answered 404.");
  auto junk = on_virtual_time(dav.propfind(server.url("/junk/"), "0", "<x/>"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().text().starts_with("WebDAV reply: ")) << junk.error().text();
}

TEST_F(CalDavRequests, VersionedReadsByStatus) {
  struct Case {
    std::string answer;
    std::string outcome;  // "gone", the body, or the error text
  } cases[] = {
      {"404 Not Found", "gone"},
      {"410 Gone", "gone"},
      {"200 OK\r\nETag: \"v1\"", "BEGIN:VCALENDAR|\"v1\""},
      {"200 OK",
       "Your calendar server gives this meeting no version tag (ETag), so Vorel can't tell "
       "whether it changed and leaves it alone. Remove it in another calendar app."},
      {"203 Non-Authoritative", "CalDAV GET {asked}: 203"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest& r, int) {
      if (r.target == "/cal/a.ics") return caldav_redirect("/cal/b.ics", 307);
      return ScriptedReply{"HTTP/1.1 " + c.answer +
                           "\r\nContent-Length: 15\r\nConnection: close\r\n\r\nBEGIN:VCALENDAR"};
    });
    const CalDav dav = source(server.url("/"));
    auto got = on_virtual_time(dav.versioned(server.url("/cal/a.ics"), "Remove it"));
    std::string outcome;
    if (!got)
      outcome = got.error().text();
    else if (!*got)
      outcome = "gone";
    else
      outcome = (*got)->first + "|" + (*got)->second;
    std::string want = c.outcome;
    if (auto at = want.find("{asked}"); at != std::string::npos)
      want.replace(at, 7, server.url("/cal/a.ics"));
    EXPECT_EQ(outcome, want) << c.answer;
  }
}

TEST_F(CalDavRequests, DeleteObjectReadsByStatus) {
  struct Case {
    std::string status;
    std::string outcome;
  } cases[] = {
      {"204 No Content", "removed"},          {"200 OK", "removed"},
      {"404 Not Found", "removed"},           {"410 Gone", "removed"},
      {"412 Precondition Failed", "changed"}, {"500 Oops", "CalDAV DELETE {asked}: 500 it broke"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int) {
      return ScriptedReply::answer(c.status, " \n it broke\t\n");
    });
    const CalDav dav = source(server.url("/"));
    auto got = on_virtual_time(dav.delete_object(server.url("/cal/a.ics"), "W/\"v 1\""));
    std::string outcome;
    if (!got)
      outcome = got.error().text();
    else if (std::holds_alternative<Removed>(*got))
      outcome = "removed";
    else if (std::get<Gone>(*got).kind == Gone::Kind::Changed)
      outcome = "changed";
    std::string want = c.outcome;
    if (auto at = want.find("{asked}"); at != std::string::npos)
      want.replace(at, 7, server.url("/cal/a.ics"));
    EXPECT_EQ(outcome, want) << c.status;
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].header("If-Match"), "W/\"v 1\"");
  }
}

TEST_F(CalDavRequests, ImpoliteServersFailClearlyAndBounded) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string error_part;
  } cases[] = {
      {"stalled",
       {"HTTP/1.1 207 Multi-Status\r\nContent-Length: 10\r\n\r\n<d:", true},
       "calendar request failed: "},
      {"flood",
       {"HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n\r\n", false, 64 << 20},
       "the answer is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int) { return c.reply; });
    CalDav dav = source(server.url("/"));
    dav.client().timeout_seconds = 2;
    dav.client().max_body = 1 << 20;
    auto got = on_virtual_time(dav.propfind(server.url("/"), "0", "<x/>"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace vorel::calendar::sources::caldav
