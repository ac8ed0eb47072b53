// Events written as iCalendar against a real CalDAV server, Radicale on loopback
// (tests/peers/servers/radicale): each is stored as a new object and reads back with the same lines
// and the same events.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/ical/writer.h"
#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/net/http.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"

namespace vorel::calendar::ical {
namespace {

using ical_edit::Component;
using ical_edit::Object;

model::Local at(int day, int hour, std::optional<std::string_view> zone) {
  const model::Date date = *model::Date::from_ymd(2025, 6, day);
  return {*model::WallTime::from_fields(date, hour, 15, 0),
          zone ? *tz::named(*zone) : model::Zone::floating()};
}

// The calendar objects to store: each a series master or single event, then its overrides.
std::vector<std::vector<model::EventData>> objects() {
  std::vector<std::vector<model::EventData>> out;
  model::EventData e;
  e.uid = "plain@example.com";
  e.span = {model::Span::Timed{at(2, 9, "Europe/Paris"), at(2, 10, "America/New_York")}};
  out.push_back({e});

  e = {};
  e.uid = "all-day@example.com";
  e.span = {
      model::Span::AllDay{*model::Date::from_ymd(2025, 6, 3), *model::Date::from_ymd(2025, 6, 5)}};
  e.title = "Offsite; day 1, 2 \\ more\nlines";
  e.show_as = model::ShowAs::Free;
  e.visibility = model::Visibility::Confidential;
  e.alarms = {{{model::AlarmTrigger::MinutesBefore{15}}, false},
              {{model::AlarmTrigger::MinutesBefore{-10}}, true},
              {{model::AlarmTrigger::At{*model::Instant::from_unix(1'748'937'600)}}, false}};
  out.push_back({e});

  e = {};
  e.uid = "series@example.com";
  e.span = {model::Span::Timed{at(2, 9, "UTC"), at(2, 10, "UTC")}};
  e.recurrence = model::Recurrence{{"FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10"},
                                   {model::Moment{at(7, 9, "UTC")}},
                                   {model::Moment{at(4, 9, "UTC")}}};
  e.title = "Stand-up";
  e.location = "Room 4, east";
  e.description = "<p>Agenda &amp; notes</p>";
  e.description_html = true;
  e.url = "https://example.com/standup";
  e.status = model::EventStatus::Tentative;
  e.show_as = model::ShowAs::Elsewhere;
  e.organizer = model::Person{"boss@example.com", "Boss, The"};
  e.attendees = {
      {{"ann@example.com", "Ann"}, model::Role::Required, model::Response::NeedsAction, "", true},
      {{"room@example.com", ""}, model::Role::Room, model::Response::Accepted, "", false},
      {{"bo@example.com", "Bo \"B\" Park"},
       model::Role::Optional,
       model::Response::Tentative,
       "Late:\nsorry",
       false}};
  e.sequence = 2;
  e.categories = {"work", "daily, short"};
  e.color = "teal";
  e.meeting = model::Meeting{model::MeetingProvider::Meet,
                             "https://meet.google.com/abc-defg-hij",
                             std::nullopt,
                             std::nullopt,
                             {"tel:+1-555-0100"},
                             {}};
  out.push_back({e});

  // A floating series with a moved occurrence: servers keep overrides beside their master.
  e = {};
  e.uid = "floating@example.com";
  e.span = {model::Span::Timed{at(2, 9, std::nullopt), at(2, 10, std::nullopt)}};
  e.recurrence = model::Recurrence{{"FREQ=DAILY;UNTIL=20250630T091500"}, {}, {}};
  model::EventData moved = e;
  moved.recurrence = std::nullopt;
  moved.recurrence_id = model::Moment{at(9, 9, std::nullopt)};
  moved.span = {model::Span::Timed{at(9, 11, std::nullopt), at(9, 12, std::nullopt)}};
  moved.description = std::string(200, 'x');
  out.push_back({e, moved});
  return out;
}

// The object's text: the first event written, then each further one added after it.
std::string object_text(const std::vector<model::EventData>& events) {
  Object o = Object::parse(write_event(events.front(), "-//Vorel//EN"));
  for (std::size_t i = 1; i < events.size(); ++i) {
    const Object one = Object::parse(write_event(events[i], "-//Vorel//EN"));
    const auto& rid = std::get<model::Local>(events[i].recurrence_id->value);
    const Component* moved = one.event(events[i].uid, ical_edit::format_time(rid.wall));
    EXPECT_TRUE(moved && o.add_after_master(*moved));
  }
  return to_string(o);
}

// The lines of a component and its sub-components (VTIMEZONEs left out), each unfolded and
// prefixed with where it stands, sorted: servers may reorder lines and parameters and add
// VTIMEZONEs, but must keep every line.
void collect(const Component& c, const std::string& where, std::vector<std::string>& out) {
  for (const ical_edit::Node& n : c.children) {
    if (const ical_edit::Line* l = n.line()) {
      ical_edit::Prop p = *l->prop;
      std::stable_sort(p.params.begin(), p.params.end(),
                       [](const auto& a, const auto& b) { return a.name < b.name; });
      out.push_back(where + " " + to_string(p));
    }
    const Component* sub = n.component();
    if (!sub || sub->name == "VTIMEZONE") continue;
    const ical_edit::Prop* rid = sub->prop("RECURRENCE-ID");
    collect(*sub, where + "/" + sub->name + (rid ? "@" + rid->value : ""), out);
  }
}

std::vector<std::string> lines_of(const Object& o) {
  std::vector<std::string> out;
  if (o.calendar()) collect(*o.calendar(), "VCALENDAR", out);
  std::sort(out.begin(), out.end());
  return out;
}

class RadicalePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = radicale_.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
    base_ = "http://127.0.0.1:" + std::to_string(radicale_.port) + "/ann/work/";
    ASSERT_EQ(call("MKCALENDAR", base_, {}, std::nullopt).status, 201);
  }

  net::Response call(std::string method, std::string url, std::vector<std::string> headers,
                     std::optional<std::string_view> body) {
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.headers.push_back("Authorization: Basic YW5uOnB3");  // ann:pw
    r.body = body;
    auto answer = net::perform(r);
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->code, CURLE_OK) << answer->error;
    return *answer;
  }

  testing::StandIn radicale_;
  std::string base_;
};

TEST_F(RadicalePeer, WrittenEventsAreStoredAndReadBackEqual) {
  for (const std::vector<model::EventData>& events : objects()) {
    const std::string text = object_text(events);
    const std::string url = base_ + events.front().uid + ".ics";
    const std::vector<std::string> create = {"If-None-Match: *",
                                             "Content-Type: text/calendar; charset=utf-8"};
    EXPECT_EQ(call("PUT", url, create, text).status, 201) << text;
    EXPECT_EQ(call("PUT", url, create, text).status, 412) << url;  // already there

    const net::Response got = call("GET", url, {}, std::nullopt);
    ASSERT_EQ(got.status, 200) << url;
    const Object stored = Object::parse(got.body);
    ASSERT_FALSE(stored.cut);
    EXPECT_EQ(lines_of(stored), lines_of(Object::parse(text))) << got.body;
    // And the reader finds the same events in what the server keeps as in what was sent.
    const auto sent = read(text, {});
    const auto kept = read(got.body, {});
    ASSERT_TRUE(sent && kept) << got.body;
    EXPECT_EQ(*kept, *sent) << got.body;
    EXPECT_EQ(kept->size(), events.size());
  }
}

}  // namespace
}  // namespace vorel::calendar::ical
