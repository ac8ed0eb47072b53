// An invitation's way through a calendar provider, from its mails, as the bridge drives it: added
// to the calendar, its organizer's newer version written over the copy, one cancelled occurrence
// and then the whole meeting removed. What the store holds after each step is checked the same
// way for every provider; nothing may be queued for mailing.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/calendar/answer_actions/add_to_calendar.h"
#include "core/protocols/calendar/answer_actions/remove_cancelled.h"
#include "tests/support/context.h"
#include "tests/support/meeting_mails.h"

namespace vorel::testing {

struct AddedCopyFlow {
  const root::Vorel& root;
  model::AccountId account;
  std::string calendar;  // its name
  calendar::respond::SourceFor source_for;
  calendar::remove::SyncCalendar sync;
  // Called after each step went through, to check what the provider holds now.
  enum class Step { Added, Updated, OccurrenceRemoved, Removed };
  std::function<void(Step)> after = [](Step) {};

  // Stores a mail from the organizer as message `id` of thread `id`.
  void store(int64_t id, const std::string& raw) const {
    const std::string blob = root.blobs().put(raw).value();
    auto r = root.store().write([&](store::Connection& c) -> Result<void> {
      VOREL_TRY(c.execute("INSERT INTO thread (id, account_id) VALUES (?1, ?2)", id, account));
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (?1, ?2, ?3, ?1, ?1, ?4, 'olga@example.net')",
          id, account, fmt::format("r{}", id), blob));
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  int64_t count(std::string_view sql, std::string_view uid) const {
    return root.store()
        .read([&](store::Connection& c) { return c.query_one<int64_t>(sql, std::string(uid)); })
        .value();
  }
  int64_t occurrences(std::string_view uid) const {
    return count(
        "SELECT count(*) FROM occurrence o JOIN event e ON e.id = o.series_id WHERE e.uid = ?1",
        uid);
  }

  // The start of each occurrence the calendar shows of the UID, in UTC seconds, in order.
  std::vector<int64_t> starts(std::string_view uid) const {
    return root.store()
        .read([&](store::Connection& c) {
          return c.query_all<int64_t>(
              "SELECT o.start_utc FROM occurrence o JOIN event e ON e.id = o.series_id "
              "WHERE e.uid = ?1 ORDER BY o.start_utc",
              std::string(uid));
        })
        .value();
  }

  // The weekly lunch of `lunch` at 12:00, declined for its second date alone (message `message`)
  // and added; then Olga's newer version in `room`, moved an hour later when `moved`, written
  // over the copy with Update (message `message` + 1). `between` runs after adding. Gives
  // Update's text.
  template <class Run>
  std::string decline_a_date_add_and_update(
      const MeetingMails& lunch, int64_t message, bool moved, std::string_view room, Run&& run,
      const std::function<void()>& between = [] {}) const {
    using vorel::model::MessageId;
    const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n";
    store(message, lunch.mail("REQUEST", 0, weekly));
    decline_date(lunch, weekly);
    asio::thread_pool pool(1);
    const calendar::add::Mail mail{root, &pool, test_context()};
    auto added = run(calendar::add::add(mail, MessageId{message}, std::nullopt, source_for, sync));
    EXPECT_TRUE(added) << added.error().text();
    if (!added) return {};
    between();
    std::string newer = lunch.mail("REQUEST", 1, weekly + fmt::format("LOCATION:{}\r\n", room));
    if (moved)
      for (const auto& [from, to] :
           {std::pair{"T130000Z", "T140000Z"}, std::pair{"T120000Z", "T130000Z"}})
        for (size_t at = newer.find(from); at != std::string::npos; at = newer.find(from, at))
          newer.replace(at, 8, to);
    store(message + 1, newer);
    auto updated = run(calendar::add::update(mail, MessageId{message + 1}, source_for, sync));
    EXPECT_TRUE(updated) << updated.error().text();
    return updated ? updated->text : std::string();
  }

  // The user's decline of the date `week` weeks after the first of `lunch` alone (its version
  // with `more`), as answering remembers it.
  void decline_date(const MeetingMails& lunch, std::string_view more, int week = 1) const {
    const std::string day = lunch.day(week);
    const auto second = *calendar::model::Date::from_ymd(
        std::stoi(day.substr(0, 4)), std::stoi(day.substr(4, 2)), std::stoi(day.substr(6, 2)));
    const calendar::model::Moment date{calendar::model::Local{
        *calendar::model::WallTime::from_fields(second, 12, 0, 0), *calendar::tz::zone("UTC")}};
    auto versions = calendar::ical::read(lunch.calendar("REQUEST", 0, more), {lunch.to});
    ASSERT_TRUE(versions) << versions.error().text();
    auto remembered = root.store().write([&](store::Connection& conn) {
      return store::invitations::remember_answer(
          conn, account, lunch.uid, date,
          store::invitations::GivenAnswer{calendar::model::Response::Declined}, *versions,
          std::nullopt);
    });
    ASSERT_TRUE(remembered) << remembered.error().text();
  }

  // Every stored event, one "uid [recurrence id] location" line each, for failure messages.
  std::string events() const {
    auto rows = root.store().read([](store::Connection& c) {
      return c.query_all<std::string>(
          "SELECT uid || ' [' || recurrence_id || '] ' || location FROM event ORDER BY id");
    });
    if (!rows) return rows.error().text();
    std::string out;
    for (const auto& r : *rows) out += r + "\n";
    return out;
  }

  // `run` runs one asynchronous step to its end.
  template <class Run>
  void add_update_and_remove(const MeetingMails& lunch, Run&& run) const {
    using vorel::model::MessageId;
    asio::thread_pool pool(1);
    const calendar::add::Mail mail{root, &pool, test_context()};
    const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n";
    store(20, lunch.mail("REQUEST", 0, weekly + "LOCATION:Cafe\r\n"));
    auto added = run(calendar::add::add(mail, MessageId{20}, std::nullopt, source_for, sync));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->text, fmt::format("Added to {}.", calendar));
    EXPECT_EQ(occurrences(lunch.uid), 4) << events();
    after(Step::Added);

    store(21, lunch.mail("REQUEST", 1, weekly + "LOCATION:Canteen\r\n"));
    auto updated = run(calendar::add::update(mail, MessageId{21}, source_for, sync));
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->text, fmt::format("Updated in {}.", calendar));
    EXPECT_EQ(updated->calendar, added->calendar);
    EXPECT_EQ(
        count("SELECT count(*) FROM event WHERE uid = ?1 AND location = 'Canteen'", lunch.uid), 1);
    EXPECT_EQ(count("SELECT count(*) FROM event WHERE uid = ?1 AND location = 'Cafe'", lunch.uid),
              0);
    after(Step::Updated);
    auto again = run(calendar::add::update(mail, MessageId{21}, source_for, sync));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "Your calendar's copy already has this version of the meeting.");

    store(22, lunch.cancel(2, 1));
    auto one = run(calendar::remove::remove_cancelled(root, pool, mail.context, MessageId{22},
                                                      source_for, sync));
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_TRUE(one->starts_with("Removed ") && one->ends_with(" from your calendar.") &&
                *one != "Removed from your calendar.")
        << *one;
    EXPECT_EQ(occurrences(lunch.uid), 3) << events();
    EXPECT_EQ(count("SELECT count(*) FROM added_copy WHERE uid = ?1", lunch.uid), 1);
    after(Step::OccurrenceRemoved);

    store(23, lunch.cancel(3, std::nullopt));
    auto all = run(calendar::remove::remove_cancelled(root, pool, mail.context, MessageId{23},
                                                      source_for, sync));
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(*all, "Removed from your calendar.");
    EXPECT_EQ(count("SELECT count(*) FROM event WHERE uid = ?1", lunch.uid), 0);
    EXPECT_EQ(count("SELECT count(*) FROM added_copy WHERE uid = ?1", lunch.uid), 0);
    EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE ?1 <> ''", lunch.uid), 0);
    after(Step::Removed);
  }
};

}  // namespace vorel::testing
