// A subscribed feed against tests/peers/servers/webcal-feed, an HTTPS feed server on loopback whose
// certificate comes from a throwaway authority that only these tests trust. Each sync's batch is
// applied to a real store as the calendar sync applies it, so that what the store keeps (rows,
// their ids, the cursor) is checked as well as what went over the wire.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/db/sql_model.h"
#include "core/protocols/calendar/sources/webcal/webcal.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::calendar::sources::webcal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string feed_peer_event(std::string_view uid, std::string_view lines) {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTAMP:20260101T000000Z\r\n" +
         std::string(lines) + "END:VEVENT\r\n";
}

std::string feed_peer_calendar(std::string_view events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//feed//EN\r\nX-WR-CALNAME:Team feed\r\n"
         "X-APPLE-CALENDAR-COLOR:#3366CCFF\r\nX-WR-TIMEZONE:Europe/Berlin\r\n"
         "REFRESH-INTERVAL;VALUE=DURATION:PT2H\r\n" +
         std::string(events) + "END:VCALENDAR\r\n";
}

const std::string kFeedPeerMaster = feed_peer_event(
    "series@feed",
    "DTSTART;TZID=Europe/Berlin:20260601T090000\r\nDTEND;TZID=Europe/Berlin:20260601T093000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=6\r\nSUMMARY:Stand-up\r\n");
const std::string kFeedPeerOverride = feed_peer_event(
    "series@feed",
    "RECURRENCE-ID;TZID=Europe/Berlin:20260608T090000\r\n"
    "DTSTART;TZID=Europe/Berlin:20260608T100000\r\nDTEND;TZID=Europe/Berlin:20260608T103000\r\n"
    "SUMMARY:Stand-up (late)\r\n");
const std::string kFeedPeerSingle = feed_peer_event(
    "single@feed",
    "DTSTART;VALUE=DATE:20260610\r\nDTEND;VALUE=DATE:20260611\r\nSUMMARY:Offsite\r\n");
const std::string kFeedPeerEdited = feed_peer_event(
    "single@feed",
    "DTSTART;VALUE=DATE:20260610\r\nDTEND;VALUE=DATE:20260612\r\nSUMMARY:Offsite, two days\r\n");
const std::string kFeedPeerLeaving = feed_peer_event(
    "leaving@feed", "DTSTART:20260615T120000Z\r\nDTEND:20260615T130000Z\r\nSUMMARY:Lunch\r\n");
const std::string kFeedPeerArriving = feed_peer_event(
    "arriving@feed", "DTSTART:20260616T120000Z\r\nDTEND:20260616T130000Z\r\nSUMMARY:Demo\r\n");

class WebcalFeedPeer : public testing::StoreFixture {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::StandIn;
    failure_ = server_->start("webcal-feed");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!failure_.empty()) VOREL_PEER_MISSING(failure_);
    fs::remove(server_->dir / "requests.jsonl");
    publish(feed_peer_calendar(kFeedPeerMaster + kFeedPeerOverride + kFeedPeerSingle +
                               kFeedPeerLeaving));
  }

  // Replaces the feed the server hands out from the next request on.
  static void publish(const std::string& text) {
    const fs::path path = server_->dir / "feed.ics";
    std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
    fs::rename(path.string() + ".tmp", path);
  }
  static std::string hostport() { return "127.0.0.1:" + std::to_string(server_->port); }
  static std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(server_->dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  static std::optional<std::string> header_of(const json& request, std::string_view name) {
    for (const auto& pair : request["headers"])
      if (text::ascii_iequals(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
    return std::nullopt;
  }

  // The source for an address, trusting the throwaway authority alone.
  Webcal trusted(std::string_view address) {
    auto made = Webcal::make(address, pool_);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    made->client().tls.ca_file = (server_->dir / "ca.pem").string();
    made->client().timeout_seconds = 20;
    return std::move(*made);
  }

  // What the calendar sync does with a batch: removals, then upserts (skipping unchanged ones),
  // then the cursor and refresh, in one write. Each upsert's remote id maps to whether it wrote.
  std::map<std::string, bool> apply(const SyncBatch& batch) {
    std::map<std::string, bool> written;
    auto done = write([&](store::Connection& c) -> Result<void> {
      for (const auto& change : batch.changes)
        if (const auto* gone = std::get_if<Remove>(&change))
          VOREL_TRY(store::calendar::remove_item(c, calendar_.id, gone->remote_id,
                                                 gone->removal == Removal::Vanished, horizon_));
      for (const auto& change : batch.changes)
        if (const auto* up = std::get_if<Upsert>(&change)) {
          VOREL_ASSIGN(bool wrote,
                       store::calendar::apply_item(c, calendar_.id, up->remote_id, up->etag,
                                                   up->events, std::nullopt, horizon_));
          written[up->remote_id] = wrote;
        }
      return store::calendar::set_calendar_cursor(c, calendar_.id, batch.cursor, batch.refresh);
    });
    EXPECT_TRUE(done.has_value()) << done.error().text();
    calendar_ = read([&](store::Connection& c) {
                  return store::calendar::calendar(c, calendar_.id);
                }).value();
    return written;
  }

  Result<SyncBatch> sync(Webcal& source) {
    auto known_rows =
        read([&](store::Connection& c) { return store::calendar::known_items(c, calendar_.id); });
    EXPECT_TRUE(known_rows.has_value());
    const Known known(known_rows->begin(), known_rows->end());
    return testing::run_sync(source.sync(calendar_, known));
  }

  // remote id and recurrence-id text of every stored row, with the row's id and title.
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, std::string>> rows() {
    using Row = std::tuple<std::string, std::string, int64_t, std::string>;
    auto got = read([&](store::Connection& c) {
      return c.query_all<Row>(
          "SELECT remote_id, recurrence_id, id, title FROM event WHERE calendar_id = ?1",
          calendar_.id);
    });
    EXPECT_TRUE(got.has_value());
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, std::string>> out;
    for (auto& [remote, rid, id, title] : got.value_or(std::vector<Row>{}))
      out[{remote, rid}] = {id, title};
    return out;
  }

  static inline testing::StandIn* server_ = nullptr;
  static inline std::string failure_;
  asio::thread_pool pool_{2};
  model::Calendar calendar_;
  const store::calendar::Horizon horizon_ = store::calendar::Horizon::around(
      model::Instant::at_utc(model::WallTime{*model::Date::from_ymd(2026, 6, 1)}),
      *tz::named("UTC"));
};

TEST_F(WebcalFeedPeer, SubscribesRefreshesConditionallyAndVersionsEachUid) {
  const std::string url = "https://" + hostport() + "/feed.ics";
  Webcal source = trusted("webcal://" + hostport() + "/feed.ics");
  EXPECT_EQ(source.url(), url);

  auto listed = testing::run_sync(source.list_calendars());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(listed->calendars(),
            (std::vector<store::calendar::RemoteCalendar>{
                {7200, url, "Team feed", "#3366CC", "Europe/Berlin", true, model::Access::Read}}));
  auto added = write([&](store::Connection& c) {
    return store::calendar::add_calendar(c, model::CalendarSource::Webcal,
                                         listed->calendars().at(0));
  });
  ASSERT_TRUE(added.has_value()) << added.error().text();
  calendar_ = *added;

  // First sync: the whole feed, one upsert per UID.
  auto first = sync(source);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->refresh, 7200);
  EXPECT_EQ(apply(*first),
            (std::map<std::string, bool>{
                {"series@feed", true}, {"single@feed", true}, {"leaving@feed", true}}));
  const auto before = rows();
  ASSERT_EQ(before.size(), 4u);
  const Cursor cursor = Cursor::read(*calendar_.cursor).value();
  ASSERT_TRUE(cursor.etag && cursor.modified);
  EXPECT_TRUE(cursor.etag->starts_with("W/\"")) << *cursor.etag;

  // Nothing changed: one small exchange carrying the validators exactly as stored.
  const std::string stored_cursor = *calendar_.cursor;
  auto second = sync(source);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_TRUE(second->changes.empty());
  EXPECT_EQ(second->cursor, stored_cursor);
  EXPECT_FALSE(second->refresh);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(header_of(seen[1], "If-None-Match"));
  EXPECT_EQ(header_of(seen[2], "If-None-Match"), cursor.etag);
  EXPECT_EQ(header_of(seen[2], "If-Modified-Since"), cursor.modified);
  apply(*second);
  EXPECT_EQ(calendar_.cursor, stored_cursor);
  EXPECT_EQ(calendar_.refresh, 7200);
  EXPECT_EQ(rows(), before);

  // One event edited, one gone, one new, and the UIDs in another order: only the edited and the
  // new UID are written; the series, its events in the same order, keeps its rows and their ids.
  publish(feed_peer_calendar(kFeedPeerArriving + kFeedPeerEdited + kFeedPeerMaster +
                             kFeedPeerOverride));
  auto third = sync(source);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_NE(third->cursor, stored_cursor);
  EXPECT_EQ(apply(*third),
            (std::map<std::string, bool>{
                {"arriving@feed", true}, {"series@feed", false}, {"single@feed", true}}));
  const auto after = rows();
  EXPECT_EQ(after.size(), 4u);
  EXPECT_FALSE(after.contains({"leaving@feed", ""}));
  EXPECT_EQ(after.at({"series@feed", ""}), before.at({"series@feed", ""}));
  EXPECT_EQ(after.at({"series@feed", "20260608T090000 Europe/Berlin"}),
            before.at({"series@feed", "20260608T090000 Europe/Berlin"}));
  EXPECT_EQ(after.at({"single@feed", ""}).second, "Offsite, two days");
  EXPECT_EQ(after.at({"arriving@feed", ""}).second, "Demo");

  // The same feed again is not modified; the stored refresh interval stays.
  auto fourth = sync(source);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().text();
  EXPECT_TRUE(fourth->changes.empty());
  EXPECT_EQ(requests().size(), 5u);
}

TEST_F(WebcalFeedPeer, OnlyTheThrowawayAuthorityIsTrusted) {
  auto made = Webcal::make("webcals://" + hostport() + "/feed.ics", pool_);
  ASSERT_TRUE(made.has_value());
  made->client().timeout_seconds = 20;
  auto refused = testing::run_sync(made->list_calendars());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("calendar request failed: "))
      << refused.error().text();
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(requests().empty());
}

TEST_F(WebcalFeedPeer, AddressPasswordGoesOnlyWhenAskedAndNeverIntoTheName) {
  Webcal source = trusted("webcals://reader:s3cret@" + hostport() + "/private.ics");
  auto listed = testing::run_sync(source.list_calendars());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // The feed's own name, else its host: never the user information.
  EXPECT_EQ(listed->calendars().at(0).name, "Team feed");
  publish("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
  auto unnamed = testing::run_sync(source.list_calendars());
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().text();
  EXPECT_EQ(unnamed->calendars().at(0).name, hostport());
  EXPECT_EQ(unnamed->calendars().at(0).refresh, kDefaultRefresh);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(header_of(seen[0], "Authorization"));
  EXPECT_EQ(header_of(seen[1], "Authorization"), "Basic cmVhZGVyOnMzY3JldA==");
}

TEST_F(WebcalFeedPeer, RedirectsAreFollowedToTheFeed) {
  Webcal source = trusted("https://" + hostport() + "/moved");
  model::Calendar calendar;
  auto got = testing::run_sync(source.sync(calendar, {{"leaving@feed", "old"}, {"gone@feed", {}}}));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->changes.size(), 4u);
  EXPECT_EQ(got->changes[3], Change(Remove{"gone@feed"}));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/feed.ics");
}

TEST_F(WebcalFeedPeer, AnImpoliteFeedEndsWithAClearErrorWithinItsLimits) {
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"/stall", "calendar request failed: "},                // stops sending mid-body
      {"/flood", "the answer is larger than 1048576 bytes"},  // never ends
      {"/lying", "the answer is larger than 1048576 bytes"},  // promises 10 GiB
      {"/short", "calendar request failed: "},                // ends before its length
  };
  for (const auto& c : cases) {
    Webcal source = trusted("https://" + hostport() + c.path);
    source.client().timeout_seconds = 3;
    source.client().max_body = 1 << 20;
    auto got = testing::run_sync(source.list_calendars());
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_NE(got.error().text().find(c.says), std::string::npos)
        << c.path << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace vorel::calendar::sources::webcal
