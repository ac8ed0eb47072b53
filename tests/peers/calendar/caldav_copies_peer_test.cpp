// Copies of invitations in a CalDAV calendar against a real server, Radicale on loopback
// (tests/peers/servers/radicale): a copy added under its own name with the user's answer, added
// twice without a second object, replaced by a newer version, answered with only the user's line
// changed, answered again after another client changed it (the newer version kept), a stale
// replace reported instead of written, and removed; one occurrence taken out of a series (the
// series written back with an EXDATE), with a stale version reported instead of written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/calendar/sources/caldav/caldav_add.h"
#include "core/protocols/net/http.h"
#include "tests/support/peers.h"
#include "tests/support/peers/caldav_source.h"
#include "tests/support/peers/standin.h"

namespace vorel::calendar::sources::caldav {
namespace {

constexpr std::string_view kStandup =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Loopback organizer//EN\r\n"
    "METHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:standup-7f3a@example.org\r\n"
    "DTSTAMP:20261101T120000Z\r\n"
    "DTSTART:20261105T090000Z\r\n"
    "DTEND:20261105T093000Z\r\n"
    "RRULE:FREQ=DAILY;COUNT=5\r\n"
    "SUMMARY:Stand-up\r\n"
    "ORGANIZER;CN=Olga:mailto:olga@example.org\r\n"
    "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
    "SEQUENCE:0\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

class CalDavCopiesPeer : public testing::CalDavSource {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CalDavSource::SetUp());
    if (std::string why = radicale_.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
    server_ = "http://127.0.0.1:" + std::to_string(radicale_.port) + "/";
    calendar_.remote_id = server_ + "ann/work/";
    ASSERT_EQ(as_other_client("MKCALENDAR", "ann/work/", std::nullopt).status, 201);
  }

  // A request as another calendar app makes it, with ann's password sent at once.
  net::Response as_other_client(std::string method, std::string path,
                                std::optional<std::string> body) {
    net::Request r;
    r.method = std::move(method);
    r.url = server_ + path;
    r.headers = {"Authorization: Basic YW5uOnB3", "Content-Type: text/calendar; charset=utf-8"};
    r.body = body;
    auto answer = net::perform(r);
    EXPECT_TRUE(answer && answer->code == CURLE_OK) << path;
    return answer ? *answer : net::Response{};
  }

  // The stored item the calendar sync would keep for an object as written.
  static rsvp::Stored stored_from(const Upsert& object) {
    rsvp::Stored item;
    item.remote_id = object.remote_id;
    item.etag = object.etag;
    item.raw = object.raw;
    item.data = object.events.at(0);
    return item;
  }

  testing::StandIn radicale_;
  std::string server_;
  model::Calendar calendar_;
};

TEST_F(CalDavCopiesPeer, AddsReplacesAnswersAndRemovesACopy) {
  CalDav dav = source(server_);
  const std::string name = add::resource_name("standup-7f3a@example.org");
  const std::string path = "ann/work/" + name;

  // Added with the user's answer, under the name its UID gives.
  auto events = ical::read(kStandup, {});
  ASSERT_TRUE(events.has_value());
  NewCopy copy{"standup-7f3a@example.org", kStandup, *events, "ann@example.com",
               CopyAnswer::Accept};
  auto created = on_virtual_time(dav.create(calendar_, copy));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(created->stored.remote_id, "/" + path);
  ASSERT_TRUE(created->stored.etag.has_value());
  ASSERT_EQ(created->stored.events.size(), 1u);
  EXPECT_EQ(created->stored.events[0].my_response(), model::Response::Accepted);
  net::Response held = as_other_client("GET", path, std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("PARTSTAT=ACCEPTED"), std::string::npos) << held.body;
  EXPECT_EQ(held.body.find("METHOD"), std::string::npos) << held.body;

  // An invitation with no event is refused before anything is written.
  NewCopy nothing{"nothing@example.org", "", {}, "ann@example.com", std::nullopt};
  auto no_event = on_virtual_time(dav.create(calendar_, nothing));
  ASSERT_FALSE(no_event);
  EXPECT_EQ(no_event.error().text(), "The invitation has no event to add.");

  // Added again: the name is taken (If-None-Match: *), and the copy there comes back.
  auto again = on_virtual_time(dav.create(calendar_, copy));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->stored.remote_id, created->stored.remote_id);
  EXPECT_EQ(again->stored.etag, created->stored.etag);

  // Replaced by the organizer's newer version.
  const std::string newer =
      text::replace_all(text::replace_all(kStandup, "SEQUENCE:0", "SEQUENCE:1"), "SUMMARY:Stand-up",
                        "SUMMARY:Stand-up (new room)");
  auto newer_events = ical::read(newer, {});
  ASSERT_TRUE(newer_events.has_value());
  copy = NewCopy{"standup-7f3a@example.org", newer, *newer_events, "ann@example.com",
                 CopyAnswer::Accept};
  const rsvp::Stored first = stored_from(created->stored);
  auto replaced = on_virtual_time(dav.replace(calendar_, first, std::span(&first, 1), copy));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  const auto* written = std::get_if<Written>(&*replaced);
  ASSERT_TRUE(written && written->stored);
  EXPECT_EQ(written->stored->events.at(0).sequence, 1);
  EXPECT_EQ(written->stored->events.at(0).title, "Stand-up (new room)");
  EXPECT_NE(written->stored->etag, created->stored.etag);

  // Answered: the user's PARTSTAT changes, every other byte of the stored object stays.
  rsvp::Target target;
  target.stored = stored_from(*written->stored);
  target.address = "ann@example.com";
  rsvp::Rsvp decline;
  decline.answer = rsvp::Answer::Decline;
  decline.notify = false;
  auto answered = on_virtual_time(dav.answer(calendar_, target, decline));
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  EXPECT_EQ(answered->remote_id, "/" + path);
  ASSERT_TRUE(answered->change.has_value());
  const Upsert& after = std::get<Upsert>(*answered->change);
  EXPECT_EQ(*after.raw, text::replace_all(*target.stored.raw, "PARTSTAT=ACCEPTED;RSVP=TRUE",
                                          "PARTSTAT=DECLINED;RSVP=TRUE"));
  EXPECT_EQ(after.events.at(0).my_response(), model::Response::Declined);
  held = as_other_client("GET", path, std::nullopt);
  EXPECT_NE(held.body.find("PARTSTAT=DECLINED"), std::string::npos) << held.body;

  // Another app changes the meeting; the stored version is now stale. The answer loses its
  // first write, reads the newer version and answers on it.
  ASSERT_EQ(as_other_client("PUT", path,
                            text::replace_all(*after.raw, "SUMMARY:Stand-up (new room)",
                                              "SUMMARY:Stand-up (moved by another app)"))
                    .status /
                100,
            2);
  rsvp::Target stale = target;
  stale.stored = stored_from(after);
  rsvp::Rsvp tentative;
  tentative.answer = rsvp::Answer::Tentative;
  tentative.notify = false;
  auto retried = on_virtual_time(dav.answer(calendar_, stale, tentative));
  ASSERT_TRUE(retried.has_value()) << retried.error().text();
  const Upsert& kept = std::get<Upsert>(*retried->change);
  EXPECT_EQ(kept.events.at(0).title, "Stand-up (moved by another app)");
  EXPECT_EQ(kept.events.at(0).my_response(), model::Response::Tentative);

  // A replace from the stale version is reported, not written over the newer one.
  const rsvp::Stored old = stored_from(after);
  auto refused = on_virtual_time(dav.replace(calendar_, old, std::span(&old, 1), copy));
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_TRUE(std::holds_alternative<Changed>(*refused));
  held = as_other_client("GET", path, std::nullopt);
  EXPECT_NE(held.body.find("moved by another app"), std::string::npos) << held.body;
  EXPECT_NE(held.body.find("PARTSTAT=TENTATIVE"), std::string::npos) << held.body;

  // Removed, and a second removal finds it gone.
  auto removed = on_virtual_time(dav.remove(calendar_, kept.remote_id));
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_TRUE(std::holds_alternative<Removed>(*removed));
  EXPECT_EQ(as_other_client("GET", path, std::nullopt).status, 404);
  auto twice = on_virtual_time(dav.remove(calendar_, kept.remote_id));
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  EXPECT_EQ(*twice, (RemoveOutcome{Gone{Gone::Kind::AlreadyGone, std::nullopt}}));
}

// 09:00 UTC on a day of the stand-up series.
model::Moment standup_on(int day) {
  return model::Moment{
      model::Local{*model::WallTime::from_fields(*model::Date::from_ymd(2026, 11, day), 9, 0, 0),
                   *tz::zone("UTC")}};
}

TEST_F(CalDavCopiesPeer, ANameTakenByAnotherEventIsNeverTakenForTheCopy) {
  CalDav dav = source(server_);
  const std::string path = "ann/work/" + add::resource_name("standup-7f3a@example.org");
  // Another app put an unrelated event where the copy would go.
  const std::string other =
      text::replace_all(text::replace_all(kStandup, "standup-7f3a@example.org", "dentist@example"),
                        "METHOD:REQUEST\r\n", "");
  ASSERT_EQ(as_other_client("PUT", path, other).status, 201);
  auto events = ical::read(kStandup, {});
  ASSERT_TRUE(events.has_value());
  const NewCopy copy{"standup-7f3a@example.org", kStandup, *events, "ann@example.com",
                     std::nullopt};
  auto created = on_virtual_time(dav.create(calendar_, copy));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(),
            "Your calendar already has another event where Vorel would put this one.");
  const std::string held = as_other_client("GET", path, std::nullopt).body;
  EXPECT_NE(held.find("UID:dentist@example"), std::string::npos) << held;
  EXPECT_EQ(held.find("standup-7f3a"), std::string::npos) << held;
}

TEST_F(CalDavCopiesPeer, OneOccurrenceIsTakenOutOfTheSeriesThenTheWholeCopy) {
  Source dav(Source::Kind::CalDav, std::make_unique<CalDav>(source(server_)));
  const std::string path = "ann/work/" + add::resource_name("standup-7f3a@example.org");
  auto events = ical::read(kStandup, {});
  ASSERT_TRUE(events.has_value());
  const NewCopy copy{"standup-7f3a@example.org", kStandup, *events, "ann@example.com",
                     CopyAnswer::Accept};
  auto created = on_virtual_time(dav.create(calendar_, copy));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const rsvp::Stored first = stored_from(created->stored);

  // The third day goes: the series comes back with an EXDATE, quieted, to store at once.
  const rsvp::Target third{first, "ann@example.com", rsvp::Unstored{}, standup_on(7)};
  auto removed = on_virtual_time(dav.remove(calendar_, third));
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  const Gone& rewritten = std::get<Gone>(*removed);
  ASSERT_EQ(rewritten.kind, Gone::Kind::Rewritten);
  ASSERT_TRUE(rewritten.rewritten && rewritten.rewritten->etag);
  const model::EventData& series = rewritten.rewritten->events.at(0);
  ASSERT_TRUE(series.recurrence.has_value());
  EXPECT_EQ(series.recurrence->exdates, std::vector<model::Moment>{standup_on(7)});
  EXPECT_EQ(series.my_response(), model::Response::Accepted);
  net::Response held = as_other_client("GET", path, std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("EXDATE:20261107T090000Z"), std::string::npos) << held.body;
  EXPECT_NE(held.body.find("SCHEDULE-AGENT=CLIENT"), std::string::npos) << held.body;

  // Taken out already: nothing to write.
  const rsvp::Stored second = stored_from(*rewritten.rewritten);
  const rsvp::Target again{second, "ann@example.com", rsvp::Unstored{}, standup_on(7)};
  auto twice = on_virtual_time(dav.remove(calendar_, again));
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  EXPECT_EQ(*twice, (RemoveOutcome{Gone{Gone::Kind::AlreadyGone, std::nullopt}}));

  // From the version before the EXDATE, the server's newer object is never overwritten.
  const rsvp::Target stale{first, "ann@example.com", rsvp::Unstored{}, standup_on(8)};
  auto refused = on_virtual_time(dav.remove(calendar_, stale));
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(*refused, (RemoveOutcome{Gone{Gone::Kind::Changed, std::nullopt}}));
  EXPECT_EQ(as_other_client("GET", path, std::nullopt).body, held.body);

  // An occurrence with an override of its own (an answer made it) loses the override too.
  rsvp::Rsvp maybe;
  maybe.answer = rsvp::Answer::Tentative;
  maybe.notify = false;
  const rsvp::Target fourth{second, "ann@example.com", rsvp::Unstored{}, standup_on(8)};
  auto answered = on_virtual_time(dav.answer(calendar_, fourth, maybe));
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  const Upsert& with_override = std::get<Upsert>(*answered->change);
  ASSERT_EQ(with_override.events.size(), 2u);
  const rsvp::Stored third_version = stored_from(with_override);
  rsvp::Stored own_row = third_version;
  own_row.data = with_override.events.at(1);
  const rsvp::Target overridden{third_version, "ann@example.com", rsvp::Overridden{own_row},
                                standup_on(8)};
  auto dropped = on_virtual_time(dav.remove(calendar_, overridden));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().text();
  const Gone& out = std::get<Gone>(*dropped);
  ASSERT_EQ(out.kind, Gone::Kind::Rewritten);
  ASSERT_EQ(out.rewritten->events.size(), 1u);
  EXPECT_EQ(out.rewritten->events[0].recurrence->exdates.size(), 2u);
  held = as_other_client("GET", path, std::nullopt);
  EXPECT_EQ(held.body.find("RECURRENCE-ID"), std::string::npos) << held.body;
  EXPECT_NE(held.body.find("EXDATE:20261108T090000Z"), std::string::npos) << held.body;

  // The whole copy, already quiet: one DELETE under the stored version.
  const rsvp::Target whole{stored_from(*out.rewritten), "ann@example.com", rsvp::Whole{}, {}};
  auto gone = on_virtual_time(dav.remove(calendar_, whole));
  ASSERT_TRUE(gone.has_value()) << gone.error().text();
  EXPECT_TRUE(std::holds_alternative<Removed>(*gone));
  EXPECT_EQ(as_other_client("GET", path, std::nullopt).status, 404);

  // An object another app wrote, not quiet yet, is written quiet first, then deleted under the
  // version that write gave.
  const std::string plain = text::replace_all(std::string(kStandup), "METHOD:REQUEST\r\n", "");
  ASSERT_EQ(as_other_client("PUT", "ann/work/plain.ics", plain).status / 100, 2);
  const CalDav reader = source(server_);
  auto there = on_virtual_time(reader.versioned(server_ + "ann/work/plain.ics", "Remove it"));
  ASSERT_TRUE(there.has_value() && there->has_value());
  rsvp::Stored other;
  other.remote_id = "/ann/work/plain.ics";
  other.etag = (*there)->second;
  other.raw = (*there)->first;
  other.data = ical::read((*there)->first, {}).value().at(0);
  const rsvp::Target theirs{other, "ann@example.com", rsvp::Whole{}, {}};
  auto deleted = on_virtual_time(dav.remove(calendar_, theirs));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
  EXPECT_TRUE(std::holds_alternative<Removed>(*deleted));
  EXPECT_EQ(as_other_client("GET", "ann/work/plain.ics", std::nullopt).status, 404);
}

}  // namespace
}  // namespace vorel::calendar::sources::caldav
