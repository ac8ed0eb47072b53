// CalDAV discovery and calendar listing against a real server, Radicale on loopback
// (tests/peers/servers/radicale): the bare server address is found through /.well-known/caldav,
// event calendars are listed with their colour and access, a to-do list is left out, and a wrong
// password reads as the sign-in error.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/net/http.h"
#include "tests/support/peers.h"
#include "tests/support/peers/caldav_source.h"
#include "tests/support/peers/radicale_calendar.h"
#include "tests/support/peers/standin.h"

namespace vorel::calendar::sources::caldav {
namespace {

// Builds the XML body for both MKCALENDAR and PROPPATCH, which share the set/prop shape and differ
// only in the root element. The tag must carry a prefix bound here (d, c or a). Both arguments go
// in unescaped, so props has to be well-formed XML already.
std::string radicale_collection(std::string_view tag, std::string_view props) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><" + std::string(tag) +
         " xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:a=\"http://apple.com/ns/ical/\"><d:set><d:prop>" +
         std::string(props) + "</d:prop></d:set></" + std::string(tag) + ">";
}

class CalDavRadicalePeer : public testing::CalDavSource {
 protected:
  // The base fixture comes first, and a fatal failure there ends this set-up too. start() returns
  // the reason it could not run, empty on success, and the port is read only after that check.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CalDavSource::SetUp());
    if (std::string why = radicale_.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
    server_ = "http://127.0.0.1:" + std::to_string(radicale_.port) + "/";
  }

  // A request as another client makes it, with ann's password sent at once.
  long call(std::string method, std::string path, std::optional<std::string> body) {
    return testing::as_ann(std::move(method), server_ + path, std::move(body),
                           "application/xml; charset=utf-8")
        .status;
  }

  // GoogleTest builds a new fixture for each test, so each one starts its own server. Both tests
  // create ann/work/ and expect 201, which needs a store without that collection.
  testing::StandIn radicale_;
  std::string server_;
};

TEST_F(CalDavRadicalePeer, ListsEventCalendarsFoundThroughTheWellKnownAddress) {
  ASSERT_EQ(call("MKCALENDAR", "ann/work/",
                 radicale_collection("c:mkcalendar",
                                     "<d:displayname>Work</d:displayname>"
                                     "<a:calendar-color>#3366CCFF</a:calendar-color>"
                                     "<c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
                                     "</c:supported-calendar-component-set>")),
            201);
  // Accepts only VTODO, so it must be missing from the list expected below.
  ASSERT_EQ(call("MKCALENDAR", "ann/tasks/",
                 radicale_collection("c:mkcalendar",
                                     "<d:displayname>Tasks</d:displayname>"
                                     "<c:supported-calendar-component-set><c:comp name=\"VTODO\"/>"
                                     "</c:supported-calendar-component-set>")),
            201);
  // Created without a body, so its name and colour come from the PROPPATCH that follows. The
  // escaped space checks that the listed address keeps %20.
  ASSERT_EQ(call("MKCALENDAR", "ann/home%20life/", std::nullopt), 201);
  // 207 is a multi-status answer and does not prove that each property was stored; the name and
  // colour compared below do.
  ASSERT_EQ(call("PROPPATCH", "ann/home%20life/",
                 radicale_collection("d:propertyupdate",
                                     "<d:displayname>Home life</d:displayname>"
                                     "<a:calendar-color>#0a0B0c</a:calendar-color>")),
            207);

  CalDav dav = source(server_);
  auto principal = on_virtual_time(dav.principal());
  ASSERT_TRUE(principal.has_value()) << principal.error().text();
  EXPECT_EQ(*principal, server_ + "ann/");
  // The server answers at its well-known address itself, not only at the bare one.
  auto well_known = on_virtual_time(source(server_ + ".well-known/caldav").principal());
  ASSERT_TRUE(well_known.has_value()) << well_known.error().text();
  EXPECT_EQ(*well_known, server_ + "ann/");

  auto answered = on_virtual_time(dav.list_calendars());
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  auto listed = answered->calendars();
  // Puts the list in the order of the expected one, where "ann/home%20life/" sorts before
  // "ann/work/".
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.remote_id < b.remote_id; });
  using store::calendar::RemoteCalendar;
  // The eight-digit colour #3366CCFF is expected back without its last two digits, as #3366CC,
  // while the six-digit #0a0B0c keeps its mixed case.
  const std::vector<RemoteCalendar> want = {
      {std::nullopt, server_ + "ann/home%20life/", "Home life", "#0a0B0c", std::nullopt, false,
       model::Access::Owner},
      {std::nullopt, server_ + "ann/work/", "Work", "#3366CC", std::nullopt, false,
       model::Access::Owner},
  };
  // Fatal on a mismatch, because the loop indexes listed by the size of want.
  ASSERT_EQ(listed.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A copy, so clearing shown leaves listed intact for the count after the loop.
    RemoteCalendar got = listed[i];
    got.shown = false;  // which owned calendar comes first is the server's order
    EXPECT_EQ(got, want[i]) << got.remote_id << " " << got.name << " " << got.color.value_or("-")
                            << " " << static_cast<int>(got.access);
  }
  EXPECT_EQ(std::ranges::count_if(listed, [](const auto& c) { return c.shown; }), 1);

  const std::vector<std::string> own = on_virtual_time(dav.me());
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front(), "ann@example.com");
}

TEST_F(CalDavRadicalePeer, AWrongPasswordIsRefusedForCalendars) {
  // Made while the password is still right, so a calendar exists and the later failure can only
  // come from signing in.
  ASSERT_EQ(call("MKCALENDAR", "ann/work/", std::nullopt), 201);
  password_ = "wrong";
  // The keychain entry is replaced before the client is built and makes its first request.
  ASSERT_TRUE(keychain_->set(secrets::kService, "caldav-ann", password_).has_value());
  CalDav dav = source(server_);
  auto listed = on_virtual_time(dav.list_calendars());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), Error::Kind::SignInFailed);
  EXPECT_EQ(listed.error().text(),
            "sign-in failed: 127.0.0.1 refused the account's password for calendars.");
}

}  // namespace
}  // namespace vorel::calendar::sources::caldav
