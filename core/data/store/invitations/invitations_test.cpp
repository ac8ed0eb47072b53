/*
 * Tests how invitation rows are stored, scanned and turned into the state shown for a thread. Rows
 * are written through set_invitations or raw SQL, then read back through queries that go from a
 * wide thread filter (to_come) to the exact state with its time of change (shown). The tests pass
 * the current time in as a small unix number, so the expected results do not depend on the clock.
 * They share account 1, whose address decides which meetings count as the user's own. Since rows
 * with the same uid can affect each other across threads, table-driven tests clear their tables
 * after each case.
 */
#include "core/data/store/invitations/invitations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::invitations {
namespace {

using model::Invitation;
using model::MessageId;

using InvitationRow =
    std::tuple<std::string, std::string, int64_t, std::string, std::string, int64_t, std::string>;

// Each test starts with account 1 and messages 10 and 11, both in thread 1. Message 10 has a blob
// and message 11 has NULL, which the scan test needs. New messages must use other ids.
class InvitationsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0);"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) VALUES "
        "(10, 1, 'a', 1, 0, 'blob-a'), (11, 1, 'b', 1, 0, NULL);");
  }

  // Reads in rowid order, which is insertion order here, so the comparisons also check that
  // set_invitations keeps the order of its input.
  std::vector<InvitationRow> rows(MessageId id) {
    return read([&](Connection& c) {
             return c.query_all<InvitationRow>(
                 "SELECT uid, recurrence_id, sequence, method, organizer, ends, timing FROM "
                 "invitation WHERE message_id = ?1 ORDER BY rowid",
                 id);
           })
        .value();
  }
};

// The key within a message is uid plus recurrence id. The CANCEL for one occurrence of u1 is
// therefore a second row, while the third entry repeats the first key and loses even with its
// higher sequence 9.
TEST_F(InvitationsTest, SetInvitationsReplacesTheMessagesRowsFirstOneWins) {
  const std::vector<Invitation> first = {
      {.uid = "u1",
       .sequence = 2,
       .method = "REQUEST",
       .organizer = "o@x",
       .ends = 99,
       .timing = "{}"},
      {.uid = "u1", .recurrence_id = "20240101T100000Z", .method = "CANCEL"},
      {.uid = "u1", .sequence = 9, .method = "REPLY"},  // same uid and recurrence: ignored
  };
  auto r = write([&](Connection& c) { return set_invitations(c, MessageId{10}, first); });
  ASSERT_TRUE(r) << r.error().text();
  // Fields the input leaves out come back as empty strings and zeros, never as NULL, which the
  // plain strings and integers of InvitationRow rely on.
  EXPECT_EQ(rows(MessageId{10}),
            (std::vector<InvitationRow>{{"u1", "", 2, "REQUEST", "o@x", 99, "{}"},
                                        {"u1", "20240101T100000Z", 0, "CANCEL", "", 0, ""}}));

  // The new list shares no uid with the old one, so the u1 rows can only go because the whole set
  // is replaced, not because a key collides.
  const std::vector<Invitation> second = {{.uid = "u2", .method = "REQUEST"}};
  ASSERT_TRUE(write([&](Connection& c) { return set_invitations(c, MessageId{10}, second); }));
  EXPECT_EQ(rows(MessageId{10}), (std::vector<InvitationRow>{{"u2", "", 0, "REQUEST", "", 0, ""}}));

  // An empty list is a valid input and clears the message's rows.
  ASSERT_TRUE(write([&](Connection& c) { return set_invitations(c, MessageId{10}, {}); }));
  EXPECT_TRUE(rows(MessageId{10}).empty());
}

TEST_F(InvitationsTest, ScanBatchAndFinish) {
  // Id 12 is listed for scanning without a message behind it, standing for a message deleted
  // before its scan.
  ASSERT_TRUE(write([](Connection& c) {
    return c.execute_batch("INSERT INTO invitation_scan VALUES (10), (11), (12)");
  }));
  // The batch is sorted before comparing because its order is not part of what is tested. A NULL
  // blob (11) and a missing message (12) both come back as an empty string, so neither blocks the
  // list.
  auto batch = read([](Connection& c) { return invitation_scan_batch(c, 200); }).value();
  std::ranges::sort(batch, {}, &ScanEntry::message_id);
  EXPECT_EQ(batch, (std::vector<ScanEntry>{
                       {MessageId{10}, "blob-a"}, {MessageId{11}, ""}, {MessageId{12}, ""}}));
  // Three ids are listed, so a size of 2 shows that the limit is applied.
  EXPECT_EQ(read([](Connection& c) { return invitation_scan_batch(c, 2); })->size(), 2u);

  const std::vector<Invitation> found = {{.uid = "u", .method = "REQUEST"}};
  // The message that still exists gets its rows; the gone one only leaves the list.
  auto r = write([&](Connection& c) -> Result<void> {
    // Both calls pass the same found list, so the single row counted below must come from message
    // 10; message 12 gets none although it was given one.
    VOREL_TRY(finish_invitation_scan(c, MessageId{10}, found));
    VOREL_TRY(finish_invitation_scan(c, MessageId{12}, found));
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rows(MessageId{10}).size(), 1u);
  EXPECT_EQ(count("invitation"), 1);
  // Only message 11 is left because it was never finished. A batch does not take ids off the list;
  // finish_invitation_scan does.
  EXPECT_EQ(read([](Connection& c) { return invitation_scan_batch(c, 200); }).value(),
            (std::vector<ScanEntry>{{MessageId{11}, ""}}));
}

// Threads 1..5 each hold one invitation; only requests still to come, not organised by the
// receiving account and not answered from it, are waiting for an answer.
TEST_F(InvitationsTest, UnansweredThreadsAreRequestsToComeWithoutAnswer) {
  // The queries below use 1000 as now. Thread 1 ended at 100, and setting its sender to the
  // organizer makes the past end the reason it drops out. Thread 3's organizer is the account's
  // address in other case and with spaces around it, and must still count as the user's own.
  // Thread 5 ends at 2000, so its method excludes it, not its end.
  auto seeded = store_.write([](Connection& c) -> Result<void> {
    VOREL_TRY(c.execute_batch(
        "UPDATE message SET from_addr = 'o@x';"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr) VALUES "
        "(20, 1, 'c', 2, 0, 'o@x'), (30, 1, 'd', 3, 0, 'o@x'), (40, 1, 'e', 4, 0, 'o@x'), "
        "(50, 1, 'f', 5, 0, 'o@x'), (60, 1, 'g', 6, 0, 'o@x');"
        "INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES "
        "(10, 'past', 'REQUEST', 'o@x', 100),"
        "(20, 'open', 'REQUEST', 'o@x', 2000),"
        "(30, 'mine', 'REQUEST', ' ME@example.com ', 2000),"
        "(40, 'done', 'REQUEST', 'o@x', 2000),"
        "(50, 'gone', 'CANCEL', 'o@x', 2000),"
        "(60, 'forever', 'REQUEST', 'o@x', 8210266876799);"
        "INSERT INTO invitation_answer (account_id, uid, answer) VALUES (1, 'done', 'accepted');"));
    return {};
  });
  ASSERT_TRUE(seeded) << seeded.error().text();
  // A newer cancellation in a waiting thread decides it; an older reply does not.
  auto later = store_.write([](Connection& c) -> Result<void> {
    // All these messages have date 0, so the message id tells which is newer. The reply on message
    // 5 is inserted after the request on message 60, yet is older by id and must not decide thread
    // 6. In thread 8, 62 is newer than 61 and cancels it. Message 70 gives thread 7 a message
    // without an invitation.
    VOREL_TRY(c.execute_batch(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr) VALUES "
        "(5, 1, 'old', 6, 0, 'o@x'), (70, 1, 'h', 7, 0, 'o@x'), (61, 1, 'i', 8, 0, 'o@x'), "
        "(62, 1, 'j', 8, 0, 'o@x');"
        "INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES "
        "(5, 'forever', 'REPLY', 'o@x', 0), (61, 'both', 'REQUEST', 'o@x', 2000),"
        "(62, 'both', 'CANCEL', 'o@x', 2000);"));
    return {};
  });
  ASSERT_TRUE(later) << later.error().text();
  // This wider filter only asks for a request that has not ended. It keeps thread 3 (own meeting),
  // 4 (answered) and 8 (cancelled later), and leaves out 1 (ended), 5 (only a cancellation) and 7
  // (no invitation).
  auto come = store_.read([](Connection& c) { return to_come(c, 1000); });
  ASSERT_TRUE(come) << come.error().text();
  std::ranges::sort(*come);
  EXPECT_EQ(*come, (std::vector<model::ThreadId>{{2}, {3}, {4}, {6}, {8}}));
  // From the five threads above, the user's own meeting (3), the answered one (4) and the
  // cancelled one (8) fall away, leaving 2 and 6.
  auto open = store_.read([](Connection& c) { return unanswered_threads(c, 1000, "UTC"); });
  ASSERT_TRUE(open) << open.error().text();
  std::ranges::sort(*open);
  EXPECT_EQ(*open, (std::vector<model::ThreadId>{{2}, {6}}));

  const std::vector<model::ThreadId> threads = {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}};
  // Eight threads are asked for and seven come back: thread 7 has no invitation and gets no entry.
  // Plain is different, as it marks a thread that has an invitation with nothing to show, such as
  // the ended one in thread 1.
  auto states =
      store_.read([&](Connection& c) { return thread_invitations(c, threads, 1000, "UTC"); });
  ASSERT_TRUE(states) << states.error().text();
  using S = InvitationState;
  EXPECT_EQ(*states, (std::unordered_map<model::ThreadId, S>{{{1}, S::Plain},
                                                             {{2}, S::Unanswered},
                                                             {{3}, S::Plain},
                                                             {{4}, S::Accepted},
                                                             {{5}, S::Cancelled},
                                                             {{6}, S::Unanswered},
                                                             {{8}, S::Cancelled}}));
}

namespace cal = ::vorel::calendar;

// Builds the event whose JSON goes into an invitation's timing column. Start and end are unix
// seconds; rule is a bare recurrence rule such as FREQ=DAILY;COUNT=5, and without one the event
// happens once.
cal::model::EventData invitation_timing(std::string uid, int64_t start, int64_t end,
                                        int64_t sequence,
                                        std::optional<std::string> rule = std::nullopt) {
  const auto utc = *cal::tz::zone("UTC");
  // The wall-clock time is taken in UTC and paired with the UTC zone, so the event lies exactly at
  // the given seconds.
  auto local = [&](int64_t t) {
    return cal::model::Local{cal::model::Instant::from_unix(t)->utc(), utc};
  };
  cal::model::EventData e;
  e.uid = std::move(uid);
  e.span = cal::model::Span{cal::model::Span::Timed{local(start), local(end)}};
  e.sequence = sequence;
  if (rule) e.recurrence = cal::model::Recurrence{{*rule}, {}, {}, {}};
  return e;
}

// Invitation mails of one meeting, judged as a list shows them.
class InvitationShown : public InvitationsTest {
 protected:
  // A message in `thread` from `from` carrying one invitation row.
  void mail(int64_t id, int64_t thread, const std::string& from, const std::string& method,
            int64_t sequence, const std::string& organizer, const std::string& timing, int64_t ends,
            const std::string& recurrence_id = "") {
    // The id is also the date, so a higher id is newer by either measure.
    auto r = write([&](Connection& c) -> Result<void> {
      VOREL_TRY(
          c.execute("INSERT INTO message (id, account_id, remote_id, thread_id, date, "
                    "from_addr) VALUES (?1, 1, ?2, ?3, ?1, ?4)",
                    id, "r" + std::to_string(id), thread, from));
      // The uid is fixed to 'm', which makes every row a version of the same meeting, even across
      // threads. The ends column is passed apart from timing, so callers must keep the two
      // consistent.
      VOREL_TRY(
          c.execute("INSERT INTO invitation (message_id, uid, recurrence_id, sequence, method, "
                    "organizer, ends, timing) VALUES (?1, 'm', ?2, ?3, ?4, ?5, ?6, ?7)",
                    id, recurrence_id, sequence, method, organizer, ends, timing));
      return {};
    });
    // A failing ASSERT leaves only this helper; the calling test carries on without the row.
    ASSERT_TRUE(r) << r.error().text();
  }

  Shown shown_in(int64_t thread, int64_t now) {
    const std::vector<model::ThreadId> threads = {{thread}};
    auto all = read([&](Connection& c) { return shown(c, threads, now, *cal::tz::zone("UTC")); });
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is recorded
    // here and a default Shown is returned.
    EXPECT_TRUE(all) << all.error().text();
    return all ? all->at(model::ThreadId{thread}) : Shown{};
  }
};

// Shown pairs the state with the time at which it will change by itself. An open request ending at
// 6000 gives {Unanswered, 6000}; a cancelled or plain thread has no such time.
TEST_F(InvitationShown, OnlyTheOrganizerDecides) {
  using S = InvitationState;
  const std::string timing = cal::model::to_json(invitation_timing("m", 5000, 6000, 0));
  struct Case {
    const char* name;
    std::vector<std::tuple<int64_t, std::string, std::string, int64_t>> mails;  // id, from,
                                                                                // method, seq
    Shown expected;
  };
  // Every row names o@x as organizer and only the sender varies. A colleague's forward with
  // sequence 1 does not displace the organizer's own request with sequence 0. In the last case a
  // cancellation with sequence 2 beats a request with sequence 3 because its message is newer.
  const std::vector<Case> cases = {
      {"a request from the organizer waits until its end",
       {{100, "o@x", "REQUEST", 0}},
       {S::Unanswered, 6000}},
      {"a request forwarded by a colleague is passed over",
       {{100, "colleague@x", "REQUEST", 0}},
       {S::Plain, std::nullopt}},
      {"an older request from the organizer decides over a forwarded one",
       {{100, "o@x", "REQUEST", 0}, {101, "colleague@x", "REQUEST", 1}},
       {S::Unanswered, 6000}},
      {"a calendar service sends for the organizer",
       {{100, "calendar-notification@google.com", "REQUEST", 0}},
       {S::Unanswered, 6000}},
      {"a cancellation from the organizer cancels",
       {{100, "o@x", "REQUEST", 0}, {101, "o@x", "CANCEL", 1}},
       {S::Cancelled, std::nullopt}},
      {"a cancellation from anyone else changes nothing",
       {{100, "o@x", "REQUEST", 0}, {101, "mallory@x", "CANCEL", 1}},
       {S::Unanswered, 6000}},
      {"a later request overtakes an older cancellation",
       {{100, "o@x", "CANCEL", 1}, {101, "o@x", "REQUEST", 2}},
       {S::Unanswered, 6000}},
      {"the newest mail, a cancellation, decides whatever its sequence",
       {{100, "o@x", "REQUEST", 3}, {101, "o@x", "CANCEL", 2}},
       {S::Cancelled, std::nullopt}},
  };
  int64_t thread = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++thread;
    // Message ids are made unique per case: thread 101 with id 100 gives 101100. Cancellations
    // carry no timing and end at 0, so the 6000 expected for open requests can only come from the
    // request row.
    for (const auto& [id, from, method, seq] : c.mails)
      mail(thread * 1000 + id, thread, from, method, seq, "o@x", method == "CANCEL" ? "" : timing,
           method == "CANCEL" ? 0 : 6000);
    EXPECT_EQ(shown_in(thread, 1000), c.expected);
    // All cases share one uid and account, so a cancellation left behind could cancel the next
    // case's request from another thread.
    sql("DELETE FROM message");
  }
}

// A CANCEL in a newer message than the request is the newest row and decides the thread whatever
// its sequence; judged from the request's side, only a cancellation at least as new counts.
TEST_F(InvitationShown, CancellationsMatchBySequenceAndOccurrence) {
  using S = InvitationState;
  const std::string timing = cal::model::to_json(invitation_timing("m", 5000, 6000, 0));
  // The cancellation sits in another thread, so the request's own thread is judged by it.
  mail(100, 1, "o@x", "REQUEST", 2, "o@x", timing, 6000);
  // Sequence 1 is below the request's 2, so this cancellation belongs to an earlier version. The
  // mails that follow pile up without clearing, each failing on one point until the last.
  mail(200, 2, "o@x", "CANCEL", 1, "o@x", "", 0);
  EXPECT_EQ(shown_in(1, 1000).state, S::Unanswered);
  mail(201, 3, "o@x", "CANCEL", 2, "o@x", "", 0, "20300101T100000");
  EXPECT_EQ(shown_in(1, 1000).state, S::Unanswered);  // one occurrence never cancels the series
  // Sequence 5 would be high enough, but the sender is not the organizer.
  mail(202, 4, "mallory@x", "CANCEL", 5, "o@x", "", 0);
  EXPECT_EQ(shown_in(1, 1000).state, S::Unanswered);
  // An equal sequence is enough when the organizer sends it for the whole meeting. As nothing else
  // changed since the last check, this row alone turns the state.
  mail(203, 5, "o@x", "CANCEL", 2, "o@x", "", 0);
  EXPECT_EQ(shown_in(1, 1000).state, S::Cancelled);
}

// A cancelled copy in the user's calendar cancels the request when its SEQUENCE is at least the
// request's; a Microsoft 365 copy cancels it whatever its SEQUENCE.
TEST_F(InvitationShown, ACancelledCopyCancelsByItsSourceAndSequence) {
  using S = InvitationState;
  using Source = cal::model::CalendarSource;
  const std::string timing = cal::model::to_json(invitation_timing("m", 5000, 6000, 2));
  struct Case {
    const char* name;
    Source source;
    int64_t copy_sequence;
    S state;
  };
  // The request has sequence 2, so a copy with 1 lies just below the limit and a copy with 2
  // exactly on it. Only the Graph copy cancels from below.
  const Case cases[] = {
      {"Google, a lower SEQUENCE", Source::Google, 1, S::Unanswered},
      {"Google, the same SEQUENCE", Source::Google, 2, S::Cancelled},
      {"Microsoft 365, a lower SEQUENCE", Source::Graph, 1, S::Cancelled},
      {"CalDAV, a lower SEQUENCE", Source::CalDav, 1, S::Unanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail(100, 1, "o@x", "REQUEST", 2, "o@x", timing, 6000);
    auto stored = write([&](Connection& conn) -> Result<void> {
      store::calendar::RemoteCalendar remote;
      // A Google calendar is the user's own when it is named by the account's address.
      remote.remote_id = "me@example.com";
      remote.name = "Calendar";
      remote.shown = true;
      remote.access = cal::model::Access::Owner;
      VOREL_ASSIGN(auto calendar,
                   store::calendar::upsert_calendar(conn, model::AccountId{1}, c.source, remote));
      // The copy shares the uid 'm' and the times of the request, so only its source, status and
      // sequence can make a difference.
      auto copy = invitation_timing("m", 5000, 6000, c.copy_sequence);
      copy.status = cal::model::EventStatus::Cancelled;
      VOREL_TRY(
          store::calendar::insert_event(conn, calendar, "item", std::nullopt, copy, std::nullopt));
      return {};
    });
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(shown_in(1, 1000).state, c.state);
    // The calendar rows must go too: the cancelled Google copy with sequence 2 would otherwise
    // also cancel the CalDAV case, which expects Unanswered. Occurrences are deleted before their
    // events, and events before their calendar.
    sql("DELETE FROM message; DELETE FROM occurrence; DELETE FROM event; DELETE FROM calendar;");
  }
}

// A cancellation of one occurrence finds the request for it when one names the occurrence by its
// date and the other by a time on that date.
TEST_F(InvitationShown, AnOccurrenceIsTheSameByDateOrTime) {
  using S = InvitationState;
  // 2030-01-01 10:00 to 11:00 UTC.
  const std::string timing = cal::model::to_json(invitation_timing("m", 1893492000, 1893495600, 0));
  struct Case {
    const char* name;
    std::string request, cancel;
    S state;
  };
  // The time 10:00 on 1 January 2030 falls on the date 20300101, so the two forms match in either
  // direction. The date 20300102 is another occurrence and leaves the request open.
  const Case cases[] = {
      {"a request by time, a cancellation by date", "20300101T100000", "20300101", S::Cancelled},
      {"a request by date, a cancellation by time", "20300101", "20300101T100000", S::Cancelled},
      {"a cancellation of another day", "20300101T100000", "20300102", S::Unanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail(100, 1, "o@x", "REQUEST", 0, "o@x", timing, 1893495600, c.request);
    // Sender and sequence 0 both satisfy the rules for a cancellation, so the recurrence id alone
    // decides each case.
    mail(200, 2, "o@x", "CANCEL", 0, "o@x", "", 0, c.cancel);
    EXPECT_EQ(shown_in(1, 1000).state, c.state);
    sql("DELETE FROM message");
  }
}

TEST_F(InvitationShown, AnAnswerHoldsUntilTheTimeChanges) {
  using S = InvitationState;
  const auto first = invitation_timing("m", 5000, 6000, 0);
  mail(100, 1, "o@x", "REQUEST", 0, "o@x", cal::model::to_json(first), 6000);
  // The answer is stored together with the event it was given for, here 5000 to 6000. Later
  // requests for the same uid are measured against that time.
  auto answered = write([&](Connection& c) {
    return remember_answer(c, model::AccountId{1}, "m", std::nullopt,
                           GivenAnswer{cal::model::Response::Accepted, "", true, std::nullopt},
                           std::vector{first}, std::nullopt);
  });
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(shown_in(1, 1000), (Shown{S::Accepted, std::nullopt}));
  EXPECT_EQ(shown_in(1, 7000), (Shown{S::Accepted, std::nullopt}));  // still after its end

  // A new SEQUENCE at the same time keeps the answer; a new time does not.
  mail(101, 1, "o@x", "REQUEST", 1, "o@x",
       cal::model::to_json(invitation_timing("m", 5000, 6000, 1)), 6000);
  EXPECT_EQ(shown_in(1, 1000).state, S::Accepted);
  // Moving the meeting to 8000 to 9000 makes the stored acceptance stale, so the thread asks
  // again.
  mail(102, 1, "o@x", "REQUEST", 2, "o@x",
       cal::model::to_json(invitation_timing("m", 8000, 9000, 2)), 9000);
  EXPECT_EQ(shown_in(1, 1000), (Shown{S::Unanswered, 9000}));
  // The end is exclusive: at exactly 9000 the meeting is over and no longer waits for an answer.
  EXPECT_EQ(shown_in(1, 9000), (Shown{S::Plain, std::nullopt}));
}

TEST_F(InvitationShown, ASeriesChangesWhenItsShownOccurrenceEnds) {
  // Daily from 1 Jan 2030 10:00 UTC for an hour.
  const int64_t start = 1893492000;
  const auto series = invitation_timing("m", start, start + 3600, 0, "FREQ=DAILY;COUNT=5");
  // The row's end is that of the last of five occurrences, which starts four days after the first
  // and lasts an hour.
  mail(100, 1, "o@x", "REQUEST", 0, "o@x", cal::model::to_json(series), start + 4 * 86400 + 3600);
  // At 100 seconds into the first occurrence, that one is still shown, so the change comes at its
  // end and not at the end of the series.
  EXPECT_EQ(shown_in(1, start + 100), (Shown{InvitationState::Unanswered, start + 3600}));
  // A day later the second occurrence is just starting, so the time moves on to start + 90000.
  EXPECT_EQ(shown_in(1, start + 86400), (Shown{InvitationState::Unanswered, start + 86400 + 3600}));
}

TEST_F(InvitationShown, ABadTimingFailsTheList) {
  mail(100, 1, "o@x", "REQUEST", 0, "o@x", "{not json", 6000);
  const std::vector<model::ThreadId> threads = {{1}};
  // Calls shown directly because shown_in would record the expected error as a failure. One
  // unreadable timing fails the whole read instead of dropping the thread, and the message names
  // the uid so the row can be found.
  auto all = read([&](Connection& c) { return shown(c, threads, 0, *cal::tz::zone("UTC")); });
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().text().starts_with("invitation timing of m: ")) << all.error().text();
}

TEST_F(InvitationShown, VersionsOfOneMeeting) {
  const std::string timing = cal::model::to_json(invitation_timing("m", 5000, 6000, 0));
  mail(100, 1, "o@x", "REQUEST", 0, "o@x", timing, 6000);
  mail(101, 1, "o@x", "REQUEST", 2, "o@x", timing, 6000);
  mail(102, 1, "o@x", "REPLY", 3, "o@x", "", 0);
  mail(103, 1, "o@x", "CANCEL", 1, "o@x", "", 0, "20300101T100000");
  // Asks for the meeting as a whole. Message 101 wins over 100 by sequence 2 against 0, even
  // though 100 is the message passed in. The reply is no version despite its sequence 3, and the
  // cancellation belongs to a single occurrence.
  auto versions = read([&](Connection& c) {
    return invitation_versions(c, model::AccountId{1}, "m", std::nullopt, MessageId{100},
                               *cal::tz::zone("UTC"));
  });
  ASSERT_TRUE(versions) << versions.error().text();
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ(versions->at(0).message_id, MessageId{101});
  EXPECT_EQ(versions->at(0).method, model::InvitationMethod::Request);
  // Asking by date finds the row stored with a time on that day, and the requests for the whole
  // series stay out of the answer.
  auto occurrence = read([&](Connection& c) {
    return invitation_versions(c, model::AccountId{1}, "m",
                               cal::model::Moment{*cal::model::Date::from_ymd(2030, 1, 1)},
                               MessageId{100}, *cal::tz::zone("UTC"));
  });
  ASSERT_TRUE(occurrence) << occurrence.error().text();
  ASSERT_EQ(occurrence->size(), 1u);
  EXPECT_EQ(occurrence->at(0).message_id, MessageId{103});
}

}  // namespace
}  // namespace vorel::store::invitations
