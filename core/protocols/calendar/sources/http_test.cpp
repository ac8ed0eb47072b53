#include "core/protocols/calendar/sources/http.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/peers/scripted_http.h"
#include "tests/support/run.h"

namespace vorel::calendar::sources {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

TEST(CalendarHttpText, EncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},        {"a b/c", "a%20b%2Fc"}, {"A~z.-_9", "A~z.-_9"},
      {"é", "%C3%A9"}, {"\n", "%0A"},          {"x+y=z@w", "x%2By%3Dz%40w"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST(CalendarHttpText, ProviderUrlKeepsTheTokenOnItsHost) {
  const std::string host = "www.googleapis.com";
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://www.googleapis.com/calendar/v3/x", true},
      {"https://www.googleapis.com:443/calendar/v3/x", true},
      {"https://WWW.googleapis.com/x", true},
      {"http://www.googleapis.com/x", false},
      {"https://www.googleapis.com:8443/x", false},
      {"https://evil.example/x", false},
      {"https://www.googleapis.com.evil.example/x", false},
  };
  for (const auto& c : cases) {
    auto got = provider_url(c.url, host);
    EXPECT_EQ(got.has_value(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(got->find(":443"), std::string::npos) << *got;
      continue;
    }
    EXPECT_EQ(got.error().text(), "Vorel sends this account's sign-in only to https://" + host +
                                      ", not to " + c.url + ".");
  }
  EXPECT_FALSE(provider_url("not a url", host).has_value());
}

TEST(CalendarHttpText, WithJoinLinkPutsTheLinkFirstOnce) {
  auto event = [](std::string description, bool html, std::optional<std::string> link) {
    model::EventData e;
    e.description = std::move(description);
    e.description_html = html;
    if (link) e.meeting = model::Meeting{.join_url = *link};
    return e;
  };
  const std::string link = "https://meet.example/j?a=1&b=\"2\"<3>";
  struct Case {
    model::EventData event;
    std::string out;
  } cases[] = {
      {event("Agenda", false, std::nullopt), "Agenda"},
      {event("see " + link + " there", false, link), "see " + link + " there"},
      {event(" \n\t", true, link), link},
      {event("Agenda", false, link), link + "\n\nAgenda"},
      {event("<p>Agenda</p>", true, link),
       "<p><a href=\"https://meet.example/j?a=1&amp;b=&quot;2&quot;&lt;3>\">"
       "https://meet.example/j?a=1&amp;b=&quot;2&quot;&lt;3></a></p><p>Agenda</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_join_link(c.event), c.out) << c.event.description;
}

TEST(CalendarHttpText, RedactHidesCredentialsAndQueries) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://alice:secret@cal.example/feed.ics", "https://cal.example/feed.ics"},
      {"https://cal.example/feed.ics?token=abc#x", "https://cal.example/feed.ics?…"},
      {"http://127.0.0.1:8080/a/b", "http://127.0.0.1:8080/a/b"},
      {"::not an address", "(an unreadable address)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(CalendarHttpText, PasswordsGoOnlyOverHttpsOrToLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://dav.example/", true},   {"http://dav.example/", false},
      {"http://127.0.0.1:5232/", true}, {"http://localhost/", true},
      {"http://[::1]:80/", true},       {"http://127.evil.example/", false},
      {"http://127.0.0.2/", true},      {"ftp://dav.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secure_for_password(c.url), c.ok) << c.url;
  EXPECT_TRUE(same_origin("https://a.example/x", "https://A.example:443/y"));
  EXPECT_FALSE(same_origin("https://a.example/x", "https://a.example:8443/x"));
  EXPECT_FALSE(same_origin("https://a.example/x", "http://a.example/x"));
}

TEST(CalendarHttpText, RetryWaitReadsWholeSecondsOnly) {
  struct Case {
    std::optional<std::string> header;
    int retry;
    std::chrono::seconds cap, wait;
  } cases[] = {
      {"120", 1, 30s, 30s},
      {"+7", 1, 30s, 7s},
      {"0", 2, 30s, 0s},
      {std::nullopt, 1, 30s, 4s},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 2, 30s, 8s},
      {"1.5", 3, 30s, 16s},
      {"-3", 1, 30s, 4s},
      {"99999999999999999999999", 1, 30s, 4s},
      {"120", 0, 60s, 60s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_wait(c.header, c.retry, c.cap), c.wait) << c.header.value_or("(none)");
}

class CalendarHttpPeer : public ::testing::Test {
 protected:
  HttpClient client(bool follow) {
    auto made = http_client(follow, pool_);
    EXPECT_TRUE(made.has_value());
    made->timeout_seconds = 20;
    return *made;
  }

  // Runs a task on its own thread; every wait it starts on the clock is noted and passed at once.
  template <class T>
  T on_virtual_time(asio::awaitable<T> task) {
    asio::io_context io;
    std::future<T> done = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&] { io.run(); });
    while (done.wait_for(0s) != std::future_status::ready) {
      if (auto due = clock_.next_due()) {
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(*due));
        clock_.advance(*due);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    runner.join();
    return done.get();
  }

  ExchangeRules rules_for(const ScriptedHttpServer& home) {
    ExchangeRules rules;
    rules.credentials = Credentials{"alice", "s3cret"};
    const std::string origin = home.url("");
    rules.trusted = [origin](std::string_view url) { return url.starts_with(origin); };
    return rules;
  }

  asio::thread_pool pool_{2};
  runtime::VirtualClock clock_;
  std::vector<std::chrono::seconds> waits_;
};

ScriptedReply redirect_to(const std::string& location, int status = 302) {
  return ScriptedReply::answer(std::to_string(status) + " Moved", "",
                               "Location: " + location + "\r\n");
}

TEST_F(CalendarHttpPeer, FollowedRedirectsKeepTheMethodAndBody) {
  for (int status : {301, 302, 303, 307, 308}) {
    ScriptedHttpServer server([&](const SeenRequest& r, int) {
      if (r.target == "/old") return redirect_to("/new", status);
      return ScriptedReply::answer("201 Created", "done");
    });
    HttpRequest put{"PUT", server.url("/old"), {{"Content-Type", "text/calendar"}}, "BEGIN:X"};
    auto answer = testing::run_sync(client(true).send(put));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->url, server.url("/new"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u) << status;
    EXPECT_EQ(seen[1].method, "PUT") << status;
    EXPECT_EQ(seen[1].body, "BEGIN:X") << status;
    EXPECT_EQ(seen[1].header("Content-Type"), "text/calendar") << status;
    EXPECT_EQ(seen[1].header("User-Agent"), "Vorel/0.1.0");
  }
}

TEST_F(CalendarHttpPeer, AuthorizationStaysOnItsOrigin) {
  ScriptedHttpServer other([](const SeenRequest&, int) { return ScriptedReply::answer("200 OK"); },
                           "127.0.0.2");
  ScriptedHttpServer home([&](const SeenRequest& r, int) {
    if (r.target == "/a") return redirect_to("/b");
    return redirect_to(other.url("/c"), 307);
  });
  HttpRequest get{"GET", home.url("/a"), {{"Authorization", "Bearer t0ken"}}, ""};
  auto answer = testing::run_sync(client(true).send(get));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->url, other.url("/c"));
  const auto at_home = home.seen();
  ASSERT_EQ(at_home.size(), 2u);
  EXPECT_EQ(at_home[1].header("Authorization"), "Bearer t0ken");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("Authorization"));
}

TEST_F(CalendarHttpPeer, AddressCredentialsWaitForTheServerToAsk) {
  ScriptedHttpServer feed([](const SeenRequest& r, int) {
    if (r.header("Authorization") != "Basic Ym9iOnAlc3c=") return ScriptedReply::answer("401 No");
    return ScriptedReply::answer("200 OK", "BEGIN:VCALENDAR");
  });
  const std::string bare = feed.url("/cal.ics");
  const std::string with_user = "http://bob:p%25sw@" + bare.substr(std::string("http://").size());
  auto answer = testing::run_sync(client(true).send({"GET", with_user, {}, ""}));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->url, bare);
  const auto seen = feed.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("Authorization"));

  // Another host behind a redirect never sees them, asked or not.
  ScriptedHttpServer other([](const SeenRequest&, int) { return ScriptedReply::answer("401 No"); },
                           "127.0.0.2");
  ScriptedHttpServer moved([&](const SeenRequest&, int) { return redirect_to(other.url("/x")); });
  const std::string moved_user =
      "http://bob:pw@" + moved.url("/cal.ics").substr(std::string("http://").size());
  auto refused = testing::run_sync(client(true).send({"GET", moved_user, {}, ""}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("Authorization"));
  EXPECT_FALSE(moved.seen()[0].has("Authorization"));
}

TEST_F(CalendarHttpPeer, RedirectBudgets) {
  // The client follows eight redirects; an exchange may send ten requests in all.
  struct Case {
    bool exchange;
    int redirects;
    bool ok;
  } cases[] = {{false, 8, true}, {false, 9, false}, {true, 9, true}, {true, 10, false}};
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int index) {
      if (index < c.redirects) return redirect_to("/hop" + std::to_string(index + 1));
      return ScriptedReply::answer("200 OK", "end");
    });
    Result<HttpResponse> answer = std::unexpected(Error::other(""));
    if (c.exchange)
      answer = on_virtual_time(exchange(client(false), {"PROPFIND", server.url("/"), {}, "<x/>"},
                                        rules_for(server), clock_));
    else
      answer = testing::run_sync(client(true).send({"GET", server.url("/"), {}, ""}));
    EXPECT_EQ(answer.has_value(), c.ok) << c.redirects;
    if (c.ok) continue;
    EXPECT_EQ(answer.error().text(),
              c.exchange ? "CalDAV " + server.url("/hop10") + ": too many redirects"
                         : std::string("calendar request failed: too many redirects"));
  }
}

TEST_F(CalendarHttpPeer, ClientWithoutRedirectsHandsTheRedirectBack) {
  ScriptedHttpServer server([](const SeenRequest&, int) { return redirect_to("/elsewhere"); });
  auto answer = testing::run_sync(client(false).send({"GET", server.url("/"), {}, ""}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(CalendarHttpPeer, PasswordGoesOnlyWhereAskedAndTrusted) {
  // The first request carries no password; a 401 from the home server earns one repeat with it.
  ScriptedHttpServer home([](const SeenRequest& r, int) {
    if (r.header("Authorization") == "Basic YWxpY2U6czNjcmV0")
      return ScriptedReply::answer("207 Multi-Status", "<ok/>");
    return ScriptedReply::answer("401 Unauthorized", "",
                                 "WWW-Authenticate: Basic realm=\"cal\"\r\n");
  });
  auto answer = on_virtual_time(exchange(client(false),
                                         {"PROPFIND", home.url("/dav/"), {{"Depth", "0"}}, "<x/>"},
                                         rules_for(home), clock_));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 207);
  auto seen = home.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("Authorization"));
  EXPECT_EQ(seen[1].header("Depth"), "0");

  // A wrong password is refused once, not tried again.
  auto wrong = rules_for(home);
  wrong.credentials->password = "nope";
  auto refused = on_virtual_time(
      exchange(client(false), {"PROPFIND", home.url("/dav/"), {}, "<x/>"}, wrong, clock_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::SignInFailed);
  EXPECT_EQ(refused.error().text(), "sign-in failed: 127.0.0.1 refused the account's password.");
  EXPECT_EQ(home.seen().size(), 4u);
}

TEST_F(CalendarHttpPeer, RedirectElsewhereNeverGetsThePassword) {
  ScriptedHttpServer other(
      [](const SeenRequest&, int) { return ScriptedReply::answer("401 Unauthorized"); },
      "127.0.0.2");
  ScriptedHttpServer home([&](const SeenRequest& r, int) {
    if (!r.has("Authorization")) return ScriptedReply::answer("401 Unauthorized");
    return redirect_to(other.url("/dav/"), 301);
  });
  auto rules = rules_for(home);
  rules.refused = [](std::string_view url) { return "refused at " + redact(url); };
  auto answer = on_virtual_time(
      exchange(client(false), {"REPORT", home.url("/dav/"), {}, "<r/>"}, rules, clock_));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "sign-in failed: refused at " + other.url("/dav/"));
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("Authorization"));
  EXPECT_EQ(other.seen()[0].method, "REPORT");
  EXPECT_EQ(other.seen()[0].body, "<r/>");
}

TEST_F(CalendarHttpPeer, RateLimitedAnswersWaitOnTheClock) {
  struct Case {
    std::string retry_after;
    std::vector<std::chrono::seconds> waits;
    uint16_t final;
  } cases[] = {
      {"Retry-After: 120\r\n", {30s}, 200},
      {"Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", {4s, 8s, 16s}, 503},
      {"", {4s, 8s, 16s}, 503},
  };
  for (const auto& c : cases) {
    waits_.clear();
    ScriptedHttpServer server([&](const SeenRequest&, int index) {
      if (c.final == 200 && index > 0) return ScriptedReply::answer("200 OK", "fine");
      return ScriptedReply::answer("503 Busy", "later", c.retry_after);
    });
    auto answer = on_virtual_time(
        exchange(client(false), {"GET", server.url("/"), {}, ""}, rules_for(server), clock_));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, c.final) << c.retry_after;
    EXPECT_EQ(waits_, c.waits) << c.retry_after;
    EXPECT_EQ(server.seen().size(), c.waits.size() + 1);
  }
}

TEST_F(CalendarHttpPeer, ImpoliteServersFailClearlyAndBounded) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string error_part;
  } cases[] = {
      {"stalled", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true}, "timed out"},
      {"silent", {"", true}, "timed out"},
      {"short and closed", ScriptedReply::answer("200 OK", "abc", "", 1000), "997 bytes remaining"},
      {"flood without length",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false, 256 << 20},
       "the answer is larger than 1048576 bytes"},
      {"flood with length", ScriptedReply::answer("200 OK", "", "", 1L << 40),
       "the answer is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int) { return c.reply; });
    HttpClient bounded = client(true);
    bounded.timeout_seconds = 2;
    bounded.max_body = 1 << 20;
    auto answer = testing::run_sync(bounded.send({"GET", server.url("/"), {}, ""}));
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_TRUE(answer.error().text().starts_with("calendar request failed: ")) << c.name;
    EXPECT_NE(answer.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << answer.error().text();
  }
}

}  // namespace
}  // namespace vorel::calendar::sources
