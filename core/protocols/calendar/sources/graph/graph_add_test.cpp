#include "core/protocols/calendar/sources/graph/graph_add.h"

#include <gtest/gtest.h>

#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/graph/graph_freebusy.h"

namespace vorel::calendar::sources::graph {
namespace {

model::Zone zone_called(std::string_view name) { return tz::named(name).value(); }
model::Date date_of(int y, int m, int d) { return model::Date::from_ymd(y, m, d).value(); }

TEST(GraphAdd, IdsOfANewCopy) {
  const std::string goid = add::global_object_id("abc");
  EXPECT_EQ(goid.size(), 76u);
  EXPECT_TRUE(goid.ends_with("=") && !goid.ends_with("=="));
  EXPECT_TRUE(goid.starts_with("BAAAAIIA4AB0xbcQGoLgCA"));  // the class id
  EXPECT_EQ(add::transaction_id("cal", "abc"), add::transaction_id("cal", "abc"));
  EXPECT_NE(add::transaction_id("cal", "abc"), add::transaction_id("other", "abc"));
  EXPECT_EQ(add::transaction_id("cal", "abc").size(), 64u);
  EXPECT_EQ(add::if_match("abc"), "W/\"abc\"");
  EXPECT_EQ(add::if_match("W/\"abc\""), "W/\"abc\"");
}

TEST(GraphAdd, EventBodyCarriesWhatTheCalendarShows) {
  const model::Zone paris = zone_called("Europe/Paris");
  const model::Zone here = zone_called("Asia/Tokyo");
  model::EventData day;
  day.title = "Offsite";
  day.span = model::Span{model::Span::AllDay{date_of(2026, 3, 2), date_of(2026, 3, 3)}};
  auto body = add::event_body(day, CopyAnswer::Decline, here);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["isAllDay"], true);
  EXPECT_EQ((*body)["start"],
            (json{{"dateTime", "2026-03-02T00:00:00"}, {"timeZone", "Asia/Tokyo"}}));
  EXPECT_EQ((*body)["end"]["dateTime"], "2026-03-03T00:00:00");
  EXPECT_EQ((*body)["showAs"], "free");
  EXPECT_FALSE(body->contains("recurrence"));

  model::EventData timed;
  timed.description = "<p>Agenda</p>";
  timed.description_html = true;
  timed.meeting = model::Meeting{.provider = model::MeetingProvider::Teams,
                                 .join_url = "https://teams.microsoft.com/l/meetup-join/x"};
  const model::Date d = date_of(2026, 3, 2);
  timed.span = model::Span{
      model::Span::Timed{{model::WallTime::from_fields(d, 10, 0, 0).value(), paris},
                         {model::WallTime::from_fields(d, 11, 0, 0).value(), model::Zone{}}}};
  body = add::event_body(timed, std::nullopt, here);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["start"],
            (json{{"dateTime", "2026-03-02T10:00:00"}, {"timeZone", "Europe/Paris"}}));
  EXPECT_EQ((*body)["end"]["timeZone"], "Asia/Tokyo");
  EXPECT_EQ((*body)["showAs"], "tentative");
  EXPECT_EQ((*body)["body"]["contentType"], "html");
  EXPECT_TRUE((*body)["body"]["content"].get<std::string>().starts_with("<p><a href="));

  timed.recurrence = model::Recurrence{.rules = {"FREQ=HOURLY"}};
  auto refused = add::event_body(timed, std::nullopt, here);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), add::kCannotRepeat);
}

TEST(GraphAdd, OccurrenceWritesDeleteFirstThenUpdate) {
  const model::Zone paris = zone_called("Europe/Paris");
  model::EventData master;
  master.span = model::Span{model::Span::AllDay{date_of(2026, 3, 2), date_of(2026, 3, 3)}};
  master.recurrence = model::Recurrence{
      .rules = {"FREQ=DAILY"},
      .exdates = {model::Moment{date_of(2026, 3, 5)}, model::Moment{date_of(2026, 3, 4)}}};
  model::EventData changed = master, cancelled = master;
  changed.recurrence.reset();
  changed.recurrence_id = model::Moment{date_of(2026, 3, 6)};
  cancelled.recurrence.reset();
  cancelled.recurrence_id = model::Moment{date_of(2026, 3, 7)};
  cancelled.status = model::EventStatus::Cancelled;
  std::vector<model::EventData> events = {master, changed, cancelled};
  NewCopy copy{.uid = "u", .text = "", .events = events, .address = "", .answer = std::nullopt};
  auto writes = add::occurrence_writes(master, copy);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(*writes[0].recurrence_id, (model::Moment{date_of(2026, 3, 5)}));
  EXPECT_EQ(*writes[1].recurrence_id, (model::Moment{date_of(2026, 3, 4)}));
  EXPECT_EQ(*writes[2].recurrence_id, (model::Moment{date_of(2026, 3, 7)}));
  EXPECT_EQ(writes[2].event, nullptr);
  EXPECT_EQ(writes[3].event, &events[1]);
  (void)paris;
}

TEST(GraphAnswer, BodiesAndProposalFlag) {
  const std::pair<model::Instant, model::Instant> slot{{1772460000, 0}, {1772463600, 0}};
  struct Case {
    Answering answer;
    const char* body;
  };
  const Case cases[] = {
      {{Answering::Word::Decline, "Clash", true, slot},
       R"({"sendResponse":true,"comment":"Clash","proposedNewTime":{
          "start":{"dateTime":"2026-03-02T14:00:00","timeZone":"UTC"},
          "end":{"dateTime":"2026-03-02T15:00:00","timeZone":"UTC"}}})"},
      {{Answering::Word::Accept, std::nullopt, true, slot}, R"({"sendResponse":true})"},
      {{Answering::Word::Maybe, "x", false, slot}, R"({"sendResponse":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_body(c.answer), json::parse(c.body)) << c.body;
}

TEST(GraphFreeBusy, SchedulesFromTheReply) {
  const json reply = json::parse(R"({"value":[
    {"scheduleId":"ANN@example.com","availabilityView":"4444"},
    {"scheduleId":"bob@example.com","scheduleItems":[
      {"status":"busy","start":{"dateTime":"2026-03-02T09:00:00.0000000","timeZone":"UTC"},
                       "end":{"dateTime":"2026-03-02T10:00:00","timeZone":"Mars"}},
      {"status":"Busy","start":{"dateTime":"2026-03-02T09:00:00","timeZone":"UTC"},
                       "end":{"dateTime":"2026-03-02T10:00:00","timeZone":"UTC"}},
      {"status":"free","start":{"dateTime":"2026-03-02T11:00:00","timeZone":"UTC"},
                       "end":{"dateTime":"2026-03-02T12:00:00","timeZone":"UTC"}},
      {"status":"oof","start":{"dateTime":"2026-03-02T11:00","timeZone":"UTC"},
                       "end":{"dateTime":"2026-03-02T12:00:00","timeZone":"UTC"}}]},
    {"scheduleId":"cy@example.com","error":{"responseCode":"SomethingElse","message":""}},
    {"scheduleId":"dee@example.com","scheduleItems":[{"status":"UNKNOWN"}]},
    {"scheduleId":"eve@example.com","availabilityView":"","scheduleItems":[]}]})");
  const std::vector<std::string> who = {"ann@example.com", "bob@example.com", "cy@example.com",
                                        "dee@example.com", "eve@example.com", "fay@example.com"};
  auto got = freebusy::schedules(reply, who);
  ASSERT_EQ(got.size(), 6u);
  using availability::Unknown;
  const Unknown none_there{Unknown::Kind::Failed, "Microsoft 365 has no free/busy for them"};
  EXPECT_EQ(got[0].address, "ann@example.com");
  EXPECT_EQ(std::get<Unknown>(got[0].availability), none_there);
  const auto& blocks = std::get<std::vector<availability::Busy>>(got[1].availability);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].end, (model::Instant{1772445600, 0}));
  EXPECT_EQ(std::get<Unknown>(got[2].availability),
            (Unknown{Unknown::Kind::Failed, "SomethingElse"}));
  EXPECT_EQ(std::get<Unknown>(got[3].availability), none_there);
  EXPECT_TRUE(std::get<std::vector<availability::Busy>>(got[4].availability).empty());
  EXPECT_EQ(std::get<Unknown>(got[5].availability),
            (Unknown{Unknown::Kind::Failed, "Microsoft gave no answer"}));
  EXPECT_EQ(freebusy::unknown(json{{"responseCode", "5009"}}).kind, Unknown::Kind::NotFound);
  EXPECT_EQ(freebusy::unknown(json{{"responseCode", "ErrorProxyRequestNotAllowed"}}).kind,
            Unknown::Kind::NotShared);
}

TEST(GraphFreeBusy, WorkingHoursOfTheMailbox) {
  const model::Zone here = zone_called("Asia/Tokyo");
  struct Case {
    const char* reply;
    std::optional<availability::WorkingHours> hours;
  };
  using availability::WorkingHours;
  using std::chrono::seconds;
  const Case cases[] = {
      {R"({"daysOfWeek":["monday","Friday","someday"],"startTime":"08:00:00.0000000",
           "endTime":"16:30:00","timeZone":{"name":"Pacific Standard Time"}})",
       WorkingHours{17, seconds(8 * 3600), seconds(16 * 3600 + 1800), "America/Los_Angeles"}},
      {R"({"daysOfWeek":[],"startTime":"08:00:00","endTime":"16:00:00","timeZone":{"name":"x"}})",
       WorkingHours{0, seconds(8 * 3600), seconds(16 * 3600), "Asia/Tokyo"}},
      {R"({"startTime":"08:00:00","endTime":"16:00:00"})", std::nullopt},
      {R"({"daysOfWeek":["mon"],"startTime":"08:00","endTime":"16:00:00"})", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(freebusy::working_hours(json::parse(c.reply), here), c.hours) << c.reply;
}

}  // namespace
}  // namespace vorel::calendar::sources::graph
