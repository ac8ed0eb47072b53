// Tests of the calendar store's events against a real store: items applied and removed as syncs
// report them, the recurrence-id text, the placement of series in the occurrence index, and the
// range query the views read (merging of copies, overlap at the edges, order, query plans).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/item_batch.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::calendar {
namespace {

namespace cm = ::vorel::calendar::model;
namespace ctz = ::vorel::calendar::tz;

// value() gives up on a name the zone data doesn't know, so a misspelt zone stops the test at once
// and doesn't leave it running in some other zone.
Zone zone_named(const char* name) { return ctz::named(name).value(); }

cm::Date ymd(int y, int m, int d) { return cm::Date::from_ymd(y, m, d).value(); }

// The second is fixed at zero and the minute defaults to zero, so at(ams_, 2026, 6, 1, 9) is
// 09:00:00 on the wall in that zone. Impossible fields fail in value().
cm::Local at(Zone zone, int y, int mo, int d, int h, int mi = 0) {
  return cm::Local{cm::WallTime::from_fields(ymd(y, mo, d), h, mi, 0).value(), zone};
}

// The title is copied from e.uid because the parameter has been moved from by then. With title and
// UID equal, a test can recognise a row by its title column, and a changed title stands out.
EventData timed_event(std::string uid, cm::Local start, cm::Local end) {
  EventData e;
  e.uid = std::move(uid);
  e.title = e.uid;
  e.span = cm::Span{cm::Span::Timed{start, end}};
  return e;
}

// The end date is exclusive: 1 June to 2 June is a single day. The range test relies on this when
// it leaves out an event that ends on the first day asked for.
EventData day_event(std::string uid, cm::Date start, cm::Date end) {
  EventData e;
  e.uid = std::move(uid);
  e.title = e.uid;
  e.span = cm::Span{cm::Span::AllDay{start, end}};
  return e;
}

// COUNT=4 fixes how many occurrences the tests may expect: a start on 1 June gives 1, 8, 15 and 22
// June. The event is taken by value, so the caller's copy stays a single event.
EventData weekly(EventData e) {
  e.recurrence = cm::Recurrence{{"FREQ=WEEKLY;COUNT=4"}, {}, {}};
  return e;
}

// An override of `master`'s occurrence at `original`, moved by `hours`.
EventData moved(const EventData& master, cm::Local original, int hours) {
  // Starting from a full copy means the override inherits the UID, title, attendees and status. A
  // test that wants any of these to differ has to change it afterwards. The recurrence is cleared
  // so that the override doesn't repeat by itself.
  EventData o = master;
  o.recurrence.reset();
  o.recurrence_id = cm::Moment{original};
  // The master must be timed; std::get throws for an all-day span.
  const auto& span = std::get<cm::Span::Timed>(master.span.value);
  auto shift = [&](cm::Local l) {
    // The wall time is read as if it were UTC, shifted, and turned back, so `hours` counts hours
    // on the clock face and no change of offset in the zone can alter the result.
    const int64_t s = cm::Instant::at_utc(l.wall).seconds + hours * 3600;
    return cm::Local{cm::Instant::from_unix(s)->utc(), l.zone};
  };
  // The length comes from the master's wall times, so the override lasts as long as its master.
  // For a 09:00 to 10:00 master and an original at 09:00 moved by 2, the length is 3600 and the
  // override runs from 11:00 to 12:00.
  const int64_t len =
      cm::Instant::at_utc(span.end.wall).seconds - cm::Instant::at_utc(span.start.wall).seconds;
  cm::Local start = shift(original);
  cm::Local end{cm::Instant::from_unix(cm::Instant::at_utc(start.wall).seconds + len)->utc(),
                start.zone};
  o.span = cm::Span{cm::Span::Timed{start, end}};
  return o;
}

// Amsterdam; calendars 1 (Google), 2 (Microsoft 365), 3 (CalDAV, hidden) and 4 (CalDAV).
class CalendarEventsTest : public testing::StoreFixture {
 protected:
  // Tests refer to these calendars by number. Their sources matter where copies of one meeting are
  // merged, and calendar 3 is hidden so that tests can show its events stay out of the range
  // query.
  void SetUp() override {
    sql("INSERT INTO calendar (id, source, remote_id, name, shown) VALUES "
        "(1, 'google', 'g', 'G', 1), (2, 'graph', 'm', 'M', 1), (3, 'caldav', 'c', 'C', 0), "
        "(4, 'caldav', 'd', 'D', 1);");
  }

  const Zone ams_ = zone_named("Europe/Amsterdam");
  // Built around a fixed date, not the current time, so that the occurrences the tests count in
  // June 2026 stay inside it whenever the tests run. Its start is also the threshold the
  // stale-series test compares with.
  const Horizon horizon_ =
      Horizon::around(cm::Instant::at_utc(cm::WallTime{ymd(2026, 6, 1)}), ams_);

  // Runs f in a write on the store and records a failure if it returns an error. EXPECT lets the
  // test go on, so callers still have to deal with a result that holds no value.
  template <class F>
  auto must(F&& f) {
    auto got = write(std::forward<F>(f));
    EXPECT_TRUE(got) << got.error().text();
    return got;
  }
  // True means that the item was written or deleted, false that it was found unchanged. An error
  // also gives false, but must() has recorded a failure by then, so the two can't be confused in a
  // passing test.
  bool apply(int64_t cal, std::string_view remote, std::optional<std::string> etag,
             std::vector<EventData> events) {
    return must([&](Connection& c) {
             return apply_item(c, CalendarId{cal}, remote, etag, events, std::nullopt, horizon_);
           })
        .value_or(false);
  }
  // Without item_only, the overrides filed under this item through their master_id go too. False
  // means nothing was stored under that id in that calendar.
  bool remove(int64_t cal, std::string_view remote, bool item_only) {
    return must([&](Connection& c) {
             return remove_item(c, CalendarId{cal}, remote, item_only, horizon_);
           })
        .value_or(false);
  }
  // Places one series again from its stored rows. The batch tests use it as the reference that the
  // batch's own placement must match.
  void rebuild(int64_t cal, std::string_view uid) {
    must([&](Connection& c) { return rebuild_series(c, CalendarId{cal}, uid, horizon_); });
  }
  // (series_id, event_id) of every occurrence row, in insertion order.
  std::vector<std::tuple<int64_t, int64_t>> rows() {
    return read([](Connection& c) {
             return c.query_all<std::tuple<int64_t, int64_t>>(
                 "SELECT series_id, event_id FROM occurrence ORDER BY rowid");
           })
        .value();
  }
  // The statement has to give one text column. Numbers are turned into text in the SQL itself.
  std::vector<std::string> row_texts(std::string_view sql_text) {
    return read([&](Connection& c) { return c.query_all<std::string>(sql_text); }).value();
  }
  // The empty default finds a master or single event, as those are stored with an empty recurrence
  // id. No calendar is named in the lookup, so a remote id should be used in one calendar only by
  // a test that calls this. Ids are best read after the last write of the item.
  int64_t id_of(std::string_view remote, std::string_view recurrence_id = "") {
    return read([&](Connection& c) {
             return c.query_one<int64_t>(
                 "SELECT id FROM event WHERE remote_id = ?1 AND recurrence_id = ?2", remote,
                 recurrence_id);
           })
        .value();
  }
  // `end` is exclusive, so equal dates ask for nothing. On an error the failure is recorded and an
  // empty list returned.
  std::vector<OccurrenceRow> range(cm::Date first, cm::Date end) {
    auto got = read([&](Connection& c) { return occurrences(c, first, end, ams_); });
    EXPECT_TRUE(got) << got.error().text();
    return got.value_or(std::vector<OccurrenceRow>{});
  }
};

TEST(RecurrenceIdText, WritesEachKindAndReadsBackOnlyWhatItWrites) {
  const Zone ams = zone_named("Europe/Amsterdam");
  const auto wall = cm::WallTime::from_fields(ymd(2026, 3, 14), 9, 30, 5).value();
  struct Case {
    std::optional<cm::Moment> moment;
    std::string text;
  };
  // A date alone is eight digits, a floating time has no suffix, and a zoned time adds a space and
  // the zone's name. The year 812 shows the padding to four digits, without which the text would
  // be one digit short and couldn't be read back.
  const Case written[] = {
      {cm::Moment{ymd(2026, 3, 14)}, "20260314"},
      {cm::Moment{cm::Local{wall, Zone::floating()}}, "20260314T093005"},
      {cm::Moment{cm::Local{wall, ams}}, "20260314T093005 Europe/Amsterdam"},
      {cm::Moment{ymd(812, 1, 2)}, "08120102"},
  };
  // Checked in both directions, because the text is what identifies an override's row and has to
  // lead back to the same moment.
  for (const auto& c : written) {
    EXPECT_EQ(moment_text(*c.moment), c.text);
    EXPECT_EQ(moment_from_text(c.text), c.moment) << c.text;
  }
  // Among these are a zone that doesn't exist, a zone after a bare date, 30 February, a time
  // without seconds, a trailing space with no zone, and hour 25. "+0260314" has the right length
  // of eight, so a check of length alone would let it through to a number parser that accepts
  // signs.
  for (const char* bad :
       {"", "20260314T093005 Mars/Olympus", "20260314 Europe/Amsterdam", "20260230", "2026031",
        "20260314T0930", "20260314X093005", "+0260314", "20260314T093005 ", "20260314T250000"}) {
    EXPECT_EQ(moment_from_text(bad), std::nullopt) << bad;
  }
}

TEST_F(CalendarEventsTest, EtagSkipsTheItemOnlyWhenEveryStoredRowCarriesIt) {
  // The item holds two rows, master and override. Leaving the override out of later calls makes a
  // rewrite visible: the count drops from 2 to 1 if the item was written and stays at 2 if it was
  // skipped.
  const auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  const auto over = moved(master, at(ams_, 2026, 6, 8, 9), 2);
  EXPECT_TRUE(apply(1, "r", "a", {master, over}));  // nothing stored yet: inserted
  EXPECT_FALSE(apply(1, "r", "a", {master}));       // unchanged: the override stays
  EXPECT_EQ(count("event"), 2);
  // One of the two rows loses its tag while the master still carries "a". Judging by the master
  // alone would skip the item here.
  sql("UPDATE event SET etag = NULL WHERE recurrence_id <> ''");
  EXPECT_TRUE(apply(1, "r", "a", {master}));
  EXPECT_EQ(count("event"), 1);
  EXPECT_TRUE(apply(1, "r", std::nullopt, {master}));  // no tag: always rewritten
}

TEST_F(CalendarEventsTest, EmptyEventListDeletesTheItemAndItsOccurrences) {
  apply(1, "r", "a", {timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10))});
  ASSERT_EQ(count("occurrence"), 1);
  // The tag differs from the stored "a", so the call can't be taken for an unchanged item. The
  // record in series_built has to go along with the rows, or the series would count as placed with
  // no event behind it.
  EXPECT_TRUE(apply(1, "r", "b", {}));
  EXPECT_EQ(count("event"), 0);
  EXPECT_EQ(count("occurrence"), 0);
  EXPECT_EQ(count("series_built"), 0);
}

TEST_F(CalendarEventsTest, ItemShrinkingToOneEventIsPlacedFromThatRowAlone) {
  const auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  // Beside its own series the item holds a moved occurrence of a series stored under "s".
  auto other = weekly(timed_event("w", at(ams_, 2026, 6, 2, 9), at(ams_, 2026, 6, 2, 10)));
  apply(1, "s", std::nullopt, {other});
  apply(1, "r", std::nullopt,
        {master, moved(master, at(ams_, 2026, 6, 8, 9), 1),
         moved(master, at(ams_, 2026, 6, 15, 9), 1), moved(other, at(ams_, 2026, 6, 9, 9), 2)});
  // Four rows for "u" and four for "w". A moved occurrence replaces the one it overrides, so
  // overrides add nothing to the count.
  ASSERT_EQ(count("occurrence"), 8);
  auto single = timed_event("u", at(ams_, 2026, 6, 3, 9), at(ams_, 2026, 6, 3, 10));
  EXPECT_TRUE(apply(1, "r", std::nullopt, {single}));
  EXPECT_EQ(count("event"), 2);
  // Read only now, after the item has been written again, so that the ids are those of the rows
  // present.
  const int64_t u = id_of("r"), w = id_of("s");
  // "u" is now one event with one row. The override of "w" left with item "r", so "w" must be
  // placed again although its own item wasn't applied: its four rows all point at the master,
  // including the one for 9 June.
  EXPECT_EQ(rows(),
            (std::vector<std::tuple<int64_t, int64_t>>{{u, u}, {w, w}, {w, w}, {w, w}, {w, w}}));
}

TEST_F(CalendarEventsTest, SameRecurrenceIdTwiceInOneItemKeepsTheLater) {
  const auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  // Both overrides stand for the occurrence of 8 June at 09:00 and differ in where they move it,
  // to 10:00 or to 12:00.
  auto first = moved(master, at(ams_, 2026, 6, 8, 9), 1);
  auto later = moved(master, at(ams_, 2026, 6, 8, 9), 3);
  later.title = "later";
  apply(1, "r", std::nullopt, {master, first, later});
  EXPECT_EQ(row_texts("SELECT title FROM event ORDER BY id"),
            (std::vector<std::string>{"u", "later"}));
  // 1, 8, 15 and 22 June: the dropped override leaves no row of its own behind.
  EXPECT_EQ(count("occurrence"), 4);
}

TEST_F(CalendarEventsTest, RemovingAMasterTakesItsFiledOverridesUnlessItemOnly) {
  const auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  auto filed = moved(master, at(ams_, 2026, 6, 8, 9), 1);
  // This must equal the master's remote id. The override is stored as an item of its own, so this
  // field is what ties its removal to the master's.
  filed.master_id = "r";
  for (bool item_only : {false, true}) {
    SCOPED_TRACE(item_only);
    apply(1, "r", std::nullopt, {master});
    apply(1, "o", std::nullopt, {filed});
    apply(2, "o2", std::nullopt, {filed});  // another calendar's row is never touched
    EXPECT_TRUE(remove(1, "r", item_only));
    const std::vector<std::string> left =
        item_only ? std::vector<std::string>{"o", "o2"} : std::vector<std::string>{"o2"};
    // With item_only the override in calendar 1 outlives its master. It then stands alone with one
    // row, beside the one in calendar 2, which makes 2 occurrences; otherwise only calendar 2's is
    // left.
    EXPECT_EQ(row_texts("SELECT remote_id FROM event ORDER BY id"), left);
    // What is left of the series in calendar 1 is placed on its own.
    EXPECT_EQ(count("occurrence"), item_only ? 2 : 1);
    // Empties the store for the second pass; the occurrence rows go with their events through the
    // cascade.
    sql("DELETE FROM event");
  }
}

TEST_F(CalendarEventsTest, RemovingWhatIsNotStoredReportsNothingAndChangesNothing) {
  apply(1, "r", "a", {timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10))});
  EXPECT_FALSE(remove(1, "gone", false));
  // The remote id exists, but in calendar 1: items are looked up by calendar and remote id
  // together.
  EXPECT_FALSE(remove(2, "r", true));
  EXPECT_EQ(count("event"), 1);
  EXPECT_EQ(count("occurrence"), 1);
}

// Every occurrence row, with its events named by remote id and recurrence id, in a fixed order.
constexpr std::string_view kPlacedRows =
    "SELECT o.calendar_id || ' ' || s.remote_id || '/' || s.recurrence_id || ' ' || e.remote_id "
    "|| '/' || e.recurrence_id || ' ' || ifnull(o.start_utc, '-') || ' ' || ifnull(o.end_utc, "
    "'-') || ' ' || ifnull(o.start_day, '-') || ' ' || ifnull(o.end_day, '-') || ' ' || o.busy "
    "AS r FROM occurrence o JOIN event s ON s.id = o.series_id JOIN event e ON e.id = o.event_id "
    "ORDER BY r";

// A batch places what it writes without reading it back where it can, and reads back the series
// that several of its items or stored items share: either way the occurrence rows must be those
// that placing each series from the store gives.
TEST_F(CalendarEventsTest, ABatchPlacesItsSeriesAsPlacingThemFromTheStoreDoes) {
  const Zone utc = zone_named("UTC"), floating = Zone::floating();
  auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  // The weekly dates are 1, 8, 15 and 22 June. Excluding the 15th and adding the 3rd leaves 1, 3,
  // 8 and 22 June, so both lists affect the placement.
  master.recurrence->exdates = {cm::Moment{at(ams_, 2026, 6, 15, 9)}};
  master.recurrence->rdates = {cm::Moment{at(ams_, 2026, 6, 3, 9)}};
  master.attendees = {
      cm::Attendee{{"me@a.org", ""}, cm::Role::Required, cm::Response::Declined, "", true}};
  // Built after the attendees are set, because it copies them. Its answer is then changed, so that
  // master and override differ and a mix-up of their data can show in the rows.
  auto over = moved(master, at(ams_, 2026, 6, 8, 9), 2);
  over.attendees[0].response = cm::Response::Accepted;
  auto graph = master;
  graph.uid = "m";
  auto filed = moved(graph, at(ams_, 2026, 6, 22, 9), 1);
  // Matches the remote id under which the batch stores the master below.
  filed.master_id = "graph-master";
  // Crosses midnight, from 23:30 to 01:00, in a time without a zone.
  auto idle = timed_event("f", at(floating, 2026, 6, 2, 23, 30), at(floating, 2026, 6, 3, 1));
  idle.show_as = cm::ShowAs::Free;
  auto days = day_event("d", ymd(2026, 5, 30), ymd(2026, 6, 2));
  days.recurrence = cm::Recurrence{{"FREQ=YEARLY;COUNT=3"}, {}, {}};
  auto gone = timed_event("g", at(utc, 2026, 6, 4, 8), at(utc, 2026, 6, 4, 9));
  gone.status = cm::EventStatus::Cancelled;
  auto two = weekly(timed_event("t", at(utc, 2026, 6, 5, 8), at(utc, 2026, 6, 5, 9)));
  auto twice = moved(two, at(utc, 2026, 6, 12, 8), 4);
  auto shared = timed_event("v", at(utc, 2026, 7, 1, 8), at(utc, 2026, 7, 1, 9));

  // Stored before the batch: a series whose override the batch adds as an item of its own, an
  // item the batch replaces, and one it removes.
  apply(4, "shared", std::nullopt, {weekly(shared)});
  apply(4, "replaced", std::nullopt,
        {timed_event("old", at(utc, 2026, 6, 1, 8), at(utc, 2026, 6, 1, 9))});
  // Has the same UID, "g", as the event that replaces "old" in the batch. The series is therefore
  // touched by two items, one written and one removed, and must end with the written one.
  apply(4, "removed", std::nullopt, {gone});
  must([&](Connection& c) -> Result<void> {
    // The batch lives inside a single write. Items are applied in the order listed, and finish()
    // comes after the last of them; an error from any step leaves the lambda and fails the write.
    ItemBatch batch(c, CalendarId{4}, horizon_);
    struct Item {
      std::string remote_id;
      std::vector<EventData> events;
    };
    const Item items[] = {
        {"series", {master, over}},  // a master with its override, in hand
        {"graph-master", {graph}},   // a master and its override as two items
        {"graph-over", {filed}},
        {"free", {idle}},              // floating, shown as free
        {"days", {days}},              // all-day and yearly
        {"replaced", {gone}},          // replaced by a cancelled event
        {"dup", {two, twice, twice}},  // one recurrence id twice: one row stays
        {"shared-over", {moved(weekly(shared), at(utc, 2026, 7, 8, 8), 1)}},
    };
    for (const auto& item : items)
      VOREL_TRY(batch.apply(item.remote_id, std::nullopt, item.events, std::nullopt));
    VOREL_ASSIGN(bool removed, batch.remove("removed", false));
    EXPECT_TRUE(removed);
    return batch.finish();
  });
  const auto batched = row_texts(kPlacedRows);
  // Guards against comparing two nearly empty lists, which would agree without proving anything.
  EXPECT_GT(batched.size(), 10u);
  // "old" no longer has an event, as its item now holds "g". Rebuilding it checks that a series
  // with nothing stored adds no rows.
  for (const char* uid : {"u", "m", "f", "d", "g", "t", "old", "v"}) rebuild(4, uid);
  EXPECT_EQ(row_texts(kPlacedRows), batched);
  // "g" is listed because its cancelled event is still stored, and "old" is absent because nothing
  // is left of it.
  EXPECT_EQ(row_texts("SELECT uid FROM series_built ORDER BY uid"),
            (std::vector<std::string>{"d", "f", "g", "m", "t", "u", "v"}));
}

// A calendar empty when its batch begins has nothing stored to count: only what the batch itself
// wrote earlier (an item written again, removed and written back, a UID two items share) must be
// counted and read back.
TEST_F(CalendarEventsTest, ABatchIntoAnEmptyCalendarPlacesAsTheStoreDoes) {
  const Zone utc = zone_named("UTC");
  auto master = weekly(timed_event("u", at(utc, 2026, 6, 1, 9), at(utc, 2026, 6, 1, 10)));
  auto over = moved(master, at(utc, 2026, 6, 8, 9), 2);
  auto graph = weekly(timed_event("m", at(utc, 2026, 6, 2, 9), at(utc, 2026, 6, 2, 10)));
  auto filed = moved(graph, at(utc, 2026, 6, 9, 9), 1);
  filed.master_id = "graph-master";
  const auto first = timed_event("a", at(utc, 2026, 6, 3, 8), at(utc, 2026, 6, 3, 9));
  const auto second = timed_event("a", at(utc, 2026, 6, 4, 8), at(utc, 2026, 6, 4, 9));
  const auto other = timed_event("b", at(utc, 2026, 6, 5, 8), at(utc, 2026, 6, 5, 9));
  const auto back = timed_event("r", at(utc, 2026, 6, 6, 8), at(utc, 2026, 6, 6, 9));
  struct Item {
    std::string remote_id;
    std::vector<EventData> events;  // none: the item is removed
  };
  // The position in this list matters: it becomes the item's tag, "e0" to "e9". Writing an item a
  // second time thus brings a new tag and isn't skipped as unchanged.
  const Item items[] = {
      {"series", {master, over}},
      {"graph-master", {graph}},  // a master and its override as two items
      {"graph-over", {filed}},
      {"again", {first}},  // written twice: only the second stays
      {"again", {second}},
      {"back", {back}},  // written, removed and written back
      {"back", {}},
      {"back", {back}},
      {"other", {other}},  // one UID in two items
      {"other-copy", {other}},
  };
  must([&](Connection& c) -> Result<void> {
    ItemBatch batch(c, CalendarId{1}, horizon_);
    for (std::size_t i = 0; i < std::size(items); ++i) {
      const Item& item = items[i];
      // An empty list stands for a removal here and goes through remove(), which must report that
      // it found the item this same batch wrote.
      if (item.events.empty()) {
        VOREL_ASSIGN(bool removed, batch.remove(item.remote_id, false));
        EXPECT_TRUE(removed);
      } else {
        VOREL_ASSIGN(bool written, batch.apply(item.remote_id, "e" + std::to_string(i), item.events,
                                               std::nullopt));
        EXPECT_TRUE(written);
      }
    }
    // Written by this batch with this tag already: unchanged.
    VOREL_ASSIGN(bool again, batch.apply("again", "e4", items[4].events, std::nullopt));
    // "e4" is the tag given to the second version of "again", at index 4, so the batch has to know
    // the tags it wrote itself. With "e3", the tag of the first version, the item would differ.
    EXPECT_FALSE(again);
    return batch.finish();
  });
  const auto batched = row_texts(kPlacedRows);
  // kPlacedRows joins each row to its two events, so a row pointing at an event that is gone would
  // silently drop out of it. Equal sizes show that none did.
  EXPECT_EQ(batched.size(), row_texts("SELECT '' FROM occurrence").size());
  EXPECT_EQ(row_texts("SELECT DISTINCT e.uid FROM occurrence o JOIN event e ON e.id = o.event_id "
                      "WHERE e.uid IN ('a', 'b', 'r') ORDER BY 1"),
            (std::vector<std::string>{"a", "b", "r"}));
  // Only the second version of "again", on 4 June, may be placed; a row for 3 June would be a
  // leftover of the first. Appending '' turns the number into text for row_texts.
  EXPECT_EQ(
      row_texts("SELECT o.start_utc || '' FROM occurrence o JOIN event e ON e.id = o.event_id "
                "WHERE e.uid = 'a'"),
      (std::vector<std::string>{
          std::to_string(cm::Instant::at_utc(at(utc, 2026, 6, 4, 8).wall).seconds)}));
  for (const char* uid : {"u", "m", "a", "b", "r"}) rebuild(1, uid);
  EXPECT_EQ(row_texts(kPlacedRows), batched);
  // The two items that share UID "b" form one series, so it is listed once.
  EXPECT_EQ(row_texts("SELECT uid FROM series_built ORDER BY uid"),
            (std::vector<std::string>{"a", "b", "m", "r", "u"}));
}

TEST_F(CalendarEventsTest, KnownItemsReportEachItemOnceWithItsLargestTag) {
  const auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  apply(1, "r", "a", {master, moved(master, at(ams_, 2026, 6, 8, 9), 1)});
  apply(1, "s", std::nullopt,
        {timed_event("v", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10))});
  apply(2, "t", "x", {timed_event("w", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10))});
  // The override now has tag "b" and the master "a", so the rows of one item disagree and the
  // larger is reported.
  sql("UPDATE event SET etag = 'b' WHERE remote_id = 'r' AND recurrence_id <> ''");
  auto known = read([](Connection& c) { return known_items(c, CalendarId{1}); }).value();
  using Known = std::map<std::string, std::optional<std::string>>;
  // "s" is reported even though it has no tag, and "t" is missing because it belongs to calendar
  // 2.
  EXPECT_EQ(known, (Known{{"r", "b"}, {"s", std::nullopt}}));
}

TEST_F(CalendarEventsTest, SetEventDataRewritesTheJsonAndResponseOnly) {
  auto e = timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10));
  e.attendees = {
      cm::Attendee{{"me@a.org", ""}, cm::Role::Required, cm::Response::NeedsAction, "", true}};
  apply(1, "r", "a", {e});
  e.attendees[0].response = cm::Response::Declined;
  // Goes into the JSON but must not reach the title column, so the two differ after the call.
  e.title = "not copied";
  const EventId id{id_of("r")};
  must([&](Connection& c) { return set_event_data(c, id, e); });
  // The title and the tag are as first stored; the response column has followed the attendee's new
  // answer.
  EXPECT_EQ(row_texts("SELECT title || ' ' || my_response || ' ' || etag FROM event"),
            std::vector<std::string>{"u declined a"});
  auto data = row_texts("SELECT data FROM event");
  ASSERT_EQ(data.size(), 1u);
  // The JSON holds the whole event passed in, including the new title.
  EXPECT_EQ(cm::event_from_json(data[0]).value(), e);
}

TEST_F(CalendarEventsTest, CancelledMasterKeepsOnlyItsConfirmedOverrides) {
  auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  master.status = cm::EventStatus::Cancelled;
  auto kept = moved(master, at(ams_, 2026, 6, 8, 9), 1);
  // The copy took over the cancelled status, so it has to be set back for this override to
  // survive.
  kept.status = cm::EventStatus::Confirmed;
  auto dropped = moved(master, at(ams_, 2026, 6, 15, 9), 1);  // cancelled like its master
  apply(1, "r", std::nullopt, {master, kept, dropped});
  // The id names the original time, 09:00, not the 10:00 it was moved to.
  const int64_t m = id_of("r"), k = id_of("r", "20260608T090000 Europe/Amsterdam");
  // The row is filed under the cancelled master as the series but shows the override as the event.
  // The master's own dates and the cancelled override give no rows.
  EXPECT_EQ(rows(), (std::vector<std::tuple<int64_t, int64_t>>{{m, k}}));
}

TEST_F(CalendarEventsTest, SeriesWithoutMasterIsPlacedUnderTheOverridesOwnId) {
  const auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  // Only the override is stored, as when one is invited to a single date of a series. No master
  // row exists to serve as the series id.
  apply(1, "invite", std::nullopt, {moved(master, at(ams_, 2026, 6, 8, 9), 1)});
  const int64_t o = id_of("invite", "20260608T090000 Europe/Amsterdam");
  EXPECT_EQ(rows(), (std::vector<std::tuple<int64_t, int64_t>>{{o, o}}));
}

TEST_F(CalendarEventsTest, OfTwoMastersOnlyTheLowerIdIsPlaced) {
  apply(1, "a", std::nullopt,
        {weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)))});
  apply(1, "b", std::nullopt,
        {timed_event("u", at(ams_, 2026, 6, 2, 9), at(ams_, 2026, 6, 2, 10))});
  const int64_t a = id_of("a");
  // "a" was stored first and has the lower id. Its four weekly rows are placed, and "b", although
  // it has the same UID, adds none for 2 June.
  EXPECT_EQ(rows(), (std::vector<std::tuple<int64_t, int64_t>>(4, {a, a})));
}

TEST_F(CalendarEventsTest, StaleSeriesFollowsZoneWindowExpansionAndDeletion) {
  apply(1, "a", std::nullopt,
        {timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10))});
  apply(2, "b", std::nullopt, {day_event("v", ymd(2026, 6, 1), ymd(2026, 6, 2))});
  // Inserted directly, past the code that places series, so it has no record in series_built and
  // is stale under each zone and threshold tried below.
  sql("INSERT INTO event (calendar_id, remote_id, uid, data, title, status) "
      "VALUES (1, 'raw', 'never-placed', '{}', 't', 'confirmed')");
  const int64_t start = horizon_.start.seconds;
  using List = std::vector<std::pair<CalendarId, std::string>>;
  auto stale = [&](const char* zone, int64_t threshold) {
    return read([&](Connection& c) { return stale_series(c, zone_named(zone), threshold); })
        .value();
  };
  // "u" and "v" were placed for this zone with a horizon starting exactly at the threshold, which
  // is still good enough.
  EXPECT_EQ(stale("Europe/Amsterdam", start), (List{{CalendarId{1}, "never-placed"}}));
  // One second later the same placements no longer reach the threshold and become stale. The list
  // is ordered by calendar and then UID.
  EXPECT_EQ(stale("Europe/Amsterdam", start + 1),
            (List{{CalendarId{1}, "never-placed"}, {CalendarId{1}, "u"}, {CalendarId{2}, "v"}}));
  // A change of zone makes the all-day "v" stale as well as the timed "u".
  EXPECT_EQ(stale("Asia/Tokyo", start),
            (List{{CalendarId{1}, "never-placed"}, {CalendarId{1}, "u"}, {CalendarId{2}, "v"}}));
  // Placed by an earlier expansion: placed again once.
  sql("UPDATE series_built SET expansion = 0 WHERE uid = 'v'");
  EXPECT_EQ(stale("Europe/Amsterdam", start),
            (List{{CalendarId{1}, "never-placed"}, {CalendarId{2}, "v"}}));
  rebuild(2, "v");
  EXPECT_EQ(stale("Europe/Amsterdam", start), (List{{CalendarId{1}, "never-placed"}}));
  // Deleting the last event of a series and rebuilding it forgets the placement.
  sql("DELETE FROM event WHERE uid = 'v'");
  rebuild(2, "v");
  // Only the record for "u" remains. Had the one for "v" stayed, the check below would list a
  // series that has no events.
  EXPECT_EQ(count("series_built"), 1);
  EXPECT_EQ(stale("Asia/Tokyo", start),
            (List{{CalendarId{1}, "never-placed"}, {CalendarId{1}, "u"}}));
}

TEST_F(CalendarEventsTest, UnreadableStoredEventIsLeftOutAndTheSeriesStillPlaced) {
  apply(1, "a", std::nullopt,
        {weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)))});
  const int64_t placed = count("occurrence");
  // Makes sure that the comparison at the end isn't between two zeros.
  ASSERT_GT(placed, 0);
  // An override row whose JSON is broken, and one whose JSON is not an event.
  sql("INSERT INTO event (id, calendar_id, remote_id, uid, recurrence_id, data, title, status) "
      "VALUES (70, 1, 'raw', 'u', '20260608T090000', '{', 't', 'confirmed'),"
      "       (71, 1, 'raw2', 'u', '20260615T090000', '{}', 't', 'confirmed')");
  rebuild(1, "u");
  // Neither broken row takes the place of an occurrence or adds one, and the rebuild doesn't fail
  // on them.
  EXPECT_EQ(count("occurrence"), placed);
}

TEST_F(CalendarEventsTest, RemovingAMasterPassesOverRowsWithBrokenJsonThroughItsIndex) {
  const auto master = weekly(timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10)));
  auto filed = moved(master, at(ams_, 2026, 6, 8, 9), 1);
  filed.master_id = "r";
  apply(1, "r", std::nullopt, {master});
  apply(1, "o", std::nullopt, {filed});
  // The JSON breaks off right after the key the removal looks for. SQLite's json_extract raises an
  // error on malformed JSON, which would fail the removal if the row weren't tested with
  // json_valid first.
  sql("INSERT INTO event (calendar_id, remote_id, uid, data, title, status) "
      "VALUES (1, 'broken', 'w', '{\"master_id\":', 't', 'confirmed')");
  EXPECT_TRUE(remove(1, "r", false));
  EXPECT_EQ(row_texts("SELECT remote_id FROM event ORDER BY id"),
            (std::vector<std::string>{"broken"}));
  // The removal finds the overrides through the index, not by reading every event.
  auto plan = read([&](Connection& c) {
    // SQLite uses an index on an expression only where the query has the same expression, so the
    // CASE has to be kept in step with the index. Column 3 of the plan is the text that describes
    // the step.
    return c.query_map(
        "EXPLAIN QUERY PLAN DELETE FROM event WHERE calendar_id = 1 AND "
        "(CASE WHEN json_valid(data) THEN json_extract(data, '$.master_id') END) = 'r'",
        [](const Row& r) { return r.get<std::string>(3); });
  });
  ASSERT_TRUE(plan) << plan.error().text();
  // The plan also lists the cascade into occurrence; the event rows are found by the index.
  const auto by_index = std::ranges::find_if(plan.value(), [](const std::string& step) {
    return step.starts_with("SEARCH event USING INDEX event_master");
  });
  EXPECT_NE(by_index, plan->end()) << fmt::format("{}", fmt::join(*plan, "\n"));
}

TEST_F(CalendarEventsTest, OneMeetingInTwoProvidersComesBackOnceFromItsOwnProvider) {
  const std::string uid = "abc123@google.com";
  // The two copies share UID and time and differ in title, calendar and whether they show as busy.
  // This lets the result tell which copy was chosen and which values were combined.
  auto google = timed_event(uid, at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10));
  google.title = "from google";
  google.show_as = cm::ShowAs::Free;  // not busy here, busy in the other copy
  auto graph = google;
  graph.title = "from graph";
  graph.show_as = cm::ShowAs::Busy;
  // The Microsoft 365 copy has the lower calendar id and is read first.
  apply(2, "m1", std::nullopt, {graph});
  apply(1, "g1", std::nullopt, {google});
  apply(3, "c1", std::nullopt, {graph});  // hidden: no row, no copy
  auto moved_copy = graph;                // the same UID at another time is another row
  moved_copy.span = cm::Span{cm::Span::Timed{at(ams_, 2026, 6, 1, 11), at(ams_, 2026, 6, 1, 12)}};
  apply(4, "d1", std::nullopt, {moved_copy});

  auto got = range(ymd(2026, 6, 1), ymd(2026, 6, 2));
  // One row for the two merged copies at 09:00 and one for the event at 11:00.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "from google");
  EXPECT_EQ(got[0].calendar_id, CalendarId{1});
  // The hidden calendar's copy isn't counted, although it has the same UID and time.
  EXPECT_EQ(got[0].copies, 2u);
  // The chosen copy is free; the other one, in calendar 2, makes the merged row busy.
  EXPECT_TRUE(got[0].busy);
  EXPECT_EQ(got[1].copies, 1u);
  EXPECT_EQ(got[1].calendar_id, CalendarId{4});

  // The calendar's switch comes before the OR over the copies.
  sql("UPDATE calendar SET counts_as_busy = 0 WHERE id = 2");
  // Calendar 2's copy no longer counts as busy and calendar 1's is free, so nothing is left to
  // make the row busy. Applying the switch to the merged row of calendar 1 would wrongly leave it
  // true.
  EXPECT_FALSE(range(ymd(2026, 6, 1), ymd(2026, 6, 2))[0].busy);
}

TEST_F(CalendarEventsTest, RangeTakesWhatOverlapsItsDaysAndSortsAllDayFirst) {
  // The range is half-open. "ends-at-start" and "day-before" end exactly where 1 June begins and
  // stay out, while "zero", with no length at that same midnight, counts as inside. "late" runs
  // past midnight and so belongs to two days.
  const std::vector<EventData> events = {
      timed_event("late", at(ams_, 2026, 6, 1, 23), at(ams_, 2026, 6, 2, 1)),
      timed_event("zero", at(ams_, 2026, 6, 1, 0), at(ams_, 2026, 6, 1, 0)),
      timed_event("zero-before", at(ams_, 2026, 5, 31, 23, 59), at(ams_, 2026, 5, 31, 23, 59)),
      timed_event("ends-at-start", at(ams_, 2026, 5, 31, 22), at(ams_, 2026, 6, 1, 0)),
      day_event("day-before", ymd(2026, 5, 31), ymd(2026, 6, 1)),
      day_event("day", ymd(2026, 6, 1), ymd(2026, 6, 2)),
      day_event("two-days", ymd(2026, 6, 1), ymd(2026, 6, 3)),
      timed_event("long", at(ams_, 2026, 6, 1, 0), at(ams_, 2026, 6, 1, 5)),
      day_event("long-ago", ymd(2026, 5, 1), ymd(2026, 6, 2)),
  };
  // Each event becomes an item of its own, with its UID as remote id.
  for (const auto& e : events) apply(1, e.uid, std::nullopt, {e});
  apply(3, "hidden", std::nullopt,
        {timed_event("hidden", at(ams_, 2026, 6, 1, 12), at(ams_, 2026, 6, 1, 13))});
  auto uids = [&](cm::Date first, cm::Date end) {
    std::vector<std::string> out;
    for (const auto& r : range(first, end)) out.push_back(r.uid);
    return out;
  };
  using Uids = std::vector<std::string>;
  // "long-ago" starts a month earlier at local midnight; all-day rows sort by their midnight.
  EXPECT_EQ(uids(ymd(2026, 6, 1), ymd(2026, 6, 2)),
            (Uids{"long-ago", "day", "two-days", "zero", "long", "late"}));
  // "late" is still running until 01:00. "long-ago" and "day" end on 2 June, which is exclusive,
  // so they are gone.
  EXPECT_EQ(uids(ymd(2026, 6, 2), ymd(2026, 6, 3)), (Uids{"two-days", "late"}));
  EXPECT_EQ(uids(ymd(2026, 6, 3), ymd(2026, 6, 3)), Uids{});
}

TEST_F(CalendarEventsTest, StoredSecondsBeyondTheDatesRangeReadAsItsEnds) {
  apply(1, "r", std::nullopt,
        {timed_event("u", at(ams_, 2026, 6, 1, 9), at(ams_, 2026, 6, 1, 10))});
  // About 285,000 years before 1970. The end is left as it was, so the row still overlaps the day
  // asked for and is returned.
  sql("UPDATE occurrence SET start_utc = -9000000000000");
  auto got = range(ymd(2026, 6, 1), ymd(2026, 6, 2));
  ASSERT_EQ(got.size(), 1u);
  const auto& time = std::get<Bounds::Instants>(got[0].time.value);
  // The start is clamped to the earliest instant, so one bad row doesn't make the whole query
  // fail.
  EXPECT_EQ(time.start, cm::kEarliestInstant);
}

TEST_F(CalendarEventsTest, RangeStatementsReadTheOccurrenceIndexes) {
  auto plan = [&](std::string_view statement) {
    std::string text = "EXPLAIN QUERY PLAN " + std::string(statement);
    auto got = read([&](Connection& c) {
      // The zeros fill the statement's six parameters. Only the plan is asked for, so no rows
      // depend on them.
      return c.query_map(
          text, [](const Row& r) { return r.get<std::string>(3); }, 0, 0, 0, 0, 0, 0);
    });
    EXPECT_TRUE(got) << got.error().text();
    std::string all;
    for (const auto& line : got.value_or(std::vector<std::string>{})) all += line + "\n";
    return all;
  };
  const std::string range_plan = plan(occurrence_range_sql());
  // The start is bounded on both sides, so the search reads a slice of the index and not
  // everything before the range's end. A covering index answers without visiting the table.
  EXPECT_NE(
      range_plan.find("SEARCH o USING COVERING INDEX occurrence_utc (start_utc>? AND start_utc<?)"),
      std::string::npos)
      << range_plan;
  EXPECT_NE(
      range_plan.find("SEARCH o USING COVERING INDEX occurrence_day (start_day>? AND start_day<?)"),
      std::string::npos)
      << range_plan;
  EXPECT_EQ(range_plan.find("SCAN o"), std::string::npos) << range_plan;

  auto longest = read([&](Connection& c) {
    return c.query_map("EXPLAIN QUERY PLAN " + std::string(occurrence_longest_sql()),
                       [](const Row& r) { return r.get<std::string>(3); });
  });
  ASSERT_TRUE(longest) << longest.error().text();
  std::string all;
  // The line break after each step is needed by the last check below, which looks for a step that
  // ends right after the table's name.
  for (const auto& line : *longest) all += line + "\n";
  EXPECT_NE(all.find("occurrence_utc_length"), std::string::npos) << all;
  // An item's rows and a master's overrides are found by their own indexes, not by walking the
  // calendar's events.
  for (std::string_view statement : item_lookup_sql()) {
    std::string lookup;
    auto got = read([&](Connection& c) {
      return c.query_map(
          "EXPLAIN QUERY PLAN " + std::string(statement),
          [](const Row& r) { return r.get<std::string>(3); }, 1, "x");
    });
    ASSERT_TRUE(got) << got.error().text();
    for (const auto& line : *got) lookup += line + "\n";
    // An index on the UID could still be searched by calendar alone, which would walk all of the
    // calendar's events.
    EXPECT_EQ(lookup.find("event_uid"), std::string::npos) << statement << "\n" << lookup;
    // The "AND" after the calendar shows that a second column narrows the search as well.
    EXPECT_NE(lookup.find("(calendar_id=? AND "), std::string::npos) << statement << "\n" << lookup;
  }
  EXPECT_NE(all.find("occurrence_day_length"), std::string::npos) << all;
  // A scan through an index has more text after the table's name and is allowed. With the line
  // break, the pattern matches just a plain scan of the table.
  EXPECT_EQ(all.find("SCAN occurrence\n"), std::string::npos) << all;
}

}  // namespace
}  // namespace vorel::store::calendar
