#include "core/protocols/calendar/sources/graph/graph_calendar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/graph/graph_add.h"
#include "tests/support/log_capture.h"
#include "tests/support/run.h"

namespace vorel::calendar::sources::graph {
namespace {

using model::Date;
using model::Local;
using model::Moment;
using model::Span;
using model::WallTime;
using model::Zone;
using testing::run_sync;

Zone zone_of(std::string_view name) { return tz::named(name).value(); }
Date ymd(int y, int m, int d) { return Date::from_ymd(y, m, d).value(); }
WallTime wall(Date d, int h, int mi = 0) { return WallTime::from_fields(d, h, mi, 0).value(); }

// A scripted Graph: answers by method and path (a path ending in "*" matches any text from
// there), each route's answers in order with the last repeated; every request is recorded.
class ScriptedGraph final : public Api {
 public:
  struct Sent {
    std::string method;
    std::string path;
    json body;
  };
  void on(std::string method, std::string path, std::vector<Reply> replies) {
    routes_.push_back({std::move(method), std::move(path), {replies.begin(), replies.end()}});
  }
  asio::awaitable<Result<Reply>> request(std::string_view method, std::string_view path,
                                         std::vector<std::string>,
                                         const json* body) const override {
    sent.push_back({std::string(method), std::string(path), body ? *body : json()});
    for (Route& r : routes_) {
      const bool prefix = !r.path.empty() && r.path.back() == '*';
      const bool match =
          prefix ? path.starts_with(r.path.substr(0, r.path.size() - 1)) : path == r.path;
      if (r.method != method || !match) continue;
      Reply reply = r.replies.front();
      if (r.replies.size() > 1) r.replies.pop_front();
      co_return reply;
    }
    co_return Reply{404, {{"error", {{"code", "ErrorItemNotFound"}, {"message", "not found"}}}}};
  }
  Error failure(uint16_t status, const json& body) const override {
    std::string message;
    if (body.is_object() && body.contains("error") && body["error"].contains("message"))
      message = body["error"]["message"].get<std::string>();
    return Error::other(fmt::format("Microsoft Graph {}: {}", status, message));
  }
  asio::awaitable<void> sleep(std::chrono::seconds wait) const override {
    waits.push_back(wait.count());
    co_return;
  }
  Zone local_zone() const override { return zone_of("Europe/Amsterdam"); }

  mutable std::vector<Sent> sent;
  mutable std::vector<int64_t> waits;

 private:
  struct Route {
    std::string method;
    std::string path;
    std::deque<Reply> replies;
  };
  mutable std::vector<Route> routes_;
};

json single(std::string id, std::string uid, std::string start = "2026-01-05T08:00:00.0000000") {
  return {{"id", id},
          {"changeKey", "ck-" + id},
          {"type", "singleInstance"},
          {"iCalUId", uid},
          {"subject", "Meeting " + id},
          {"start", {{"dateTime", start}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", "2026-01-05T09:00:00.0000000"}, {"timeZone", "UTC"}}},
          {"originalStartTimeZone", "W. Europe Standard Time"}};
}
json master(std::string id, std::string uid) {
  json m = single(id, uid);
  m["type"] = "seriesMaster";
  m["recurrence"] = {{"pattern",
                      {{"type", "weekly"},
                       {"interval", 1},
                       {"daysOfWeek", {"monday"}},
                       {"firstDayOfWeek", "monday"}}},
                     {"range", {{"type", "noEnd"}, {"recurrenceTimeZone", "Europe/Amsterdam"}}}};
  m["cancelledOccurrences"] = {"OID.x.2026-01-12", "OID.x.garbage"};
  return m;
}
json member(std::string id, std::string type, std::string master_id, std::string day) {
  return {{"id", id},
          {"changeKey", "ck-" + id},
          {"type", type},
          {"seriesMasterId", master_id},
          {"iCalUId", "uid-of-" + id},
          {"start", {{"dateTime", day + "T08:00:00.0000000"}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", day + "T09:00:00.0000000"}, {"timeZone", "UTC"}}},
          {"originalStart", day + "T08:00:00Z"}};
}
Item item(const json& j) { return Item{read_event(j).value(), compact(j)}; }

const std::string kMe[] = {"me@contoso.example"};

TEST(GraphMapping, ZonesSpanAndRepeatOfASeries) {
  const Zone ams = zone_of("Europe/Amsterdam");
  const Zone berlin = zone_of("Europe/Berlin");
  auto e = event(read_event(master("M", "u")).value(), "u", nullptr, kMe, zone_of("Asia/Tokyo"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->span, (Span{Span::Timed{Local{wall(ymd(2026, 1, 5), 9), berlin},
                                       Local{wall(ymd(2026, 1, 5), 10), berlin}}}));
  ASSERT_TRUE(e->recurrence);
  EXPECT_EQ(e->recurrence->rules, std::vector<std::string>{"FREQ=WEEKLY;BYDAY=MO;WKST=MO"});
  EXPECT_EQ(e->recurrence->exdates, std::vector<Moment>{Moment{ymd(2026, 1, 12)}});
  EXPECT_FALSE(e->recurrence_id);

  // An occurrence is placed in the master's series zone, whatever its own zone says.
  json occ = member("O", "exception", "M", "2026-01-19");
  occ["originalStartTimeZone"] = "Pacific Standard Time";
  GraphEvent m = read_event(master("M", "u")).value();
  auto o = event(read_event(occ).value(), "u", &m, kMe, zone_of("Asia/Tokyo"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->recurrence_id, (Moment{Local{wall(ymd(2026, 1, 19), 9), ams}}));
  EXPECT_EQ(o->master_id, "M");
  EXPECT_FALSE(o->recurrence);
}

// Microsoft 365 knows an exception by its original date: with its master read, an exception
// whose original start lies at another hour (the series moved since) is that date's occurrence
// of the series; without its master it keeps the start Graph gives.
TEST(GraphMapping, AnExceptionIsTheOccurrenceOfItsOriginalDate) {
  const Zone ams = zone_of("Europe/Amsterdam");
  const GraphEvent m = read_event(master("M", "u")).value();  // 09:00 in Amsterdam
  const struct {
    std::string original;
    bool with_master;
    int hour;
  } cases[] = {
      {"2026-01-19T08:00:00Z", true, 9},
      {"2026-01-19T07:00:00Z", true, 9},
      {"2026-01-19T23:30:00Z", true, 9},  // 00:30 on the 20th in Amsterdam: the 20th's
      {"2026-01-19T07:00:00Z", false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    json occ = member("O", "exception", "M", "2026-01-19");
    occ["originalStart"] = c.original;
    auto o = event(read_event(occ).value(), "u", c.with_master ? &m : nullptr, kMe, ams);
    ASSERT_TRUE(o);
    const int day = c.original.substr(11, 2) == "23" ? 20 : 19;
    EXPECT_EQ(o->recurrence_id, (Moment{Local{wall(ymd(2026, 1, day), c.hour), ams}}));
  }
}

TEST(GraphMapping, SpansFromGraphTimes) {
  const Zone tokyo = zone_of("Asia/Tokyo");
  const Zone pacific = zone_of("America/Los_Angeles");
  const Zone eastern = zone_of("America/New_York");
  struct Case {
    const char* name;
    json item;
    std::optional<Span> span;
  };
  auto when = [](const char* t) { return json{{"dateTime", t}, {"timeZone", "UTC"}}; };
  const Case cases[] = {
      {"two zones",
       {{"start", when("2026-01-05T17:00:00")},
        {"end", when("2026-01-05T18:00:00")},
        {"originalStartTimeZone", "Pacific Standard Time"},
        {"originalEndTimeZone", "Eastern Standard Time"}},
       Span{Span::Timed{Local{wall(ymd(2026, 1, 5), 9), pacific},
                        Local{wall(ymd(2026, 1, 5), 13), eastern}}}},
      {"fallback zone and fractions",
       {{"start", when("2026-01-05T00:00:00.1234567")}, {"end", when("2026-01-05T01:00:00")}},
       Span{Span::Timed{Local{wall(ymd(2026, 1, 5), 9), tokyo},
                        Local{wall(ymd(2026, 1, 5), 10), tokyo}}}},
      {"no end",
       {{"start", when("2026-01-05T00:00:00")}},
       Span{Span::Timed{Local{wall(ymd(2026, 1, 5), 9), tokyo},
                        Local{wall(ymd(2026, 1, 5), 9), tokyo}}}},
      {"short end",
       {{"start", when("2026-01-05T00:00:00")}, {"end", when("2026-01-05T01:00:0")}},
       Span{Span::Timed{Local{wall(ymd(2026, 1, 5), 9), tokyo},
                        Local{wall(ymd(2026, 1, 5), 9), tokyo}}}},
      {"short start", {{"start", when("2026-01-05T00:00:0")}}, std::nullopt},
      {"no start", json::object(), std::nullopt},
      {"unknown time zone counts as UTC",
       {{"start", {{"dateTime", "2026-01-05T00:00:00"}, {"timeZone", "Mars/Base"}}}},
       Span{Span::Timed{Local{wall(ymd(2026, 1, 5), 9), tokyo},
                        Local{wall(ymd(2026, 1, 5), 9), tokyo}}}},
      {"all day on one date",
       {{"isAllDay", true},
        {"start", when("2026-01-04T15:00:00")},
        {"end", when("2026-01-04T15:00:00")}},
       Span{Span::AllDay{ymd(2026, 1, 5), ymd(2026, 1, 6)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = event(read_event(c.item).value(), "u", nullptr, kMe, tokyo);
    ASSERT_EQ(e.has_value(), c.span.has_value());
    if (e) {
      EXPECT_EQ(e->span, *c.span);
    }
  }
}

TEST(GraphMapping, PeopleTablesAlarmsAndMeeting) {
  const json j = json::parse(R"({
    "start":{"dateTime":"2026-01-05T08:00:00","timeZone":"UTC"},
    "showAs":"Free","sensitivity":"personal","isCancelled":true,
    "responseStatus":{"response":"tentativelyAccepted"},
    "organizer":{"emailAddress":{"name":"Org","address":""}},
    "attendees":[{"type":"optional","status":{"response":"accepted"},
                  "emailAddress":{"name":"Me","address":"ME@Contoso.example"}},
                 {"type":"resource","emailAddress":{"address":"room@contoso.example"}}],
    "isReminderOn":true,"reminderMinutesBeforeStart":15,
    "body":{"contentType":"HTML","content":"<p>hi</p>"},
    "onlineMeeting":{"joinUrl":"https://teams.microsoft.com/l/meetup-join/abc",
                     "tollNumber":"+1 555 0100","conferenceId":"123","phones":[{"number":""}]}})");
  auto e = event(read_event(j).value(), "u", nullptr, kMe, zone_of("UTC"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->show_as, model::ShowAs::Busy);
  EXPECT_EQ(e->visibility, model::Visibility::Private);
  EXPECT_EQ(e->status, model::EventStatus::Cancelled);
  EXPECT_FALSE(e->organizer);
  ASSERT_EQ(e->attendees.size(), 2u);
  EXPECT_TRUE(e->attendees[0].is_me);
  EXPECT_EQ(e->attendees[0].response, model::Response::Tentative);
  EXPECT_EQ(e->attendees[0].role, model::Role::Optional);
  EXPECT_EQ(e->attendees[1].response, model::Response::NeedsAction);
  EXPECT_EQ(e->attendees[1].role, model::Role::Resource);
  EXPECT_TRUE(e->description_html);
  ASSERT_EQ(e->alarms.size(), 1u);
  EXPECT_EQ(e->alarms[0].trigger.value,
            (model::AlarmTrigger{model::AlarmTrigger::MinutesBefore{15}}.value));
  ASSERT_TRUE(e->meeting);
  EXPECT_EQ(e->meeting->provider, model::MeetingProvider::Teams);

  // Not the organizer, not among the attendees, with an answer: the user is added.
  json declined = {{"start", j["start"]}, {"responseStatus", {{"response", "declined"}}}};
  auto d = event(read_event(declined).value(), "u", nullptr, kMe, zone_of("UTC"));
  ASSERT_EQ(d->attendees.size(), 1u);
  EXPECT_EQ(d->attendees[0].person, (model::Person{"me@contoso.example", ""}));
  EXPECT_EQ(d->attendees[0].response, model::Response::Declined);
  declined["isOrganizer"] = true;
  EXPECT_TRUE(
      event(read_event(declined).value(), "u", nullptr, kMe, zone_of("UTC"))->attendees.empty());
}

TEST(GraphBatch, AnUnreadableItemIsSkippedWithAWarningNamingWhy) {
  testing::LogCapture log;
  std::vector<json> listed = {single("S", "single-uid"), single("T", "other-uid")};
  listed[0]["subject"] = 42;  // a number where Graph sends text
  const std::vector<Item> items = parse_items(std::move(listed));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].event.id, "T");
  EXPECT_NE(
      log.text().find("skipping a Graph event: invalid type: integer `42`, expected a string"),
      std::string::npos)
      << log.text();
}

TEST(GraphBatch, ItemsBecomeUpsertsAndRemovals) {
  Masters masters;
  masters["M"] = item(master("M", "series-uid"));
  masters["G"] = std::nullopt;  // gone, named by no item: removed
  masters["H"] = std::nullopt;  // gone, still named by an item: not removed
  std::vector<Item> items = {
      item(single("S", "single-uid")),
      item(member("X", "exception", "M", "2026-01-19")),
      item(member("O1", "occurrence", "M", "2026-01-26")),  // stored: removed item only
      item(member("O2", "occurrence", "M", "2026-02-02")),  // not stored: nothing
      item(member("E", "exception", "H", "2026-02-09")),    // master gone: a one-off
      item(json{{"id", "R"}, {"@removed", {{"reason", "deleted"}}}}),
      item(json{{"id", "N"}, {"type", "singleInstance"}}),  // no UID: skipped
  };
  const Known known = {{"O1", "ck"}, {"old", "ck"}};
  Batched b = batch(std::move(items), masters, known, false, kMe, zone_of("UTC"), {"K"});
  std::vector<std::string> order;
  for (const Change& c : b.changes)
    order.push_back(std::visit(
        [](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Upsert>)
            return "+" + x.remote_id;
          else
            return std::string(x.removal == Removal::Cancelled ? "-!" : "-") + x.remote_id;
        },
        c));
  EXPECT_EQ(order, (std::vector<std::string>{"+M", "+S", "+X", "+E", "-G", "-O1", "-!R"}));
  EXPECT_EQ(b.masters, (std::set<std::string>{"K", "M"}));
  const Upsert& x = std::get<Upsert>(b.changes[2]);
  EXPECT_EQ(x.events.front().uid, "series-uid");
  EXPECT_EQ(x.etag, "ck-X");
  EXPECT_TRUE(x.events.front().recurrence_id);
  const Upsert& e = std::get<Upsert>(b.changes[3]);
  EXPECT_EQ(e.events.front().uid, "uid-of-E");
  EXPECT_FALSE(e.events.front().recurrence_id);

  // A full listing removes what it no longer names and forgets earlier masters.
  Batched full =
      batch({item(single("S", "single-uid"))}, {}, known, true, kMe, zone_of("UTC"), {"K"});
  ASSERT_EQ(full.changes.size(), 3u);
  EXPECT_EQ(std::get<Remove>(full.changes[1]).remote_id, "O1");
  EXPECT_EQ(std::get<Remove>(full.changes[2]).remote_id, "old");
  EXPECT_TRUE(full.masters.empty());
}

TEST(GraphBatch, GoneAnswers) {
  EXPECT_TRUE(graph_gone(404, json{{"isCancelled", false}}));
  EXPECT_FALSE(graph_gone(200, json{{"isCancelled", false}}));
  EXPECT_TRUE(graph_gone(200, json{{"isCancelled", true}}));
  EXPECT_FALSE(graph_gone(500, json{{"isCancelled", true}}));
}

TEST(GraphAnswers, TakesProposalsUnlessItsOwnBooleanSaysNo) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"allowNewTimeProposals": false})", false},
      {R"({"allowNewTimeProposals": true})", true},
      {R"({})", true},
      {R"({"allowNewTimeProposals": null})", true},
      {R"({"allowNewTimeProposals": "false"})", true},
      {R"([false])", true},
      {"BEGIN:VCALENDAR", true},
      {"", true},
  };
  for (const auto& [raw, taken] : cases) EXPECT_EQ(takes_proposals(raw), taken) << raw;
}

TEST(GraphListing, RemoteCalendarFromOneGraphCalendar) {
  using model::Access;
  struct Case {
    const char* name;
    json calendar;
    store::calendar::RemoteCalendar want;
  };
  const std::string me = "Alice@Contoso.example";
  const Case cases[] = {
      {"no owner is the user's, whatever canEdit says",
       {{"id", "c1"}, {"name", "Work"}, {"canEdit", false}},
       {.remote_id = "c1", .name = "Work", .access = Access::Owner}},
      {"the owner's address in other letter case",
       {{"id", "c2"}, {"owner", {{"address", "alice@contoso.EXAMPLE"}}}},
       {.remote_id = "c2", .access = Access::Owner}},
      {"shared with editing",
       {{"id", "c3"}, {"owner", {{"address", "bob@x.example"}}}, {"canEdit", true}},
       {.remote_id = "c3", .access = Access::Write}},
      {"shared without editing",
       {{"owner", {{"address", "bob@x.example"}}}, {"canEdit", "true"}},
       {.access = Access::Read}},
      {"a colour with its hash, unchecked",
       {{"hexColor", "#ABCxyz"}, {"isDefaultCalendar", true}},
       {.color = "#ABCxyz", .shown = true, .access = Access::Owner}},
      {"a colour without a hash, or empty",
       {{"hexColor", "ABC123"}, {"isDefaultCalendar", "true"}},
       {.access = Access::Owner}},
      {"", {{"hexColor", ""}}, {.access = Access::Owner}},
      {"not an object", json::array({1, 2}), {.access = Access::Owner}},
      {"wrong kinds", {{"id", 7}, {"name", nullptr}, {"owner", "x"}}, {.access = Access::Owner}},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_calendar(c.calendar, me), c.want) << c.name;
}

TEST(GraphSync, WindowAndCursorText) {
  EXPECT_EQ(window(ymd(2026, 12, 13)), std::make_pair(std::string("2024-12-01T00:00:00Z"),
                                                      std::string("2029-12-01T00:00:00Z")));
  EXPECT_EQ(window(ymd(2026, 1, 31)), std::make_pair(std::string("2024-01-01T00:00:00Z"),
                                                     std::string("2029-01-01T00:00:00Z")));
  EXPECT_EQ(window(ymd(2026, 2, 1)).first, "2024-02-01T00:00:00Z");
  const Cursor delta{Cursor::Delta{"https://x/delta", "2026-01", {"a", "b"}}};
  EXPECT_EQ(Cursor::read(delta.write()), delta);
  EXPECT_EQ(delta.write(),
            R"({"mode":"delta","link":"https://x/delta","month":"2026-01","masters":["a","b"]})");
  EXPECT_EQ(Cursor::read(R"({"masters":[],"month":"2026-01","link":"l","mode":"delta","x":1})"),
            (Cursor{Cursor::Delta{"l", "2026-01", {}}}));
  // Keys the cursor does not read may repeat; its own fields may not.
  EXPECT_EQ(
      Cursor::read(R"({"x":1,"mode":"delta","x":2,"link":"l","month":"2026-01","masters":[]})"),
      (Cursor{Cursor::Delta{"l", "2026-01", {}}}));
  EXPECT_EQ(Cursor::read(R"({"mode":"poll","v":1,"v":1})"), (Cursor{Cursor::Poll{}}));
  EXPECT_EQ(Cursor{Cursor::Poll{}}.write(), R"({"mode":"poll"})");
  for (const char* bad :
       {R"({"mode":"delta","link":"x"})", R"({"mode":"other"})", "not json",
        R"({"mode":"delta","link":"a","link":"b","month":"2026-01","masters":[]})",
        R"({"mode":"poll","mode":"poll"})",
        R"({"mode":"delta","link":"a","month":"2026-01","month":"2026-01","masters":[]})",
        R"({"mode":"delta","link":"a","month":"2026-01","masters":[],"masters":[]})",
        R"({"mode":"delta","link":"a","month":"2026-01","masters":[1]})"})
    EXPECT_FALSE(Cursor::read(bad)) << bad;
}

std::string delta_query(std::string calendar, Date today) {
  auto [start, end] = window(today);
  return fmt::format(
      "/me/calendars/{}/calendarView/delta?startDateTime={}&endDateTime={}&$select={}", calendar,
      start, end, kSelect);
}

json page(std::vector<json> items, std::optional<std::string> next,
          std::optional<std::string> delta) {
  json p = {{"value", items}};
  if (next) p["@odata.nextLink"] = *next;
  if (delta) p["@odata.deltaLink"] = *delta;
  return p;
}

json batch_reply(std::vector<json> responses) { return {{"responses", responses}}; }
json sub(std::string id, int status, json body, std::optional<std::string> retry = std::nullopt) {
  json s = {{"id", id}, {"status", status}, {"body", body}};
  if (retry) s["headers"] = {{"Retry-After", *retry}};
  return s;
}

TEST(GraphSync, FirstRoundThenDeltaThenExpiredLink) {
  const Date today = ymd(2026, 3, 10);
  ScriptedGraph g;
  g.on("GET", delta_query("cal%2F1", today),
       {{200, page({single("S", "u1"), member("X", "exception", "M", "2026-01-19")},
                   "https://graph/next1", std::nullopt)}});
  g.on("GET", "https://graph/next1",
       {{200, page({}, std::nullopt, "https://graph/d?$deltatoken=1")}});
  g.on("POST", "/$batch", {{200, batch_reply({sub("0", 200, master("M", "series"))})}});
  auto first = run_sync(read(g, "cal/1", std::nullopt, "me@contoso.example", {}, today));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->changes.size(), 3u);
  auto cursor = Cursor::read(first->cursor.value());
  ASSERT_TRUE(cursor);
  EXPECT_EQ(std::get<Cursor::Delta>(cursor->value),
            (Cursor::Delta{"https://graph/d?$deltatoken=1", "2026-03", {"M"}}));
  ASSERT_EQ(g.sent.size(), 3u);
  EXPECT_EQ(g.sent[2].body["requests"][0]["url"],
            fmt::format("/me/calendars/cal%2F1/events/M?$select={},cancelledOccurrences", kSelect));

  // The delta link: one removal, and every remembered master read again.
  g.sent.clear();
  g.on("GET", "https://graph/d?$deltatoken=1",
       {{200, page({json{{"id", "S"}, {"@removed", {{"reason", "deleted"}}}}}, std::nullopt,
                   "https://graph/d?$deltatoken=2")},
        {410, {{"error", {{"code", "SyncStateNotFound"}, {"message", "expired"}}}}}});
  const Known known = {{"S", "ck-S"}, {"X", "ck-X"}, {"M", "ck-M"}};
  auto second = run_sync(read(g, "cal/1", first->cursor, "me@contoso.example", known, today));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(g.sent.front().path, "https://graph/d?$deltatoken=1");
  ASSERT_EQ(second->changes.size(), 2u);
  EXPECT_EQ(std::get<Remove>(second->changes[1]), (Remove{"S", Removal::Cancelled}));

  // The same link again is refused with 410: a full relist in the same round.
  g.sent.clear();
  auto third = run_sync(read(g, "cal/1", first->cursor, "me@contoso.example", known, today));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(g.sent[1].path, delta_query("cal%2F1", today));
  EXPECT_EQ(std::get<Cursor::Delta>(Cursor::read(*third->cursor)->value).link,
            "https://graph/d?$deltatoken=1");

  // A delta cursor of another month starts over without following its link.
  g.sent.clear();
  auto next_month =
      run_sync(read(g, "cal/1", second->cursor, "me@contoso.example", known, ymd(2026, 4, 1)));
  ASSERT_FALSE(next_month);  // the new window's query is not scripted
  EXPECT_EQ(g.sent.front().path, delta_query("cal%2F1", ymd(2026, 4, 1)));
}

TEST(GraphSync, ARoundCutShortStoresNothing) {
  const Date today = ymd(2026, 3, 10);
  struct Case {
    const char* name;
    Reply second_page;
    Reply batch;
  };
  const Case cases[] = {
      {"a failed page",
       {404, {{"error", {{"code", "ErrorItemNotFound"}, {"message", "gone"}}}}},
       {200, batch_reply({})}},
      {"a failed batch",
       {200, page({}, std::nullopt, "https://graph/d?$deltatoken=2")},
       {500, {{"error", {{"message", "oops"}}}}}},
      {"a failed batch member",
       {200, page({}, std::nullopt, "https://graph/d?$deltatoken=2")},
       {200, batch_reply({sub("0", 500, {{"error", {{"message", "inner"}}}})})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGraph g;
    g.on("GET", delta_query("cal", today),
         {{200,
           page({member("X", "exception", "M", "2026-01-19")}, "https://graph/p2", std::nullopt)}});
    g.on("GET", "https://graph/p2", {c.second_page});
    g.on("POST", "/$batch", {c.batch});
    auto got = run_sync(read(g, "cal", std::nullopt, "me@contoso.example", {}, today));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().rfind("Microsoft Graph ", 0), 0u) << got.error().text();
  }
}

TEST(GraphSync, NoDeltaFallsBackToTheDefaultCalendarOrPolling) {
  const Date today = ymd(2026, 3, 10);
  auto [start, end] = window(today);
  const std::string listing =
      fmt::format("/me/calendars/shared/calendarView?startDateTime={}&endDateTime={}&$select={}",
                  start, end, kSelect);
  ScriptedGraph g;
  g.on("GET", delta_query("shared", today),
       {{400, {{"error", {{"code", "ErrorInvalidRequest"}}}}}});
  g.on("GET", "/me/calendar?$select=id", {{200, {{"id", "mine"}}}});
  g.on("GET", listing, {{200, page({single("S", "u1")}, std::nullopt, std::nullopt)}});
  auto got = run_sync(read(g, "shared", std::nullopt, "me@contoso.example", {}, today));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->cursor, R"({"mode":"poll"})");
  EXPECT_EQ(got->changes.size(), 1u);
  // A poll cursor lists the window again and never tries the delta query.
  g.sent.clear();
  auto again =
      run_sync(read(g, "shared", got->cursor, "me@contoso.example", {{"gone", "x"}}, today));
  ASSERT_TRUE(again);
  ASSERT_EQ(g.sent.size(), 1u);
  EXPECT_EQ(g.sent[0].path, listing);
  EXPECT_EQ(std::get<Remove>(again->changes.back()), (Remove{"gone", Removal::Vanished}));
}

TEST(GraphMasters, BatchesOfTwentyWithThrottledMembersRetried) {
  ScriptedGraph g;
  std::set<std::string> ids;
  for (int i = 0; i < 45; ++i) ids.insert(fmt::format("m{:02}", i));
  std::vector<json> first;
  for (int i = 0; i < 20; ++i)
    first.push_back(i == 3   ? sub("3", 429, nullptr, "3")
                    : i == 7 ? sub("7", 503, nullptr, "30")
                             : sub(std::to_string(i), 200, master(fmt::format("m{:02}", i), "u")));
  g.on("POST", "/$batch",
       {{200, batch_reply(first)},
        {200, batch_reply({sub("0", 200, master("m03", "u")), sub("1", 404, nullptr)})},
        {200, batch_reply({sub("7", 200, nullptr), sub("0", 403, nullptr)})},
        {200, batch_reply({})}});
  auto got = run_sync(fetch_masters(g, "c=1", ids));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(g.sent.size(), 4u);
  EXPECT_EQ(g.sent[0].body["requests"].size(), 20u);
  EXPECT_EQ(g.sent[1].body["requests"].size(), 2u);
  EXPECT_EQ(g.sent[1].body["requests"][1]["id"], "1");
  EXPECT_EQ(g.sent[1].body["requests"][1]["url"],
            fmt::format("/me/calendars/c%3D1/events/m07?$select={},cancelledOccurrences", kSelect));
  EXPECT_EQ(g.sent[2].body["requests"].size(), 20u);
  EXPECT_EQ(g.sent[3].body["requests"].size(), 5u);
  EXPECT_EQ(g.waits, std::vector<int64_t>{30});
  EXPECT_TRUE(got->at("m03"));
  EXPECT_FALSE(got->at("m07"));        // 404 on the retry
  EXPECT_FALSE(got->at("m20"));        // 403
  EXPECT_FALSE(got->at("m27"));        // 200 with a body that is no event
  EXPECT_FALSE(got->contains("m40"));  // never answered

  // Throttled on every attempt: the fetch fails.
  ScriptedGraph always;
  always.on("POST", "/$batch", {{200, batch_reply({sub("0", 429, nullptr, "600")})}});
  auto failed = run_sync(fetch_masters(always, "c", {"a"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(always.sent.size(), 4u);
  EXPECT_EQ(always.waits, (std::vector<int64_t>{120, 120, 120}));
  // No status at all fails with 0.
  ScriptedGraph none;
  none.on("POST", "/$batch", {{200, batch_reply({json{{"id", "0"}}})}});
  EXPECT_EQ(run_sync(fetch_masters(none, "c", {"a"})).error().text(), "Microsoft Graph 0: ");
}

}  // namespace
}  // namespace vorel::calendar::sources::graph
