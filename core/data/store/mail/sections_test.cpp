// Tests of the sections, VIP, trusted-sender, snippet and snooze queries against a real store,
// seeded with plain SQL.
#include "core/data/store/mail/sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::sections {
namespace {

using model::AccountId;
using model::ThreadId;

// Seeds nothing itself; the snooze tests derive from it and add accounts, mailboxes and messages.
class SectionsTest : public testing::StoreFixture {};

TEST_F(SectionsTest, SetSectionsReplacesEverythingInTabOrder) {
  std::vector<std::pair<std::string, std::string>> list = {{"Work", "from:boss"},
                                                           {"Bills", "subject:invoice"}};
  ASSERT_TRUE(write([&](Connection& c) { return set_sections(c, list); }));
  auto got = write([](Connection& c) { return sections(c); });
  EXPECT_EQ(got.value(),
            (std::vector<Section>{{1, "Work", "from:boss"}, {2, "Bills", "subject:invoice"}}));
  // Section does not carry the position, so the numbering is checked with a direct query.
  auto positions = write([](Connection& c) {
    return c.query_all<int64_t>("SELECT position FROM section ORDER BY id");
  });
  EXPECT_EQ(positions.value(), (std::vector<int64_t>{1, 2}));

  // An empty list is a valid replacement and must clear the rows stored above.
  ASSERT_TRUE(write([](Connection& c) { return set_sections(c, {}); }));
  EXPECT_TRUE(write([](Connection& c) { return sections(c); }).value().empty());
}

TEST_F(SectionsTest, SectionsOrderByPositionThenId) {
  // The rows are given explicit ids, so the table is emptied first; the size check below also
  // counts on just these three.
  sql("DELETE FROM section;"
      "INSERT INTO section (id, name, position, query) VALUES (1, 'c', 5, 'q');"
      "INSERT INTO section (id, name, position, query) VALUES (2, 'a', 2, 'q');"
      "INSERT INTO section (id, name, position, query) VALUES (3, 'b', 2, 'q');");
  auto got = write([](Connection& c) { return sections(c); }).value();
  ASSERT_EQ(got.size(), 3u);
  // Ids 2 and 3 share position 2, so the id decides between them; id 1 comes last with position 5.
  EXPECT_EQ(got[0].id, 2);
  EXPECT_EQ(got[1].id, 3);
  EXPECT_EQ(got[2].id, 1);
}

// VIPs and trusted senders share their rules; each case runs against both tables.
struct AddressSet {
  // Joined into the SQL text by the tests, because a table name cannot be bound as a parameter. It
  // also labels failures.
  const char* table;
  // The pointer types match the vip and trusted-sender functions exactly, which lets one test body
  // drive both pairs.
  Result<void> (*set)(Connection&, std::string_view, bool);
  Result<bool> (*is)(Connection&, std::string_view);
};
const AddressSet kAddressSets[] = {{"vip", set_vip, is_vip},
                                   {"trusted_sender", set_sender_trusted, is_sender_trusted}};

TEST_F(SectionsTest, AddressesMatchAsciiCaseInsensitivelyAndKeepTheFirstForm) {
  for (const auto& s : kAddressSets) {
    SCOPED_TRACE(s.table);
    ASSERT_TRUE(write([&](Connection& c) { return s.set(c, "Alice@EXAMPLE.com", true); }));
    // Differs from the first address only in case, so it must succeed without adding a second row
    // or replacing the first spelling.
    ASSERT_TRUE(write([&](Connection& c) { return s.set(c, "alice@example.com", true); }));
    EXPECT_TRUE(write([&](Connection& c) { return s.is(c, "alice@example.com"); }).value());
    EXPECT_TRUE(write([&](Connection& c) { return s.is(c, "ALICE@EXAMPLE.COM"); }).value());
    auto stored = write([&](Connection& c) {
      return c.query_all<std::string>("SELECT address FROM " + std::string(s.table));
    });
    EXPECT_EQ(stored.value(), std::vector<std::string>{"Alice@EXAMPLE.com"});

    // The collation folds ASCII only.
    ASSERT_TRUE(write([&](Connection& c) { return s.set(c, "\xC3\x89lise@example.com", true); }));
    // The two names start with the upper and lower case form of the same accented letter, written
    // as UTF-8 bytes. NOCASE leaves bytes outside ASCII alone, so they stay different addresses.
    EXPECT_FALSE(write([&](Connection& c) { return s.is(c, "\xC3\xA9lise@example.com"); }).value());

    // Removing in another case removes; removing again is a no-op.
    ASSERT_TRUE(write([&](Connection& c) { return s.set(c, "ALICE@example.com", false); }));
    ASSERT_TRUE(write([&](Connection& c) { return s.set(c, "ALICE@example.com", false); }));
    EXPECT_FALSE(write([&](Connection& c) { return s.is(c, "alice@example.com"); }).value());
  }
}

TEST_F(SectionsTest, AddressesAreTrimmed) {
  for (const auto& s : kAddressSets) {
    SCOPED_TRACE(s.table);
    ASSERT_TRUE(write([&](Connection& c) { return s.set(c, "  bob@example.org\n", true); }));
    auto stored = write([&](Connection& c) {
      return c.query_all<std::string>("SELECT address FROM " + std::string(s.table));
    });
    EXPECT_EQ(stored.value(), std::vector<std::string>{"bob@example.org"});
    // U+00A0 NO-BREAK SPACE is white space too.
    EXPECT_TRUE(write([&](Connection& c) {
                  // The literal is split after the escape because a hex escape takes in every hex
                  // digit that follows, and the "b" of "bob" is one.
                  return s.is(c,
                              "\xC2\xA0"
                              "bob@example.org\t");
                }).value());
    // Removal must trim as well, or the line ending would keep the DELETE from matching the stored
    // address.
    ASSERT_TRUE(write([&](Connection& c) { return s.set(c, "bob@example.org\r\n", false); }));
    EXPECT_FALSE(write([&](Connection& c) { return s.is(c, "bob@example.org"); }).value());
  }
}

TEST_F(SectionsTest, AnEmptyAddressIsRefused) {
  for (const auto& s : kAddressSets) {
    SCOPED_TRACE(s.table);
    // Not empty as given, but empty once trimmed, so this passes only if the check comes after the
    // trim.
    auto marked = write([&](Connection& c) { return s.set(c, " \n", true); });
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().text(), "There is no sender address to mark.");
    // A message without a sender must not count as marked.
    EXPECT_FALSE(write([&](Connection& c) { return s.is(c, ""); }).value());
    // Removing a blank address is no error: the refusal applies to adding alone.
    EXPECT_TRUE(write([&](Connection& c) { return s.set(c, "", false); }));
  }
}

TEST_F(SectionsTest, VipsSortWithoutRegardToAsciiCase) {
  // Added out of order, so the sorted result cannot come from the order of insertion.
  for (const char* a : {"carol@x.org", "bob@x.org", "Alice@x.org", "Bea@x.org"})
    ASSERT_TRUE(write([&](Connection& c) { return set_vip(c, a, true); }));
  auto got = write([](Connection& c) { return vips(c); });
  EXPECT_EQ(got.value(),
            (std::vector<std::string>{"Alice@x.org", "Bea@x.org", "bob@x.org", "carol@x.org"}));
}

TEST_F(SectionsTest, SnippetsSaveTrimmedAndSortByNameIgnoringCase) {
  // Each save is a write of its own, with the insert and the read of its new id inside the same
  // call.
  auto save = [&](Snippet s) { return write([&](Connection& c) { return save_snippet(c, s); }); };
  int64_t b = save({0, "Bye", "cheers"}).value();
  int64_t a = save({0, "  ack \n", "Thanks, {first}"}).value();
  // Equal to "Bye" when case is ignored, so only the id, higher than b's, places it second.
  int64_t b2 = save({0, "bye", "later"}).value();
  // A name of spaces is saved, not refused. It is trimmed to an empty string and therefore sorts
  // first.
  int64_t blank = save({0, "   ", "x"}).value();
  EXPECT_NE(a, b);

  auto got = write([](Connection& c) { return snippets(c); }).value();
  EXPECT_EQ(got, (std::vector<Snippet>{{blank, "", "x"},
                                       {a, "ack", "Thanks, {first}"},
                                       {b, "Bye", "cheers"},
                                       {b2, "bye", "later"}}));

  // An update keeps the id and stores the body unchanged.
  EXPECT_EQ(save({b, " Goodbye ", "  cheers  "}).value(), b);
  // An id with no row is returned and changes nothing.
  EXPECT_EQ(save({9999, "ghost", "boo"}).value(), 9999);
  ASSERT_TRUE(write([&](Connection& c) { return delete_snippet(c, blank); }));
  got = write([](Connection& c) { return snippets(c); }).value();
  // After the rename "Goodbye" sorts behind "bye", so b moves to the end. The blank snippet is
  // deleted, and "ghost" never got a row.
  EXPECT_EQ(
      got, (std::vector<Snippet>{
               {a, "ack", "Thanks, {first}"}, {b2, "bye", "later"}, {b, "Goodbye", "  cheers  "}}));
}

// Account 1 has an inbox (10) and a Snoozed mailbox (11); account 2 a Snoozed mailbox (21).
// Thread 100 sleeps in Snoozed, thread 200 was moved back to the inbox, thread 300 belongs to
// account 2 and sleeps there.
class SectionsSnoozeTest : public SectionsTest {
 protected:
  // The wake times fall as the snooze ids rise (500, 400, 300), so sorting by time cannot be
  // mistaken for sorting by id. The snooze rows name no state, so the tests count on the column's
  // default being 'sleeping'.
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@a.org', 'me', 'r1', 0), (2, 'imap', 'me@b.org', 'me', 'r2', 0);"
        "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
        "(10, 1, 'INBOX', 'Inbox', 'inbox'), (11, 1, 'Snoozed', 'Snoozed', 'snoozed'),"
        "(21, 2, 'Snoozed', 'Snoozed', 'snoozed');"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, subject) VALUES "
        "(1001, 1, 'r1001', 100, 1, 'first'), (1002, 1, 'r1002', 100, 2, 'Re: first'),"
        "(2001, 1, 'r2001', 200, 1, 'moved'), (3001, 2, 'r3001', 300, 1, 'other');"
        "INSERT INTO message_mailbox (mailbox_id, message_id) VALUES "
        "(11, 1001), (11, 1002), (10, 2001), (21, 3001);"
        "INSERT INTO snooze (id, account_id, thread_id, wake_at) VALUES "
        "(1, 1, 100, 500), (2, 1, 200, 400), (3, 2, 300, 300);");
  }
};

TEST_F(SectionsSnoozeTest, SnoozedListsOnlyThreadsStillInSnoozedSoonestFirst) {
  auto got = write([](Connection& c) { return snoozed(c); });
  ASSERT_TRUE(got) << got.error().text();
  // Thread 200 is missing although its wake time of 400 lies between the two, because its message
  // sits in the inbox. "Re: first" is the subject of message 1002, the higher id in thread 100.
  EXPECT_EQ(*got, (std::vector<Snoozed>{{ThreadId{300}, AccountId{2}, 300, "other"},
                                        {ThreadId{100}, AccountId{1}, 500, "Re: first"}}));

  // Message 3001 stays in mailbox 21, so thread 300 leaves the list through the change of state
  // alone.
  ASSERT_TRUE(write([](Connection& c) { return snooze_woken(c, 3); }));
  got = write([](Connection& c) { return snoozed(c); });
  EXPECT_EQ(*got, (std::vector<Snoozed>{{ThreadId{100}, AccountId{1}, 500, "Re: first"}}));
}

TEST_F(SectionsSnoozeTest, MovedThreadIsStillDueButNoLongerHeld) {
  using Due = std::vector<std::pair<int64_t, ThreadId>>;
  auto due = [&](int64_t account, int64_t now) {
    return write([&](Connection& c) { return due_snoozes(c, AccountId{account}, now); }).value();
  };
  // Snooze 2 wakes at 400, so 399 and 400 test both sides of the inclusive bound.
  EXPECT_EQ(due(1, 399), Due{});
  EXPECT_EQ(due(1, 400), (Due{{2, ThreadId{200}}}));
  auto both = due(1, 1000);
  // due_snoozes sets no order, so the rows are sorted before they are compared.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Due{{1, ThreadId{100}}, {2, ThreadId{200}}}));

  EXPECT_TRUE(write([](Connection& c) { return snooze_holds(c, 1); }).value());
  // Snooze 2 was due above and still is not held: due_snoozes looks at time and state only, so the
  // mailbox has to be asked about separately.
  EXPECT_FALSE(write([](Connection& c) { return snooze_holds(c, 2); }).value());
  // No snooze has id 42. The answer must be an error, which a caller can tell apart from a thread
  // that was moved away.
  auto missing = write([](Connection& c) { return snooze_holds(c, 42); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::database("query returned no rows"));

  ASSERT_TRUE(write([](Connection& c) { return snooze_woken(c, 2); }));
  // Snooze 2 was returned for the same time before it was marked woken; only the mark stops it
  // from coming back.
  EXPECT_EQ(due(1, 1000), (Due{{1, ThreadId{100}}}));
}

TEST_F(SectionsSnoozeTest, SnoozedMailboxOfAnotherAccountDoesNotHold) {
  // Thread 200's message lands in account 2's Snoozed mailbox: not where account 1 snoozed it.
  sql("DELETE FROM message_mailbox WHERE message_id = 2001;"
      "INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (21, 2001);");
  // Snooze 2 belongs to account 1 and mailbox 21 to account 2. The role matches but the account
  // does not, so the condition fails.
  EXPECT_FALSE(write([](Connection& c) { return snooze_holds(c, 2); }).value());
}

TEST_F(SectionsSnoozeTest, NextWakeTakesTheEarliestSnoozeOrFutureReminder) {
  // A fixed time instead of the clock, so each case is an exact offset from it.
  const int64_t now = 1'800'000'000;
  const int64_t day = 86400;
  struct Case {
    const char* name;
    std::vector<std::tuple<int64_t, int64_t, const char*>> snoozes;  // account, wake_at, state
    std::vector<std::tuple<int64_t, int64_t, int>> reminders;        // account, remind_at, fired
    // Empty when the account has nothing to wake for.
    std::optional<int64_t> want;
  };
  // In the first mixed case both times are candidates and now - day is the smaller, so a snooze
  // already past still wins. A reminder at now - 60 is cut by the future-only bound, which leaves
  // two NULLs and no time at all.
  const Case cases[] = {
      {"nothing", {}, {}, std::nullopt},
      {"past snooze beats future reminder",
       {{1, now - day, "sleeping"}},
       {{1, now + day, 0}},
       now - day},
      {"due unfired reminder alone gives none", {}, {{1, now - 60, 0}}, std::nullopt},
      {"future reminder", {}, {{1, now + day, 0}}, now + day},
      {"reminder before snooze", {{1, now + 2 * day, "sleeping"}}, {{1, now + day, 0}}, now + day},
      {"fired reminder does not count", {}, {{1, now + day, 1}}, std::nullopt},
      {"woken snooze does not count", {{1, now - day, "woken"}}, {}, std::nullopt},
      {"other account's rows do not count",
       {{2, now - day, "sleeping"}},
       {{2, now + day, 0}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing, seeding and asking share one write, so next_wake sees this case's rows. The return
    // type is spelled out so that early error returns and the final value agree.
    auto got = write([&](Connection& conn) -> Result<std::optional<int64_t>> {
      // Removes the fixture's three snoozes on the first pass and the previous case's rows on
      // later ones.
      VOREL_TRY(conn.execute("DELETE FROM snooze"));
      VOREL_TRY(conn.execute("DELETE FROM reminder"));
      // Thread 1 has no message, so these snoozes are not held, yet they count: next_wake, like
      // due_snoozes, does not look at mailboxes.
      for (const auto& [account, at, state] : c.snoozes)
        VOREL_TRY(conn.execute(
            "INSERT INTO snooze (account_id, thread_id, wake_at, state) VALUES (?1, 1, ?2, ?3)",
            account, at, state));
      // No message 'm' is stored either; next_wake goes by the reminder row alone and does not ask
      // whether the sent copy has arrived.
      for (const auto& [account, at, fired] : c.reminders)
        VOREL_TRY(
            conn.execute("INSERT INTO reminder (account_id, message_id, sent_at, remind_at, fired) "
                         "VALUES (?1, 'm', 0, ?2, ?3)",
                         account, at, fired));
      // Asks for account 1 in each case, so rows seeded for account 2 must have no effect.
      return next_wake(conn, AccountId{1}, now);
    });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace vorel::store::sections
