// The update check against a loopback HTTP server that serves a feed, or misbehaves: it tells of
// a newer version once, says nothing of the same or an older one, turns every bad answer into a
// clear line within its bound, and never asks the server for anything but the feed.
#include "app/views/desktop/update_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/executor/virtual_time.h"
#include "tests/support/peers/canned_http.h"

namespace vorel::views {
namespace {

using HttpServer = vorel::testing::CannedHttpServer;

std::string answer(const std::string& status, const std::string& body,
                   const std::string& extra = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/rss+xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// An appcast with one item per version; the enclosures point at downloads on the same server,
// which the check must never ask for.
std::string appcast(const std::vector<std::string>& versions) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
      "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
      "<title>Vorel</title>";
  for (const auto& version : versions) {
    xml += "<item><title>Vorel " + version + "</title><link>https://vorel.app/releases/" + version +
           "</link><sparkle:shortVersionString>" + version +
           "</sparkle:shortVersionString><enclosure url=\"/download/Vorel-" + version +
           ".tar.gz\" sparkle:version=\"" + version +
           "\" length=\"1\" type=\"application/gzip\"/>"
           "</item>";
  }
  return xml + "</channel></rss>";
}

class UpdateCheck : public ::testing::Test {
 protected:
  std::unique_ptr<UpdateChecker> checker(
      const std::string& version, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    UpdateChecker::Options options;
    options.version = version;
    options.timeout = timeout;
    return std::make_unique<UpdateChecker>(
        time, defaults, [this](const UpdateNotice& notice) { told.push_back(notice); },
        [this](const std::string& line) { logged.push_back(line); }, options);
  }
  void serve(const HttpServer& server) {
    defaults.set(UpdateChecker::kTestFeedKey, server.url("/feed.xml"));
  }

  platform::VirtualTime time;
  platform::MemoryDefaults defaults;
  std::vector<UpdateNotice> told;
  std::vector<std::string> logged;
};

TEST_F(UpdateCheck, TestModeAsksTheNetworkNothingUnlessGivenATestFeed) {
  int fetched = 0;
  UpdateChecker::Options options;
  options.fetch = [&fetched](const platform::HttpRequest&) {
    ++fetched;
    return platform::HttpResponse{};
  };
  defaults.set("VorelTestData", "Sample");
  UpdateChecker quiet(
      time, defaults, [this](const UpdateNotice& notice) { told.push_back(notice); },
      [this](const std::string& line) { logged.push_back(line); }, options);
  quiet.schedule(std::chrono::seconds(10));
  time.advance(std::chrono::hours(49));
  quiet.check(true);
  time.runUntilIdle();
  EXPECT_EQ(fetched, 0);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "Vorel doesn't check for updates in test mode.");
  EXPECT_TRUE(logged.empty());

  // A test feed is read, in test mode too.
  HttpServer server(answer("200 OK", appcast({"9.0"})));
  serve(server);
  auto reader = checker("0.1.0");
  reader->check(true);
  time.runUntilIdle();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told.back().text, "Vorel 9.0 is available; you have 0.1.0.");
}

TEST_F(UpdateCheck, ANewerVersionIsToldOnceAndTheSameOrOlderNever) {
  struct Case {
    const char* mine;
    std::vector<std::string> feed;
    bool newer;
  } cases[] = {
      {"0.1.0", {"0.1.0", "0.2.0"}, true},
      {"0.1.0", {"0.1.0"}, false},
      {"0.1.0", {"0.0.9", "0.1"}, false},
      {"0.9.0", {"0.10.0"}, true},  // numbers, not letters
      {"1.2", {"1.2.0.1"}, true},
      {"1.2.0", {"1.3-beta", "1.2"}, false},  // a pre-release is not offered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mine);
    told.clear();
    defaults.remove(UpdateChecker::kToldKey);
    HttpServer server(answer("200 OK", appcast(c.feed)));
    serve(server);
    auto check = checker(c.mine);
    for (int round = 0; round < 2; ++round) {
      check->check(false);
      EXPECT_FALSE(check->canCheck.get());
      time.runUntilIdle();
      EXPECT_TRUE(check->canCheck.get());
    }
    ASSERT_EQ(told.size(), c.newer ? 1u : 0u);
    if (c.newer) {
      EXPECT_EQ(told[0].text,
                "Vorel " + c.feed.back() + " is available; you have " + std::string(c.mine) + ".");
      EXPECT_EQ(told[0].link, "https://vorel.app/releases/" + c.feed.back());
    }
    // Two checks, the feed's address each time, and never a download it names.
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/feed.xml", "/feed.xml"}));
  }
}

TEST_F(UpdateCheck, TheUserAskingAlwaysGetsAnAnswer) {
  HttpServer server(answer("200 OK", appcast({"0.1.0"})));
  serve(server);
  auto check = checker("0.1.0");
  check->check(true);
  time.runUntilIdle();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "Vorel 0.1.0 is the newest version.");
}

TEST_F(UpdateCheck, BadFeedsEndInAClearLineWithinTheBound) {
  struct Case {
    const char* what;
    std::string reply;
    bool stall;
    std::string says;
  } cases[] = {
      {"garbage", answer("200 OK", "<<<not a feed>>> \x01\x02"), false,
       "the update feed is not readable XML"},
      {"no versions", answer("200 OK", appcast({})), false, "the update feed names no version."},
      {"huge", answer("200 OK", std::string(2 * 1024 * 1024, 'x')), false,
       "the update feed is larger than 256 KB"},
      {"server error", answer("500 Internal Server Error", "oops"), false,
       "the update feed answered with status 500."},
      {"redirect", answer("302 Found", "", "Location: /elsewhere.xml\r\n"), false,
       "the update feed sent the check elsewhere (status 302)"},
      {"stall", "", true, "imed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool byUser : {false, true}) {
      told.clear();
      logged.clear();
      HttpServer server(c.reply, c.stall);
      serve(server);
      auto check = checker("0.1.0", std::chrono::milliseconds(1500));
      check->check(byUser);
      time.runUntilIdle();
      EXPECT_TRUE(check->canCheck.get());
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].rfind("Update check failed: ", 0), 0u) << logged[0];
      EXPECT_NE(logged[0].find(c.says), std::string::npos) << logged[0];
      // Only the user's own check shows the failure; a scheduled one keeps to the log.
      ASSERT_EQ(told.size(), byUser ? 1u : 0u);
      if (byUser) {
        EXPECT_EQ(told[0].text.rfind("Couldn't check for updates: ", 0), 0u);
      }
      EXPECT_EQ(server.paths(), std::vector<std::string>{"/feed.xml"});
    }
  }
}

TEST_F(UpdateCheck, TheFeedIsTheTestFeedElseTheSettingElseOurOwn) {
  auto check = checker("0.1.0");
  EXPECT_EQ(check->feedURL(), kFeedURL);
  defaults.set(UpdateChecker::kFeedKey, "https://mirror.example/appcast.xml");
  EXPECT_EQ(check->feedURL(), "https://mirror.example/appcast.xml");
  // A release build writes no test feed; a test build keeps its own, which then wins.
  UpdateChecker::remember(defaults, "");
  EXPECT_FALSE(defaults.text(UpdateChecker::kTestFeedKey));
  UpdateChecker::remember(defaults, "http://127.0.0.1:9/test.xml");
  EXPECT_EQ(check->feedURL(), "http://127.0.0.1:9/test.xml");
}

TEST_F(UpdateCheck, ScheduledChecksRunAtLaunchAndHourly) {
  HttpServer server(answer("200 OK", appcast({"0.2.0"})));
  serve(server);
  auto check = checker("0.1.0");
  check->schedule(std::chrono::seconds(5));
  time.runUntilIdle();
  EXPECT_TRUE(server.paths().empty());
  time.advance(std::chrono::seconds(5));
  EXPECT_EQ(server.paths().size(), 1u);
  time.advance(std::chrono::minutes(59));
  EXPECT_EQ(server.paths().size(), 1u);
  time.advance(std::chrono::minutes(1));
  EXPECT_EQ(server.paths().size(), 2u);
  time.advance(std::chrono::hours(22));
  EXPECT_EQ(server.paths().size(), 24u);
  // Each scheduled check finds the same new version: it is told once.
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace vorel::views

namespace vorel::views {
namespace {

TEST_F(UpdateCheck, ACheckerGoneDuringTheFetchIsNotCalledBack) {
  std::unique_ptr<UpdateChecker> check;
  UpdateCheckOptions options;
  options.fetch = [&](const platform::HttpRequest&) {
    // The program quits while the feed is on its way.
    check.reset();
    return platform::HttpResponse{.status = 200, .body = appcast({"9.0"})};
  };
  check = std::make_unique<UpdateChecker>(
      time, defaults, [this](const UpdateNotice& notice) { told.push_back(notice); },
      [this](const std::string& line) { logged.push_back(line); }, options);
  check->check(true);
  EXPECT_EQ(time.runUntilIdle(), 1u);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace vorel::views
