/*
 * Checks CalDAV discovery on two levels. Hand-written multistatus replies go straight into the
 * parsing functions, to pin down which calendars survive, their access, the one shown and the
 * user's own addresses. Scripted local HTTP servers then drive whole CalDav objects through
 * principal, home, inbox and listing, and the requests they record prove the order, depth, bodies
 * and number of round trips. The address cache lives as long as the process, so tests that go
 * through it use server paths of their own.
 */
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <string>
#include <vector>

#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "tests/support/peers/caldav_source.h"
#include "tests/support/peers/closed_port.h"
#include "tests/support/peers/scripted_http.h"

namespace vorel::calendar::sources::caldav {
namespace {

using model::Access;
using store::calendar::RemoteCalendar;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

// Declares all four prefixes, so the fragments passed in can use d:, c:, cs: and a: without
// declarations of their own.
std::string discovery_multistatus(const std::string& responses) {
  return "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:cs=\"http://calendarserver.org/ns/\" xmlns:a=\"http://apple.com/ns/ical/\">" +
         responses + "</d:multistatus>";
}

// Puts the properties in a 200 propstat and gives the response no status of its own. A case that
// needs a response-level status, such as the 507 one, writes its XML by hand.
std::string discovery_response(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// A helper that returns a value cannot use ASSERT, so a parse failure is recorded with EXPECT and
// an empty reply lets the test run on to its own checks.
dav::MultiStatus discovery_read(const std::string& responses) {
  auto read = dav::multistatus(discovery_multistatus(responses));
  EXPECT_TRUE(read.has_value()) << read.error().text();
  return read.value_or(dav::MultiStatus{});
}

ScriptedReply discovery_207(const std::string& responses) {
  return ScriptedReply::answer("207 Multi-Status", discovery_multistatus(responses),
                               "Content-Type: application/xml; charset=utf-8\r\n");
}

// The response always names "/" as its own href, whatever was asked; principal() reads only the
// property and resolves the inner href against the address that answered.
ScriptedReply discovery_principal(const std::string& href) {
  return discovery_207(discovery_response(
      "/", "<d:current-user-principal><d:href>" + href + "</d:href></d:current-user-principal>"));
}

// Targets in the order they were recorded, so comparing the list checks both the sequence and the
// number of requests.
std::vector<std::string> discovery_targets(const ScriptedHttpServer& server) {
  std::vector<std::string> out;
  for (const SeenRequest& r : server.seen()) out.push_back(r.target);
  return out;
}

// Carries both collection and calendar, as real calendars do; calendars() looks for the second.
const std::string kDiscoveryCalendarType =
    "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>";

// Each name becomes an element inside its own privilege, the nesting that access_of unpacks.
std::string discovery_privileges(std::initializer_list<std::string> names) {
  std::string out = "<d:current-user-privilege-set>";
  for (const auto& n : names) out += "<d:privilege><d:" + n + "/></d:privilege>";
  return out + "</d:current-user-privilege-set>";
}

// Each response differs from its neighbours in one respect: type, components, name, colour, owner
// or privileges. The first three must vanish: a plain collection, a task list and a calendar with
// an empty component set. The other eight must come back in reply order.
TEST(CalDavCalendars, OnlyEventCalendarsWithNameColourAndAccess) {
  // Lower case on purpose: component names are matched without regard to case.
  const std::string events =
      "<c:supported-calendar-component-set><c:comp name=\"vevent\"/></c:supported-calendar-"
      "component-set>";
  const dav::MultiStatus reply = discovery_read(
      discovery_response("/cal/ann/", "<d:resourcetype><d:collection/></d:resourcetype>") +
      discovery_response("/cal/ann/tasks/",
                         kDiscoveryCalendarType +
                             "<c:supported-calendar-component-set><c:comp name=\"VTODO\"/>"
                             "</c:supported-calendar-component-set>") +
      discovery_response("/cal/ann/none/",
                         kDiscoveryCalendarType + "<c:supported-calendar-component-set/>") +
      discovery_response("/cal/ann/work/",
                         kDiscoveryCalendarType + events + "<d:displayname> Work </d:displayname>" +
                             "<a:calendar-color>#FF000080</a:calendar-color>" +
                             "<d:owner><d:href>https://dav.example/principals/ann</d:href>"
                             "</d:owner>") +
      discovery_response("/cal/ann/my%20cal/",
                         kDiscoveryCalendarType + "<d:displayname> </d:displayname>" +
                             "<a:calendar-color>#a1b2c3</a:calendar-color>" +
                             discovery_privileges({"read", "write-properties"})) +
      discovery_response("/cal/ann/fb/", kDiscoveryCalendarType +
                                             "<a:calendar-color>red</a:calendar-color>" +
                                             discovery_privileges({"read-free-busy"})) +
      discovery_response("/cal/ann/shared/",
                         kDiscoveryCalendarType + "<a:calendar-color>#abc</a:calendar-color>" +
                             discovery_privileges({"all"}) +
                             "<d:owner><d:href>/principals/bo/</d:href></d:owner>") +
      discovery_response("/", kDiscoveryCalendarType + discovery_privileges({"all"})) +
      discovery_response(
          "/cal/ann/team/",
          "<d:resourcetype><d:collection/><c:calendar/><cs:shared/></d:resourcetype>" +
              discovery_privileges({"all"})) +
      discovery_response("/cal/ann/ro/", kDiscoveryCalendarType) +
      discovery_response("/cal/ann/w/", kDiscoveryCalendarType + discovery_privileges({"bind"})));
  // The principal ends in a slash while the owner of "work" does not, so Owner there depends on
  // stripping slashes before comparing.
  auto got = calendars("https://dav.example/cal/ann/", reply, std::nullopt,
                       "https://dav.example/principals/ann/");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Fills in what the cases share; the two nullopt fields are ones that calendars() leaves unset.
  auto cal = [](std::string id, std::string name, std::optional<std::string> color, Access access,
                bool shown = false) {
    return RemoteCalendar{
        std::nullopt, "https://dav.example" + id, name, color, std::nullopt, shown, access};
  };
  // "work" has no privileges and is owned through its owner href alone. "shared" and "team" both
  // hold "all" but come out as Write, one for its foreign owner, the other for its shared type.
  // "#FF000080" loses its last two digits, while "red" and "#abc" give no colour. The root
  // calendar has no path segment to take a name from, so its name is empty. Only "work", the first
  // owned one, is shown.
  const std::vector<RemoteCalendar> want = {
      cal("/cal/ann/work/", "Work", "#FF0000", Access::Owner, true),
      cal("/cal/ann/my%20cal/", "my%20cal", "#a1b2c3", Access::Read),
      cal("/cal/ann/fb/", "fb", std::nullopt, Access::FreeBusy),
      cal("/cal/ann/shared/", "shared", std::nullopt, Access::Write),
      cal("/", "", std::nullopt, Access::Owner),
      cal("/cal/ann/team/", "team", std::nullopt, Access::Write),
      cal("/cal/ann/ro/", "ro", std::nullopt, Access::Read),
      cal("/cal/ann/w/", "w", std::nullopt, Access::Write),
  };
  EXPECT_EQ(*got, want);

  // An href that cannot be parsed has to fail the whole call, with the href quoted in the message.
  auto bad = calendars("https://dav.example/",
                       discovery_read(discovery_response("http://[::1", kDiscoveryCalendarType)),
                       std::nullopt, "/p/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("CalDAV href http://[::1: ")) << bad.error().text();
}

TEST(CalDavCalendars, OneCalendarIsShownFromTheStart) {
  // Every privilege string makes one calendar, so the index in the list is also the number in its
  // path and the value expected in "shown".
  struct Case {
    std::vector<std::string> privileges;  // one calendar each, /c0/, /c1/, ...
    std::optional<std::string> default_calendar;
    // In the fourth case the default wins although it is read-only and /c0/ is owned. In the fifth
    // the default matches nothing, so the choice falls back to the owned /c1/ over the writable
    // /c0/.
    int shown;  // -1: none
  } cases[] = {
      {{"read", "write", "all"}, std::nullopt, 2},
      {{"read", "write"}, std::nullopt, 1},
      {{"read", "read"}, std::nullopt, -1},
      {{"all", "read"}, "https://dav.example/c1/", 1},
      {{"write", "all"}, "/elsewhere/", 1},
      {{"read", "all"}, "https://dav.example/c0", 1},  // trailing slashes count here
  };
  for (const auto& c : cases) {
    std::string responses;
    for (std::size_t i = 0; i < c.privileges.size(); ++i)
      responses +=
          discovery_response("/c" + std::to_string(i) + "/",
                             kDiscoveryCalendarType + discovery_privileges({c.privileges[i]}));
    auto got = calendars("https://dav.example/", discovery_read(responses), c.default_calendar,
                         "https://dav.example/principals/ann/");
    ASSERT_TRUE(got.has_value());
    // Looks at all calendars, not only the expected one, so a second one marked as shown would
    // fail too.
    for (std::size_t i = 0; i < got->size(); ++i)
      EXPECT_EQ((*got)[i].shown, static_cast<int>(i) == c.shown)
          << c.default_calendar.value_or("-") << " " << i;
  }
}

// Covers a scheme in capitals, blanks around the value, a principal path, and an address without
// "@"; the last two must be dropped.
TEST(CalDavCalendars, OwnAddressesAreMailtoWithAnAt) {
  const dav::MultiStatus reply = discovery_read(discovery_response(
      "/principals/ann/",
      "<c:calendar-user-address-set><d:href>MAILTO:Ann@Example.com</d:href>"
      "<d:href> mailto:ann@example.com </d:href><d:href>/principals/ann/</d:href>"
      "<d:href>mailto:ann</d:href><d:href>mailto:Bo@Example.com</d:href>"
      "<d:href>mailto:bo@example.com</d:href></c:calendar-user-address-set>"));
  // Repeats that differ only in case are still present at this stage; with_aliases is what removes
  // them.
  const auto found = mail_addresses(reply);
  EXPECT_EQ(found, (std::vector<std::string>{"Ann@Example.com", "ann@example.com", "Bo@Example.com",
                                             "bo@example.com"}));
  // Both spellings of ann fold into the account's own address, and Bo keeps the spelling that came
  // first.
  EXPECT_EQ(with_aliases("ann@example.com", found),
            (std::vector<std::string>{"ann@example.com", "Bo@Example.com"}));
  EXPECT_EQ(with_aliases("ann@example.com", {}), (std::vector<std::string>{"ann@example.com"}));
}

// Names the suite and takes its helpers from the shared fixture: on_virtual_time, source and make.
class CalDavDiscovery : public testing::CalDavSource {};

// The well-known address answers without a principal, which must send the search on to the server
// itself rather than end it.
TEST_F(CalDavDiscovery, BareServersAreAskedAtTheWellKnownAddressFirst) {
  ScriptedHttpServer server([](const SeenRequest& r, int) {
    if (r.target == "/.well-known/caldav") return discovery_207(discovery_response("/", ""));
    return discovery_principal("/principals/ann/");
  });
  auto bare = on_virtual_time(source(server.url("/")).principal());
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_EQ(*bare, server.url("/principals/ann/"));
  EXPECT_EQ(discovery_targets(server), (std::vector<std::string>{"/.well-known/caldav", "/"}));
  ASSERT_FALSE(server.seen().empty());
  EXPECT_EQ(server.seen()[0].method, "PROPFIND");
  EXPECT_EQ(server.seen()[0].header("Depth"), "0");
  // The full body is compared, so any change to the principal request has to be made here as well.
  EXPECT_EQ(server.seen()[0].body,
            "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:current-user-principal/></d:prop>"
            "</d:propfind>");

  // A server with a path skips the well-known step: two requests from the bare server plus this
  // single one make three.
  auto deep = on_virtual_time(source(server.url("/dav/")).principal());
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(discovery_targets(server).back(), "/dav/");
  EXPECT_EQ(server.seen().size(), 3u);
}

// The href is relative on purpose. Joined to the address first asked it would land on the wrong
// host; joined to where the redirect led it gives /base/principals/ann/ on the second server.
TEST_F(CalDavDiscovery, PrincipalHrefsResolveAgainstWhereTheRedirectLed) {
  // Listens on another loopback address, so the redirect crosses hosts.
  ScriptedHttpServer other(
      [](const SeenRequest&, int) { return discovery_principal("principals/ann/"); }, "127.0.0.2");
  ScriptedHttpServer home([&](const SeenRequest&, int) {
    return ScriptedReply::answer("301 Moved", "", "Location: " + other.url("/base/") + "\r\n");
  });
  auto got = on_virtual_time(source(home.url("/dav/")).principal());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, other.url("/base/principals/ann/"));
  // The sign-in must not travel along when a redirect leads to a different host.
  EXPECT_FALSE(other.seen()[0].has("Authorization"));
}

// Four endings of one search: refused sign-in, a network failure, answers without a principal, and
// a guessed server out of reach. Each must surface as its own message or kind.
TEST_F(CalDavDiscovery, DiscoveryEndsByWhatWentWrong) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closed_port());
  ScriptedHttpServer refusing(
      [](const SeenRequest&, int) { return ScriptedReply::answer("401 Unauthorized"); });
  // The well-known address leads to a closed port, while the root answers properly but names no
  // principal.
  ScriptedHttpServer unreachable_well_known([&](const SeenRequest& r, int) {
    if (r.target == "/.well-known/caldav")
      return ScriptedReply::answer("307 Moved", "", "Location: http://" + closed + "/\r\n");
    return discovery_207(discovery_response("/", "<d:displayname>x</d:displayname>"));
  });
  ScriptedHttpServer no_principal(
      [](const SeenRequest&, int) { return discovery_207(discovery_response("/", "")); });

  auto refused = on_virtual_time(source(refusing.url("/")).principal());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::SignInFailed);
  // A refusal stops the search, so the root address must not show up among the requests.
  for (const SeenRequest& r : refusing.seen()) EXPECT_EQ(r.target, "/.well-known/caldav");

  // The later answer from the root has no principal and does not replace the earlier network
  // error, so that error is the one told.
  auto network = on_virtual_time(source(unreachable_well_known.url("/")).principal());
  ASSERT_FALSE(network.has_value());
  EXPECT_TRUE(network.error().text().starts_with("calendar request failed: "))
      << network.error().text();

  // Both addresses answered and no error was stored, hence the message that no server was found.
  auto none = on_virtual_time(source(no_principal.url("/")).principal());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "No CalDAV server answered for example.com. Enter its CalDAV address under Advanced.");

  // A server guessed from the mail domain that cannot be reached: no server, not the failure.
  auto guessed = make(std::nullopt, testing::caldav_account("ann@" + closed, "imap.example.com"));
  ASSERT_TRUE(guessed.has_value());
  // Makes sure the server really came from the mail domain; otherwise the check below would test
  // the ordinary path.
  ASSERT_TRUE(guessed->guessed());
  // The connection fails as in the network case, but for a guessed server the user gets the advice
  // to enter an address.
  auto unreachable = on_virtual_time(guessed->principal());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().text(), "No CalDAV server answered for " + closed +
                                            ". Enter its CalDAV address under Advanced.");
}

// A successful look-up costs two requests, one for the principal and one for the addresses, and
// those counts show what was cached and what was not.
TEST_F(CalDavDiscovery, OwnAddressesAreCachedOnlyWhenFound) {
  ScriptedHttpServer server([](const SeenRequest& r, int) {
    // Must stand before the next test, because this target also ends with "/principal/".
    if (r.target.ends_with("/broken/principal/")) return ScriptedReply::answer("500 Oops");
    if (r.target.ends_with("/principal/"))
      return discovery_207(discovery_response(
          r.target,
          "<c:calendar-user-address-set><d:href>mailto:ANN@example.com</d:href>"
          "<d:href>mailto:bo@example.com</d:href></c:calendar-user-address-set>"));
    // Builds the principal's path from the path asked, so one handler serves both /me-cached/ and
    // /broken/.
    return discovery_principal(r.target + "principal/");
  });
  const std::vector<std::string> both = {"ann@example.com", "bo@example.com"};
  const auto cached = source(server.url("/me-cached/"));
  EXPECT_EQ(on_virtual_time(cached.me()), both);
  const std::size_t asked = server.seen().size();
  EXPECT_EQ(asked, 2u);
  // A fresh object with the same login and server finds the list, so the cache belongs to the
  // process and not to one CalDav object.
  EXPECT_EQ(on_virtual_time(source(server.url("/me-cached/")).me()), both);
  EXPECT_EQ(server.seen().size(), asked);
  EXPECT_EQ(server.seen()[1].body,
            "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop>"
            "<c:calendar-user-address-set/></d:prop></d:propfind>");

  const auto broken = source(server.url("/broken/"));
  // me() still answers with the account's address each time. Both rounds ask for the principal and
  // then for the addresses, which is two requests twice, or four more.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(on_virtual_time(broken.me()), std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(server.seen().size(), asked + 4);  // asked again: a failure is not remembered
  // Asked for its own sake, the failure is told rather than hidden behind the address alone.
  auto failed = on_virtual_time(broken.addresses());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("the CalDAV addresses of ann@example.com: "))
      << failed.error().text();
}

TEST_F(CalDavDiscovery, ConcurrentMissesBothAskTheServer) {
  // The cache is locked only to look up and to insert, so a second look-up never waits for the
  // first one's requests.
  ScriptedHttpServer server([](const SeenRequest& r, int) {
    if (r.target.ends_with("/principal/"))
      return discovery_207(
          discovery_response(r.target,
                             "<c:calendar-user-address-set><d:href>mailto:bo@example.com</d:href>"
                             "</c:calendar-user-address-set>"));
    return discovery_principal(r.target + "principal/");
  });
  // A path no other test here uses, so an entry left in the process-wide cache cannot turn the
  // first look-up into a hit.
  const auto dav = source(server.url("/me-together/"));
  // Both coroutines share one context run by this single thread: the first misses and waits for
  // its request, which lets the second look in the cache before anything is inserted.
  asio::io_context io;
  auto first = asio::co_spawn(io, dav.me(), asio::use_future);
  auto second = asio::co_spawn(io, dav.me(), asio::use_future);
  io.run();
  const std::vector<std::string> want = {"ann@example.com", "bo@example.com"};
  EXPECT_EQ(first.get(), want);
  EXPECT_EQ(second.get(), want);
  // Two requests for each look-up. A lower count would mean that one of them had used the other's
  // result.
  EXPECT_EQ(server.seen().size(), 4u);
}

// The handler answers by path along the chain of principal, home, inbox and listing, so a step
// that followed the wrong href would show in the recorded targets.
TEST_F(CalDavDiscovery, ListingFollowsPrincipalHomeAndDefaultCalendar) {
  ScriptedHttpServer server([](const SeenRequest& r, int) {
    if (r.target == "/dav/") return discovery_principal("/principals/ann/");
    if (r.target == "/principals/ann/")
      return discovery_207(discovery_response(
          "/principals/ann/",
          "<c:calendar-home-set><d:href>/cal/ann/</d:href></c:calendar-home-set>"
          "<c:schedule-inbox-URL><d:href>/cal/ann/inbox/</d:href></c:schedule-inbox-URL>"));
    if (r.target == "/cal/ann/inbox/")
      return discovery_207(
          discovery_response("/cal/ann/inbox/",
                             "<c:schedule-default-calendar-URL><d:href>/cal/ann/b/</d:href>"
                             "</c:schedule-default-calendar-URL>"));
    return discovery_207(
        discovery_response("/cal/ann/",
                           "<d:resourcetype><d:collection/>"
                           "</d:resourcetype>") +
        discovery_response("/cal/ann/a/", kDiscoveryCalendarType + discovery_privileges({"all"})) +
        discovery_response("/cal/ann/b/", kDiscoveryCalendarType + discovery_privileges({"all"})));
  });
  auto listed = on_virtual_time(source(server.url("/dav/")).list_calendars());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  const auto& got = listed->calendars();
  // The reply had three responses; the home itself is a plain collection and is not counted.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].remote_id, server.url("/cal/ann/a/"));
  // Both calendars are owned, so without the server's default the first would have been shown. The
  // second being chosen proves that the inbox answer was used.
  EXPECT_FALSE(got[0].shown);
  EXPECT_TRUE(got[1].shown);
  // The inbox is asked before the listing, because the default has to be known when the calendars
  // are put together.
  EXPECT_EQ(discovery_targets(server), (std::vector<std::string>{"/dav/", "/principals/ann/",
                                                                 "/cal/ann/inbox/", "/cal/ann/"}));
  const SeenRequest listing = server.seen().back();
  // Depth 1 is what brings the children along; with 0 only the home would answer.
  EXPECT_EQ(listing.header("Depth"), "1");
  EXPECT_EQ(listing.body,
            "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
            "xmlns:cs=\"http://calendarserver.org/ns/\" xmlns:a=\"http://apple.com/ns/ical/\">"
            "<d:prop><d:resourcetype/><d:displayname/><a:calendar-color/>"
            "<c:supported-calendar-component-set/><d:current-user-privilege-set/><d:owner/>"
            "<cs:getctag/><d:sync-token/></d:prop></d:propfind>");
}

// Separates a principal reply with no responses at all from one that answers but has no calendar
// home; both fail before any listing is requested.
TEST_F(CalDavDiscovery, ListingNeedsAHome) {
  struct Case {
    std::string home_reply, error;
  } cases[] = {
      {"", "CalDAV: the principal has no properties"},
      {discovery_response("/principals/ann/", "<d:displayname>Ann</d:displayname>"),
       "CalDAV: no calendar home"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest& r, int) {
      // The principal step succeeds in both cases, so the error can only come from the home
      // request that follows.
      if (r.target == "/dav/") return discovery_principal("/principals/ann/");
      return discovery_207(c.home_reply);
    });
    auto got = on_virtual_time(source(server.url("/dav/")).list_calendars());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Only a reply that answers for the home itself says the account has no calendars; one that
// leaves the home out, or marks it truncated, may have lost them on the way.
TEST_F(CalDavDiscovery, AnEmptyHomeIsReportedAsNoneOnlyWhenTheReplyIsWhole) {
  const std::string home = discovery_response("/cal/ann/",
                                              "<d:resourcetype><d:collection/>"
                                              "</d:resourcetype>");
  // A calendar that is filtered out, so the result is empty although the reply is not.
  const std::string tasks = discovery_response(
      "/cal/ann/t/", kDiscoveryCalendarType +
                         "<c:supported-calendar-component-set><c:comp "
                         "name=\"VTODO\"/></c:supported-calendar-component-set>");
  struct Case {
    std::string name, listing;
    // Whether the empty listing may be taken as proof that the account has no calendars.
    bool none;
  } cases[] = {
      {"the home alone", home, true},
      {"the home and a task list", home + tasks, true},
      {"the home written in full", discovery_response("http://elsewhere/cal/ann", ""), true},
      {"nothing at all", "", false},
      {"a task list without the home", tasks, false},
      {"the home truncated",
       "<d:response><d:href>/cal/ann/</d:href><d:status>HTTP/1.1 507 Insufficient Storage"
       "</d:status></d:response>",
       false},
  };
  // The entry written in full differs from the home in host and in its last slash and must still
  // count as the home. The truncated one names the home exactly but carries 507, outside the
  // accepted 200 to 299.
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest& r, int) {
      if (r.target == "/dav/") return discovery_principal("/principals/ann/");
      if (r.target == "/principals/ann/")
        return discovery_207(discovery_response(
            "/principals/ann/",
            "<c:calendar-home-set><d:href>/cal/ann/</d:href></c:calendar-home-set>"));
      // No inbox is offered in the reply above, so the listing is the only request that gets this
      // far.
      return discovery_207(c.listing);
    });
    auto got = on_virtual_time(source(server.url("/dav/")).list_calendars());
    // A doubtful reply is not an error: all six cases succeed with an empty list, and only
    // is_reported_none tells them apart.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_TRUE(got->calendars().empty()) << c.name;
    EXPECT_EQ(got->is_reported_none(), c.none) << c.name;
  }
}

}  // namespace
}  // namespace vorel::calendar::sources::caldav
