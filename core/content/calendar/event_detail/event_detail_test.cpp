// The event detail's words: times in one or two zones, the city of a zone, ranges across
// midnight and days, and guests grouped by answer with rooms apart.
#include "core/content/calendar/event_detail/event_detail.h"

#include <gtest/gtest.h>

#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::detail {
namespace {

// Checks the card's wording with small events built in memory, without a store, so open itself is
// not run. This helper makes local times in January 2026, and an empty zone name makes them
// floating. The time tests pass an event's own span through bounds into time_of with Amsterdam as
// the viewer's zone, while the others call repeat_of, city, range and people_of directly. The
// tables carry a name for each case, which is printed when it fails.
model::Local at(int day, int hour, int minute, std::string_view zone) {
  return model::Local{
      *model::WallTime::from_fields(*model::Date::from_ymd(2026, 1, day), hour, minute, 0),
      zone.empty() ? model::Zone::floating() : *tz::zone(zone)};
}

TEST(DetailTime, TimesReadInOneOrTwoZones) {
  const model::Zone here = *tz::zone("Europe/Amsterdam");
  struct Case {
    std::string name;
    model::Local start, end;
    std::string text;
    std::optional<std::string> zone;
  };
  // In January New York is six hours behind Amsterdam and UTC one hour, so 09:00 reads as 15:00
  // and 10:00 here. The UTC case differs in offset too, yet shows one clock because its name is in
  // the list of UTC names.
  const std::vector<Case> cases = {
      {"New York", at(5, 9, 0, "America/New_York"), at(5, 10, 0, "America/New_York"),
       "09:00 to 10:00 New York (15:00 to 16:00 here)", "America/New_York"},
      {"UTC", at(5, 9, 0, "UTC"), at(5, 10, 0, "UTC"), "10:00 to 11:00", std::nullopt},
      {"floating", at(5, 9, 0, ""), at(5, 10, 0, ""), "09:00 to 10:00", std::nullopt},
      {"same offset", at(5, 9, 0, "Europe/Berlin"), at(5, 10, 0, "Europe/Berlin"), "09:00 to 10:00",
       std::nullopt},
      {"to midnight", at(5, 23, 0, "Europe/Amsterdam"), at(6, 0, 0, "Europe/Amsterdam"),
       "23:00 to 00:00", std::nullopt},
      {"two days", at(5, 22, 0, "Europe/Amsterdam"), at(6, 2, 0, "Europe/Amsterdam"),
       "Mon 5 Jan 22:00 to Tue 6 Jan 02:00", std::nullopt},
  };
  for (const auto& c : cases) {
    model::EventData event;
    event.span = model::Span{model::Span::Timed{c.start, c.end}};
    auto time = time_of(event, event.span.bounds(here), here);
    const auto* timed = std::get_if<TimedTime>(&time);
    // A fatal check, since the lines below dereference the pointer.
    ASSERT_TRUE(timed) << c.name;
    EXPECT_EQ(timed->text, c.text) << c.name;
    EXPECT_EQ(timed->zone, c.zone) << c.name;
    // The text names its days exactly when it begins with the start's day.
    EXPECT_EQ(timed->names_days, std::string_view(c.text).starts_with("Mon")) << c.name;
  }
}

TEST(DetailTime, AllDayLastDayIsNeverBeforeTheFirst) {
  const model::Zone here = *tz::zone("Europe/Amsterdam");
  const model::Date fifth = *model::Date::from_ymd(2026, 1, 5);
  // An end on the 6th is the usual exclusive end of a one-day event, and an end on the 5th equals
  // the start. Both must read as the 5th alone.
  for (const model::Date end : {*model::Date::from_ymd(2026, 1, 6), fifth}) {
    model::EventData event;
    event.span = model::Span{model::Span::AllDay{fifth, end}};
    auto time = time_of(event, event.span.bounds(here), here);
    EXPECT_EQ(time, (Time{AllDayTime{fifth, fifth}}));
  }
}

TEST(DetailWords, RepeatTextComesFromRulesOnly) {
  const model::Span monday{model::Span::Timed{at(5, 9, 0, "UTC"), at(5, 10, 0, "UTC")}};
  const model::Moment twelfth{at(12, 9, 0, "UTC")};
  // Each event made here sits on Monday 5 January, which is where the "Monday" in the expected
  // text comes from, as FREQ=WEEKLY gives no day.
  auto event = [&](std::vector<std::string> rules, std::vector<model::Moment> rdates,
                   std::vector<model::Moment> exdates) {
    model::EventData e;
    e.span = monday;
    e.recurrence = model::Recurrence{std::move(rules), std::move(rdates), std::move(exdates)};
    return e;
  };
  model::EventData single;
  single.span = monday;
  model::EventData moved = single;
  // The moved occurrence has no rules of its own, so its repeat text can come only from the master
  // passed beside it.
  moved.recurrence_id = twelfth;
  struct Case {
    std::string name;
    model::EventData event;
    std::optional<model::EventData> master;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"weekly", event({"FREQ=WEEKLY"}, {}, {}), std::nullopt, "Weekly on Monday"},
      {"an occurrence of a weekly series", moved, event({"FREQ=WEEKLY"}, {}, {}),
       "Weekly on Monday"},
      {"an occurrence without its series", moved, std::nullopt, std::nullopt},
      {"a rule without words", event({"FREQ=HOURLY;BYMINUTE=5"}, {}, {}), std::nullopt,
       "Custom repeat"},
      {"an unreadable rule", event({"FREQ=SOMETIMES"}, {}, {}), std::nullopt, "Custom repeat"},
      {"a rule and an added date", event({"FREQ=WEEKLY"}, {twelfth}, {}), std::nullopt,
       "Custom repeat"},
      {"a left-out date alone", event({}, {}, {twelfth}), std::nullopt, std::nullopt},
      {"an added date alone", event({}, {twelfth}, {}), std::nullopt, std::nullopt},
      {"a single event", single, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repeat_of(c.event, c.master), c.text) << c.name;
}

TEST(DetailWords, CitiesAndRanges) {
  EXPECT_EQ(city("America/Argentina/Buenos_Aires"), "Buenos Aires");
  EXPECT_EQ(city("America/New_York"), "New York");
  EXPECT_EQ(city("UTC"), "UTC");
  EXPECT_EQ(range(at(5, 9, 0, "").wall, at(5, 10, 30, "").wall), "09:00 to 10:30");
  // An end at 01:00 is past the midnight that still counts as the same day, so both ends carry
  // their date.
  EXPECT_EQ(range(at(5, 23, 0, "").wall, at(6, 1, 0, "").wall),
            "Mon 5 Jan 23:00 to Tue 6 Jan 01:00");
}

TEST(DetailPeople, GuestsByAnswerWithRoomsApart) {
  auto person = [](std::string address, model::Role role, model::Response response) {
    model::Attendee a;
    a.person.address = std::move(address);
    a.role = role;
    a.response = response;
    return a;
  };
  using R = model::Response;
  // The guest without an answer stands between the two who accepted, which shows that people are
  // gathered by answer and not by runs in the list.
  const std::vector<model::Attendee> attendees = {
      person("a@x", model::Role::Required, R::Accepted),
      person("room@x", model::Role::Room, R::Accepted),
      person("b@x", model::Role::Optional, R::NeedsAction),
      person("c@x", model::Role::Required, R::Accepted),
  };
  People people = people_of(attendees);
  // The size check is fatal so that the indexing below stays within the vector.
  ASSERT_EQ(people.groups.size(), 2u);
  EXPECT_EQ(people.groups[0].response, R::Accepted);
  EXPECT_EQ(people.groups[0].people.size(), 2u);
  EXPECT_EQ(people.groups[1].response, R::NeedsAction);
  ASSERT_EQ(people.rooms.size(), 1u);
  EXPECT_EQ(people.rooms[0].address, "room@x");
  // The room accepted as well, so counting it would give 3 accepted.
  EXPECT_EQ(people.responses, "2 accepted, 1 no answer");
}

}  // namespace
}  // namespace vorel::calendar::detail
