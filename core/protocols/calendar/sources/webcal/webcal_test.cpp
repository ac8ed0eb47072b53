// Subscribed feeds: the pure pieces (addresses, header scan, durations, cursor, per-UID versions)
// by tables, then the source against a scripted loopback server, polite and not.
#include "core/protocols/calendar/sources/webcal/webcal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/db/sql_model.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers/scripted_http.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::calendar::sources::webcal {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

TEST(WebcalColor, KeepsSixDigitsInTheirCaseOrNothing) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"#1A2b3C", "#1A2b3C"},     {"  #1A2B3CFF\n", "#1A2B3C"},
      {"#abcdef0", "#abcdef"},    {"1A2B3C", std::nullopt},
      {"#1A2B3", std::nullopt},   {"#1A2B3CGG", std::nullopt},
      {"", std::nullopt},         {"#", std::nullopt},
      {"# 1A2B3C", std::nullopt}, {"#1A2B3C\xC3\xA9", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hex_color(text), want) << text;
}

TEST(WebcalAddress, WebcalReadsAsHttpsAndOtherSchemesFail) {
  struct Case {
    std::string typed;
    std::optional<std::string> url;
    std::string shown = "";  // the address the error names, when not the trimmed one
  } cases[] = {
      {"WEBCAL://cal.example/a.ics?x=1", "https://cal.example/a.ics?x=1"},
      {"  webcals://cal.example/b.ics \t\n", "https://cal.example/b.ics"},
      {"Webcal://u:p@cal.example:8443/c", "https://u:p@cal.example:8443/c"},
      {"HTTP://cal.example/d.ics", "HTTP://cal.example/d.ics"},
      {" https://cal.example/e.ics ", "https://cal.example/e.ics"},
      {"feed://cal.example/f.ics", std::nullopt},
      {"mailto://someone@example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"cal.example/g.ics", std::nullopt},
      {"", std::nullopt},
      {" ftp://bob:pw@files.example/cal.ics", std::nullopt, "ftp://files.example/cal.ics"},
  };
  for (const auto& c : cases) {
    auto got = feed_address(c.typed);
    ASSERT_EQ(got.has_value(), c.url.has_value()) << c.typed;
    if (c.url) {
      EXPECT_EQ(*got, *c.url);
      continue;
    }
    EXPECT_EQ(got.error().text(),
              "not a calendar feed address: " +
                  (c.shown.empty() ? std::string(text::trim(c.typed)) : c.shown));
  }
}

TEST(WebcalAddress, HostNameKeepsThePortAndNeverTheSecrets) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://cal.example:8443/team.ics", "cal.example:8443"},
      {"https://reader:s3cret@cal.example/x.ics", "cal.example"},
      {"https://reader:p%40ss@w@cal.example:444/x", "cal.example:444"},
      {"https://cal.example?token=abc", "cal.example"},
      {"https://cal.example#frag", "cal.example"},
      {"https://[::1]:8080/f", "[::1]:8080"},
      {"cal.example/x", "cal.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_name(c.url), c.name) << c.url;
}

TEST(WebcalHeader, RefreshDurationsInTheirSubset) {
  struct Case {
    std::string value;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"PT1H30M", 5400},
      {"P1W", 604800},
      {"P1DT12H", 129600},
      {" +PT4H ", 14400},
      {"PT1H0M1S", 3601},
      {"PT1HT2M", 3720},
      {"P", std::nullopt},
      {"PT0S", std::nullopt},
      {"P1Y", std::nullopt},
      {"P1M", std::nullopt},
      {"PT1D", std::nullopt},
      {"PT1H5", std::nullopt},
      {"-PT1H", std::nullopt},
      {"pt1h", std::nullopt},
      {"PT1.5H", std::nullopt},
      {"PTH", std::nullopt},
      {"1H", std::nullopt},
      {"PT99999999999999999999S", std::nullopt},
      {"P15250284452472W", std::nullopt},  // past 2^63 seconds
      {"P15250284452471W", 9223372036854460800},
      {"PT9223372036854775807S", 9223372036854775807},
      {"PT9223372036854775807S1S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_seconds(c.value), c.seconds) << c.value;
}

TEST(WebcalHeader, ReadsOnlyTheCalendarsOwnLines) {
  const auto cal = [](std::string_view inner) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(inner) + "END:VCALENDAR\r\n";
  };
  struct Case {
    std::string name;
    std::string text;
    FeedHeader want;
  } cases[] = {
      {"escaped name",
       cal("X-WR-CALNAME:Team\\, Berlin\\; \\N\\nx\\\\y\r\n"),
       {"Team, Berlin;   x\\y"}},
      {"first of the two wins", cal("NAME: First \r\nX-WR-CALNAME:Second\r\n"), {"First"}},
      {"empty name", cal("X-WR-CALNAME:\r\nNAME:Later\r\n"), {""}},
      {"inside an event", cal("BEGIN:VEVENT\r\nX-WR-CALNAME:No\r\nEND:VEVENT\r\n"), {}},
      {"before the calendar", "X-WR-CALNAME:No\r\n" + cal(""), {}},
      {"folded name", cal("X-WR-CALNAME:Long na\r\n me\r\n\tx\r\n"), {"Long namex"}},
      {"bare line feeds, parameters, lower case",
       "BEGIN:VCALENDAR\nx-wr-calname;LANGUAGE=de:Kalender\nEND:VCALENDAR\n",
       {"Kalender"}},
      {"refresh with VALUE=DURATION",
       cal("REFRESH-INTERVAL;VALUE=DURATION:PT4H\r\n"),
       {std::nullopt, std::nullopt, 14400}},
      {"invalid refresh clears an earlier one",
       cal("REFRESH-INTERVAL:PT4H\r\nREFRESH-INTERVAL:P1Y\r\n"),
       {}},
      {"colours", cal("X-APPLE-CALENDAR-COLOR:#1A2B3CFF\r\n"), {std::nullopt, "#1A2B3C"}},
      {"short colour clears",
       cal("X-APPLE-CALENDAR-COLOR:#ABCDEF\r\nX-APPLE-CALENDAR-COLOR:#ABC\r\n"),
       {}},
      {"zone, the last one",
       cal("X-WR-TIMEZONE: Europe/Paris \r\nX-WR-TIMEZONE:Mars/Base\r\n"),
       {std::nullopt, std::nullopt, std::nullopt, "Mars/Base"}},
      {"nested zone lines ignored",
       cal("BEGIN:VTIMEZONE\r\nX-WR-TIMEZONE:No\r\nBEGIN:STANDARD\r\nEND:STANDARD\r\nEND:"
           "VTIMEZONE\r\nX-WR-TIMEZONE:UTC\r\n"),
       {std::nullopt, std::nullopt, std::nullopt, "UTC"}},
      {"lines without colon and stray ends", " lone\r\nnothing here\r\nEND:X\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FeedHeader::read(c.text), c.want) << c.name;
}

TEST(WebcalCursor, WritesBothMembersAndReadsLeniently) {
  EXPECT_EQ((Cursor{}).write(), R"({"etag":null,"modified":null})");
  const Cursor both{"W/\"a\\b\"", "Tue, 15 Dec 2026 10:00:00 GMT"};
  EXPECT_EQ(both.write(), R"({"etag":"W/\"a\\b\"","modified":"Tue, 15 Dec 2026 10:00:00 GMT"})");
  EXPECT_EQ(Cursor::read(both.write()), both);
  struct Case {
    std::string text;
    std::optional<Cursor> want;
  } cases[] = {
      {R"({"modified":"m","etag":"e"})", Cursor{"e", "m"}},
      {R"({"etag":"e"})", Cursor{"e", std::nullopt}},
      {R"({"etag":null,"other":{"etag":1},"x":[1]})", Cursor{}},
      {R"({})", Cursor{}},
      {R"({"etag":"a","etag":"b"})", std::nullopt},
      {R"({"etag":5})", std::nullopt},
      {R"(["etag"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Cursor::read(c.text), c.want) << c.text;
}

model::EventData webcal_event(std::string uid, int day, std::string title = "Stand-up") {
  const model::Zone utc = *tz::named("UTC");
  const model::Date date = *model::Date::from_ymd(2026, 6, day);
  model::EventData e;
  e.uid = std::move(uid);
  e.title = std::move(title);
  e.span = {model::Span::Timed{{*model::WallTime::from_fields(date, 9, 0, 0), utc},
                               {*model::WallTime::from_fields(date, 10, 0, 0), utc}}};
  return e;
}

model::EventData webcal_override(model::EventData master, int day, int sequence = 0) {
  master.recurrence_id =
      model::Moment{std::get<model::Span::Timed>(webcal_event(master.uid, day).span.value).start};
  master.sequence = sequence;
  master.title += " (moved)";
  return master;
}

const Upsert& webcal_upsert(const SyncBatch& batch, std::size_t i) {
  return std::get<Upsert>(batch.changes.at(i));
}

TEST(WebcalSplit, OneUpsertPerUidVersionedByContent) {
  model::EventData weekly = webcal_event("w", 1);
  weekly.recurrence = model::Recurrence{{"FREQ=WEEKLY;COUNT=5"}, {}, {}};
  const std::vector<model::EventData> feed = {weekly, webcal_event("a", 2),
                                              webcal_override(weekly, 8)};
  const SyncBatch first = split(feed, {});
  ASSERT_EQ(first.changes.size(), 2u);
  EXPECT_FALSE(first.cursor);
  EXPECT_FALSE(first.refresh);
  EXPECT_EQ(webcal_upsert(first, 0).remote_id, "w");
  EXPECT_EQ(webcal_upsert(first, 0).events.size(), 2u);
  EXPECT_FALSE(webcal_upsert(first, 0).raw);
  EXPECT_EQ(webcal_upsert(first, 1).remote_id, "a");
  const std::string version = *webcal_upsert(first, 1).etag;
  EXPECT_EQ(version.size(), 64u);
  EXPECT_TRUE(
      std::ranges::all_of(version, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

  // UIDs in another order keep their versions; a UID's events keep the feed's order, which is
  // part of its version. An edit changes only its own.
  const SyncBatch shuffled = split({webcal_event("a", 2), weekly, webcal_override(weekly, 8)}, {});
  ASSERT_EQ(shuffled.changes.size(), 2u);
  EXPECT_EQ(webcal_upsert(shuffled, 0), webcal_upsert(first, 1));
  EXPECT_EQ(webcal_upsert(shuffled, 1), webcal_upsert(first, 0));
  const SyncBatch override_first = split({webcal_override(weekly, 8), weekly}, {});
  ASSERT_EQ(override_first.changes.size(), 1u);
  ASSERT_EQ(webcal_upsert(override_first, 0).events.size(), 2u);
  EXPECT_TRUE(webcal_upsert(override_first, 0).events[0].recurrence_id);
  EXPECT_FALSE(webcal_upsert(override_first, 0).events[1].recurrence_id);
  EXPECT_NE(webcal_upsert(override_first, 0).etag, webcal_upsert(first, 0).etag);
  const SyncBatch edited =
      split({weekly, webcal_event("a", 2, "Retro"), webcal_override(weekly, 8)}, {});
  EXPECT_EQ(webcal_upsert(edited, 0).etag, webcal_upsert(first, 0).etag);
  EXPECT_NE(webcal_upsert(edited, 1).etag, webcal_upsert(first, 1).etag);
}

TEST(WebcalSplit, VanishedUidsAreRemovedAfterTheUpserts) {
  const Known known = {{"a", "v1"}, {"gone", std::nullopt}, {"z", "v2"}};
  const SyncBatch batch = split({webcal_event("z", 3), webcal_event("new", 4)}, known);
  ASSERT_EQ(batch.changes.size(), 4u);
  EXPECT_EQ(webcal_upsert(batch, 0).remote_id, "z");
  EXPECT_EQ(webcal_upsert(batch, 1).remote_id, "new");
  EXPECT_EQ(batch.changes[2], Change(Remove{"a", Removal::Vanished}));
  EXPECT_EQ(batch.changes[3], Change(Remove{"gone", Removal::Vanished}));

  const SyncBatch emptied = split({}, known);
  EXPECT_EQ(emptied.changes, (std::vector<Change>{Remove{"a"}, Remove{"gone"}, Remove{"z"}}));
}

TEST(WebcalSplit, OneEventPerUidAndRecurrenceIdTheNewestSequence) {
  // The store keeps one row per UID and recurrence id: a batch that carried both would store
  // one of them and hash both.
  model::EventData older = webcal_event("dup", 5, "Old");
  model::EventData newer = webcal_event("dup", 5, "New");
  newer.sequence = 3;
  model::EventData twin = webcal_event("dup", 6, "Twin");
  twin.sequence = 3;
  const model::EventData master = webcal_event("dup", 1);
  struct Case {
    std::vector<model::EventData> feed;
    std::vector<model::EventData> kept;
  } cases[] = {
      {{older, newer}, {newer}},
      {{newer, older}, {newer}},
      {{newer, twin}, {newer}},
      {{master, webcal_override(master, 8, 1), webcal_override(master, 8, 2),
        webcal_override(master, 2)},
       {master, webcal_override(master, 8, 2), webcal_override(master, 2)}},
  };
  for (const auto& c : cases) {
    const SyncBatch batch = split(c.feed, {});
    ASSERT_EQ(batch.changes.size(), 1u);
    EXPECT_EQ(webcal_upsert(batch, 0).events, c.kept) << c.feed.size();
    EXPECT_EQ(webcal_upsert(batch, 0).etag, webcal_upsert(split(c.kept, {}), 0).etag);
  }
}

TEST(WebcalSplit, UidsOfAnyBytesStayWholeKeys) {
  const std::string odd[] = {std::string("nul\0inside", 10), "line\nbreak", "é/ü?#%2F", " lead"};
  std::vector<model::EventData> feed;
  Known known;
  for (const auto& uid : odd) {
    feed.push_back(webcal_event(uid, 2));
    known.emplace(uid, std::nullopt);
  }
  known.emplace(std::string("nul", 3), std::nullopt);
  const SyncBatch batch = split(feed, known);
  ASSERT_EQ(batch.changes.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(webcal_upsert(batch, i).remote_id, odd[i]);
  EXPECT_EQ(batch.changes[4], Change(Remove{std::string("nul", 3)}));
}

// The store gives each UID back as the same key, so a feed that did not change writes nothing and
// removes nothing, whatever bytes its UIDs hold.
class WebcalStoredKeys : public testing::StoreFixture {};

TEST_F(WebcalStoredKeys, OddUidsComeBackAsTheSameKeys) {
  sql("INSERT INTO calendar (id, source, remote_id, name, shown) "
      "VALUES (1, 'webcal', 'https://cal.example/f.ics', 'F', 1);");
  const model::CalendarId id{1};
  const auto horizon = store::calendar::Horizon::around(
      model::Instant::at_utc(model::WallTime{*model::Date::from_ymd(2026, 6, 1)}),
      *tz::named("UTC"));
  std::vector<model::EventData> feed;
  for (std::string uid : {std::string("nul\0inside", 10), std::string("line\nbreak"),
                          std::string("quote'\" OR 1=1 --"), std::string("%2F/..\\x"),
                          std::string("\xEF\xBF\xBD tail ")})
    feed.push_back(webcal_event(uid, 3));
  feed.push_back(webcal_override(feed[0], 10));
  const auto apply = [&](const SyncBatch& batch) {
    std::vector<bool> written;
    auto done = write([&](store::Connection& c) -> Result<void> {
      for (const auto& change : batch.changes) {
        const auto* up = std::get_if<Upsert>(&change);
        if (!up)
          return std::unexpected(Error::other("removal of " + std::get<Remove>(change).remote_id));
        VOREL_ASSIGN(bool wrote, store::calendar::apply_item(c, id, up->remote_id, up->etag,
                                                             up->events, std::nullopt, horizon));
        written.push_back(wrote);
      }
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().text();
    return written;
  };
  EXPECT_EQ(apply(split(feed, {})), std::vector<bool>(5, true));
  auto stored = read([&](store::Connection& c) { return store::calendar::known_items(c, id); });
  ASSERT_TRUE(stored.has_value());
  const Known known(stored->begin(), stored->end());
  ASSERT_EQ(known.size(), 5u);
  EXPECT_TRUE(known.contains(std::string("nul\0inside", 10)));
  EXPECT_EQ(apply(split(feed, known)), std::vector<bool>(5, false));
  EXPECT_EQ(count("event"), 6);
}

// ---- The source against a scripted server ----

std::string webcal_text(std::string_view header, std::string_view events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//feed//EN\r\n" + std::string(header) +
         std::string(events) + "END:VCALENDAR\r\n";
}

std::string webcal_vevent(std::string_view uid, std::string_view summary, int day = 2) {
  return fmt::format(
      "BEGIN:VEVENT\r\nUID:{}\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:202606{:02}T090000Z\r\n"
      "DTEND:202606{:02}T100000Z\r\nSUMMARY:{}\r\nEND:VEVENT\r\n",
      uid, day, day, summary);
}

ScriptedReply webcal_ok(const std::string& body, const std::string& extra = "") {
  return ScriptedReply::answer("200 OK", body, "Content-Type: text/calendar\r\n" + extra);
}

class WebcalFeedHttp : public ::testing::Test {
 protected:
  Webcal feed(const std::string& url) {
    auto made = Webcal::make(url, pool_);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    made->client().timeout_seconds = 20;
    return std::move(*made);
  }
  Result<SyncBatch> sync(const std::string& url, std::optional<std::string> cursor,
                         const Known& known = {}) {
    model::Calendar calendar;
    calendar.source = model::CalendarSource::Webcal;
    calendar.remote_id = url;
    calendar.cursor = std::move(cursor);
    Webcal source = feed(url);
    return testing::run_sync(source.sync(calendar, known));
  }
  Result<std::vector<store::calendar::RemoteCalendar>> list(const std::string& url) {
    Webcal source = feed(url);
    auto got = testing::run_sync(source.list_calendars());
    if (!got) return std::unexpected(got.error());
    return got->calendars();
  }

  asio::thread_pool pool_{2};
};

TEST_F(WebcalFeedHttp, ConditionalRequestsCarryTheStoredValidatorsExactly) {
  const std::string body = webcal_text("REFRESH-INTERVAL;VALUE=DURATION:PT4H\r\n",
                                       webcal_vevent("a@x", "A") + webcal_vevent("b@x", "B"));
  const std::string etag = "W/\"v1 \t x\"";
  const std::string modified = "Tue, 15 Dec 2026 10:00:00 GMT";
  ScriptedHttpServer server([&](const SeenRequest& r, int) {
    if (r.header("If-None-Match") == etag) return ScriptedReply::answer("304 Not Modified");
    return webcal_ok(body, "ETag: " + etag + "\r\nLast-Modified: " + modified + "\r\n");
  });
  auto first = sync(server.url("/f.ics"), std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->changes.size(), 2u);
  EXPECT_EQ(first->refresh, 14400);
  ASSERT_TRUE(first->cursor);
  EXPECT_EQ(Cursor::read(*first->cursor), (Cursor{etag, modified}));

  // The stored text comes back byte for byte, with no changes and no refresh.
  const std::string stored =
      R"({ "modified" : "Tue, 15 Dec 2026 10:00:00 GMT", "etag":"W/\"v1 \t x\""})";
  auto second = sync(server.url("/f.ics"), stored);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_TRUE(second->changes.empty());
  EXPECT_EQ(second->cursor, stored);
  EXPECT_FALSE(second->refresh);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("If-None-Match"));
  EXPECT_FALSE(seen[0].has("If-Modified-Since"));
  EXPECT_EQ(seen[1].header("If-None-Match"), etag);
  EXPECT_EQ(seen[1].header("If-Modified-Since"), modified);
  EXPECT_EQ(seen[1].header("User-Agent"), "Vorel/0.1.0");
}

TEST_F(WebcalFeedHttp, AnswerWithoutValidatorsStoresNullsAndSendsNoConditions) {
  const std::string body = webcal_text("REFRESH-INTERVAL:P1Y\r\n", webcal_vevent("a@x", "A"));
  ScriptedHttpServer server([&](const SeenRequest&, int index) {
    // Validators that are not visible ASCII are not kept.
    return webcal_ok(body, index == 0 ? "" : "ETag: \"caf\xC3\xA9\"\r\n");
  });
  auto first = sync(server.url("/f.ics"), "{not a cursor");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->cursor, R"({"etag":null,"modified":null})");
  EXPECT_EQ(first->refresh, kDefaultRefresh);
  auto second = sync(server.url("/f.ics"), *first->cursor);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->cursor, R"({"etag":null,"modified":null})");
  // A stored validator that would add a line to the request is never sent.
  auto third = sync(server.url("/f.ics"),
                    R"({"etag":"x\r\nX-Injected: 1","modified":"y\nHost: evil.example"})");
  ASSERT_TRUE(third.has_value()) << third.error().text();
  for (const auto& seen : server.seen()) {
    EXPECT_FALSE(seen.has("If-None-Match"));
    EXPECT_FALSE(seen.has("If-Modified-Since"));
    EXPECT_FALSE(seen.has("X-Injected"));
  }
}

TEST_F(WebcalFeedHttp, StatusesAndUnreadableFeedsFailInTheirOwnWords) {
  struct Case {
    ScriptedReply reply;
    std::string error;
  } cases[] = {
      {ScriptedReply::answer("404 Whatever"), "the feed answered 404 Not Found"},
      {ScriptedReply::answer("503 Busy"), "the feed answered 503 Service Unavailable"},
      {ScriptedReply::answer("599 Odd"), "the feed answered 599"},
      {ScriptedReply::answer("302 Found"), "the feed answered 302 Found"},
      {webcal_ok("<html>login</html>"), "no iCalendar data found"},
      {webcal_ok(webcal_text("", webcal_vevent("a@x", "A")).substr(0, 90)),
       "the feed was cut short: it ends before END:VCALENDAR"},
      {webcal_ok(webcal_text("", webcal_vevent("a@x", "A")) +
                 webcal_text("", webcal_vevent("b@x", "B")).substr(0, 120)),
       "the feed was cut short: it ends before END:VCALENDAR"},
      {ScriptedReply::answer("302 Found", "", "Location: file:///etc/passwd\r\n"),
       "calendar request failed: redirect to file:///etc/passwd: only http and https addresses "
       "are followed"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int) { return c.reply; });
    auto got = sync(server.url("/f.ics"), std::nullopt, {{"kept", "v"}});
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
    if (c.reply.bytes.find(" 200 ") != std::string::npos) continue;
    auto listed = list(server.url("/f.ics"));
    ASSERT_FALSE(listed.has_value()) << c.error;
    EXPECT_EQ(listed.error().text(), c.error);
  }
}

// A plain-http web server: whatever arrives, even a TLS handshake, gets 400 Bad Request.
class PlainHttpServer {
 public:
  PlainHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        if (read(c, buf, sizeof buf) > 0) {
          const std::string_view answer =
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)!write(c, answer.data(), answer.size());
        }
        close(c);
      }
    });
  }
  ~PlainHttpServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A webcal link names https; a server that speaks only plain http gets a sentence that says what
// failed and what to try, not the TLS library's text.
TEST_F(WebcalFeedHttp, AWebcalLinkToAPlainHttpServerSaysWhatFailedAndWhatToTry) {
  PlainHttpServer server;
  const std::string said = "calendar request failed: the server at " + server.hostport() +
                           " answered without a secure connection (https); if it only serves "
                           "plain http, use its http:// address";
  auto listed = list("webcal://" + server.hostport() + "/f.ics");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), said);
  auto synced = sync("webcal://" + server.hostport() + "/f.ics", std::nullopt);
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().text(), said);
}

TEST_F(WebcalFeedHttp, AFeedMayHoldSeveralCalendarsAndTrailingBytes) {
  const std::string body = webcal_text("", webcal_vevent("a@x", "A")) +
                           webcal_text("", webcal_vevent("b@x", "B")) + "\r\n<!-- served -->\n";
  ScriptedHttpServer server([&](const SeenRequest&, int) { return webcal_ok(body); });
  auto got = sync(server.url("/f.ics"), std::nullopt, {{"a@x", "old"}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->changes.size(), 2u);
  EXPECT_EQ(webcal_upsert(*got, 0).remote_id, "a@x");
  EXPECT_EQ(webcal_upsert(*got, 1).remote_id, "b@x");
}

// One bad event costs the feed only that event, and each loss is logged: an unclosed event ends
// where the next begins, one nested too deep is left out, and of two masters of one UID the
// first stays.
TEST_F(WebcalFeedHttp, OneBadEventCostsOnlyItself) {
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "BEGIN:X-DEEP\r\n";
  for (int i = 0; i < 40; ++i) nested += "END:X-DEEP\r\n";
  std::string deep = webcal_vevent("deep@x", "Deep");
  deep.insert(deep.find("END:VEVENT"), nested);
  std::string unclosed = webcal_vevent("open@x", "Open");
  unclosed.erase(unclosed.find("END:VEVENT"));
  struct Case {
    std::string events;
    std::vector<std::string> titles;  // of the upserts' events, in order
    std::string warning;
  } cases[] = {
      {unclosed + webcal_vevent("b@x", "B"), {"Open", "B"}, ""},
      {webcal_vevent("a@x", "A") + deep + webcal_vevent("b@x", "B"),
       {"A", "B"},
       "skipping \"deep@x\": its components are nested more than 32 deep"},
      {webcal_vevent("a@x", "First") + webcal_vevent("a@x", "Second"),
       {"First"},
       "the feed's UID \"a@x\" has two events with no recurrence id"},
  };
  for (const Case& c : cases) {
    const std::string body = webcal_text("", c.events);
    ScriptedHttpServer server([&](const SeenRequest&, int) { return webcal_ok(body); });
    testing::LogCapture log;
    auto got = sync(server.url("/f.ics"), std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::string> titles;
    for (const Change& change : got->changes)
      for (const auto& e : std::get<Upsert>(change).events) titles.push_back(e.title);
    EXPECT_EQ(titles, c.titles) << c.warning;
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
  }
}

TEST_F(WebcalFeedHttp, BodiesAreReadInTheirCharset) {
  const auto feed_with = [](std::string_view title) {
    return webcal_text("X-WR-CALNAME:" + std::string(title) + "\r\n", webcal_vevent("a@x", title));
  };
  // Latin-1 text as UTF-16LE with its byte-order mark.
  const auto utf16le = [](std::string_view latin1) {
    std::string out = "\xFF\xFE";
    for (char c : latin1) out += std::string{c, '\0'};
    return out;
  };
  const std::string cafe = "Caf\xC3\xA9";
  struct Case {
    std::string content_type;
    std::string body;
    std::string title;
  } cases[] = {
      {"text/calendar; charset=\"ISO-8859-1\"", feed_with("Caf\xE9"), cafe},
      {"text/calendar; charset=utf-8", "\xEF\xBB\xBF" + feed_with(cafe), cafe},
      {"text/calendar;Charset=UTF-16LE", utf16le(feed_with("Caf\xE9")), cafe},
      {"text/calendar", feed_with("Caf\xE9"), "Caf\xEF\xBF\xBD"},
      {"text/calendar; charset=no-such-charset", "\xEF\xBB\xBF" + feed_with(cafe), cafe},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int) {
      return ScriptedReply::answer("200 OK", c.body, "Content-Type: " + c.content_type + "\r\n");
    });
    auto got = sync(server.url("/f.ics"), std::nullopt);
    ASSERT_TRUE(got.has_value()) << c.content_type << ": " << got.error().text();
    ASSERT_EQ(got->changes.size(), 1u) << c.content_type;
    EXPECT_EQ(webcal_upsert(*got, 0).events.at(0).title, c.title) << c.content_type;
    auto listed = list(server.url("/f.ics"));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->at(0).name, c.title) << c.content_type;
  }
}

TEST_F(WebcalFeedHttp, ListingNamesTheFeedAndNeverShowsItsSecrets) {
  ScriptedHttpServer server([&](const SeenRequest& r, int) {
    if (r.header("Authorization") != "Basic cmVhZGVyOnMzY3JldA==")
      return ScriptedReply::answer("401 Unauthorized");
    if (r.target.starts_with("/named"))
      return webcal_ok(
          webcal_text("X-WR-CALNAME:Team\\, Berlin\r\nX-APPLE-CALENDAR-COLOR:#1A2B3CFF\r\n"
                      "X-WR-TIMEZONE:Europe/Berlin\r\nREFRESH-INTERVAL:PT30M\r\n",
                      ""));
    return webcal_ok(webcal_text("REFRESH-INTERVAL:bad\r\n", webcal_vevent("a@x", "A")));
  });
  const std::string hostport = server.url("").substr(std::string("http://").size());
  const std::string secret_url = "http://reader:s3cret@" + hostport + "/plain.ics?token=t0k3n";
  testing::LogCapture log;
  auto plain = list(secret_url);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->at(0),
            (store::calendar::RemoteCalendar{kDefaultRefresh, secret_url, hostport, std::nullopt,
                                             std::nullopt, true, model::Access::Read}));
  auto named = list("http://reader:s3cret@" + hostport + "/named.ics");
  ASSERT_TRUE(named.has_value()) << named.error().text();
  EXPECT_EQ(named->at(0).name, "Team, Berlin");
  EXPECT_EQ(named->at(0).color, "#1A2B3C");
  EXPECT_EQ(named->at(0).zone, "Europe/Berlin");
  EXPECT_EQ(named->at(0).refresh, 1800);

  // Syncs, fresh and not modified, log the address without its password or query.
  auto synced = sync(secret_url, std::nullopt);
  ASSERT_TRUE(synced.has_value()) << synced.error().text();
  const std::string lines = log.text();
  EXPECT_NE(lines.find(hostport + "/plain.ics"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("t0k3n"), std::string::npos) << lines;
}

TEST_F(WebcalFeedHttp, NotModifiedIsLoggedWithoutTheSecrets) {
  ScriptedHttpServer server(
      [](const SeenRequest&, int) { return ScriptedReply::answer("304 Not Modified"); });
  const std::string url = "http://reader:s3cret@" +
                          server.url("/f.ics").substr(std::string("http://").size()) +
                          "?token=t0k3n";
  testing::LogCapture log;
  auto got = sync(url, R"({"etag":"\"1\"","modified":null})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const std::string lines = log.text();
  EXPECT_NE(lines.find(server.url("/f.ics") + "?…: not modified"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("t0k3n"), std::string::npos) << lines;
}

TEST_F(WebcalFeedHttp, ImpoliteServersFailWithinTheClientsBounds) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string error_part;
  } cases[] = {
      {"stalled body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true}, "timed out"},
      {"flood",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false, 64 << 20},
       "the answer is larger than 1048576 bytes"},
      {"huge length", ScriptedReply::answer("200 OK", "", "", 1L << 40),
       "the answer is larger than 1048576 bytes"},
      {"short body", ScriptedReply::answer("200 OK", webcal_text("", ""), "", 5000),
       "bytes remaining"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&, int) { return c.reply; });
    Webcal source = feed(server.url("/f.ics"));
    source.client().timeout_seconds = 2;
    source.client().max_body = 1 << 20;
    model::Calendar calendar;
    auto got = testing::run_sync(source.sync(calendar, {{"kept", "v"}}));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().text().starts_with("calendar request failed: ")) << c.name;
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << got.error().text();
  }
}

TEST_F(WebcalFeedHttp, TheSourceRefusesWritesWithoutARequest) {
  ScriptedHttpServer server(
      [](const SeenRequest&, int) { return ScriptedReply::answer("200 OK"); });
  auto made = source(server.url("/f.ics"), pool_);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->kind(), Source::Kind::Webcal);
  model::Calendar calendar;
  const std::vector<model::EventData> events = {webcal_event("a", 1)};
  auto created = testing::run_sync(made->create(calendar, NewCopy{"a", "", events, "me@x", {}}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "A subscribed calendar is read-only.");
  auto removed = testing::run_sync(made->remove(calendar, "a"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), "This event is in a subscribed calendar, which is read-only.");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(source("ftp://x/y", pool_).has_value());
}

}  // namespace
}  // namespace vorel::calendar::sources::webcal
