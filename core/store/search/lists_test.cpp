// Tests of list orders, counts, pages, message lists, the reminder rule and sort keys, over a
// small store with five threads in two accounts.
#include "core/store/search/lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/store/sql_model.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace vorel::search {
namespace {

using model::MessageId;
using model::ThreadId;

// Lists are judged at this time and in this zone; the tests never read the wall clock.
constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kZone = "UTC";

// The message is the one the thread is listed at, not always its newest: in:inbox lists thread 1
// at 100, because 500 is archived.
ListEntry e(int64_t thread, int64_t message) { return {ThreadId{thread}, MessageId{message}}; }

class SearchLists : public ::testing::Test {
 protected:
  // Mailboxes: 1 inbox and 2 archive of account 1, 3 inbox and 4 archive of account 2.
  // Thread 1: 100 in the inbox, 500 archived. Threads 3 and 5 are archived with a fired
  // reminder, 3 in account 1 and 5 in account 2. Message 200 sits in both inboxes.
  void SetUp() override {
    // Ids equal dates, so both give the same newest-first order. Flags 1 stands for read and 0 for
    // unread. The reminder of thread 2 has not fired, and mailbox 5 holds no message.
    auto seeded = store.write([](store::Connection& c) -> Result<void> {
      VOREL_TRY(c.execute_batch(
          "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
          "(1, 'imap', 'me@one.test', 'me', 'r1', 0), (2, 'imap', 'me@two.test', 'me', 'r2', 0);"
          "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
          "(1, 1, 'INBOX', 'INBOX', 'inbox'), (2, 1, 'Archive', 'Archive', 'archive'),"
          "(3, 2, 'INBOX', 'Inbox', 'inbox'), (4, 2, 'Archive', 'Archive', 'archive'),"
          "(5, 2, 'Other', 'Other', NULL);"
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
          "subject, flags) VALUES "
          "(100, 1, 'a', 1, 100, 'Ann', 'ann@x', 'Budget', 0),"
          "(500, 1, 'b', 1, 500, 'Émile', 'emile@x', 'Re: Budget', 0),"
          "(200, 1, 'c', 2, 200, '''Zed''', 'zed@x', 'budget', 1),"
          "(300, 1, 'd', 3, 300, '', 'bob@x', 'Alpha', 0),"
          "(400, 2, 'e', 4, 400, '  ', '', '', 1),"
          "(150, 2, 'f', 5, 150, '\"alice\"', 'al@x', 'Zulu', 1);"
          "INSERT INTO message_mailbox (mailbox_id, message_id) VALUES "
          "(1, 100), (2, 500), (1, 200), (3, 200), (2, 300), (3, 400), (4, 150);"
          "INSERT INTO reminder (account_id, message_id, sent_at, remind_at, thread_id, fired) "
          "VALUES (1, '<d>', 0, 0, 3, 1), (2, '<f>', 0, 0, 5, 1), (1, '<x>', 0, 0, 2, 0);"));
      return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().text();
  }

  // A text that does not parse throws from value(), so a query meant to be rejected is passed on
  // as text instead, as is:bogus is below.
  query::Query parse(const std::string& text) { return query::parse(text).value(); }

  std::vector<ListEntry> order(const std::string& text, bool reversed = false,
                               SortKey key = SortKey::Date) {
    auto r = store.read([&](store::Connection& c) {
      return query_order(c, parse(text), kNow, kZone, reversed, key);
    });
    // ASSERT returns without a value and cannot stand in a function that returns one. After an
    // error the list comes back empty.
    EXPECT_TRUE(r) << text << ": " << r.error().text();
    return r.value_or(std::vector<ListEntry>{});
  }

  // Declared before the store, so the directory exists when the database opens and outlives it on
  // destruction.
  testing::TempDir dir;
  store::Store store = store::Store::open(dir / "vorel.sqlite").value();
};

TEST_F(SearchLists, DateOrdersAndCounts) {
  struct Case {
    std::string query;
    std::vector<ListEntry> order;
    uint32_t count;
  };
  // For in:INBOX is:unread, message 100 matches in the inbox and 300 joins through its fired
  // reminder, while thread 5 stays out because 150 is read; the count is 1, for thread 1. Mailbox
  // 5 is empty and 99 does not exist, and both give an empty list, not an error.
  const std::vector<Case> cases = {
      {"", {e(1, 500), e(4, 400), e(3, 300), e(2, 200), e(5, 150)}, 5},
      // Reminder threads join inbox lists at their own newest message, but are not counted.
      {"in:inbox", {e(4, 400), e(3, 300), e(2, 200), e(5, 150), e(1, 100)}, 3},
      {"in:INBOX is:unread", {e(3, 300), e(1, 100)}, 1},
      {"label:inbox", {e(4, 400), e(2, 200), e(1, 100)}, 3},
      {"-in:inbox", {e(1, 500), e(3, 300), e(5, 150)}, 3},
      // An inbox mailbox adds only its own account's reminder threads; an archive none.
      {"mailbox:1", {e(3, 300), e(2, 200), e(1, 100)}, 2},
      {"mailbox:3", {e(4, 400), e(2, 200), e(5, 150)}, 2},
      {"mailbox:2", {e(1, 500), e(3, 300)}, 2},
      {"mailbox:99", {}, 0},
      {"mailbox:5", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.query), c.order) << c.query;
    // No two entries of a case share a date, so oldest first is the exact mirror; sorts with equal
    // keys do not mirror.
    auto reversed = c.order;
    std::ranges::reverse(reversed);
    EXPECT_EQ(order(c.query, true), reversed) << c.query;
    auto count = store.read(
        [&](store::Connection& conn) { return query_count(conn, parse(c.query), kNow, kZone); });
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, c.count) << c.query;
  }
}

TEST_F(SearchLists, ControlBytesInTheSearchTextNeverBreakTheQuery) {
  // Found by fuzzing: a NUL inside a word made the full-text match fail with a database error.
  const char raw[] = "is:starred \x17\0\0,eforei,e -in:\xc7";
  // The length is passed because the text holds NUL bytes, and a plain C string would end at the
  // first. The one subtracted is the literal's own terminator.
  const std::string text(raw, sizeof raw - 1);
  auto q = query::parse(text);
  ASSERT_TRUE(q) << q.error().text();
  auto n = store.read([&](store::Connection& c) { return query_count(c, *q, kNow, kZone); });
  EXPECT_TRUE(n) << n.error().text();
}

TEST_F(SearchLists, SenderAndSubjectOrders) {
  struct Case {
    std::string query;
    SortKey key;
    bool reversed;
    std::vector<ListEntry> order;
  };
  // A thread sorts by the message it is listed at. Over the whole store thread 1 is listed at 500,
  // so its sender key is emile, not ann, and on the subject tie it precedes thread 2, listed at
  // 200. In the inbox it is listed at 100, so thread 2 goes first. A thread without a key stays
  // last in both directions.
  const std::vector<Case> cases = {
      // Keys: alice" (5), bob@x (3, no name), emile (1), zed' (2); thread 4 has none.
      {"", SortKey::Sender, false, {e(5, 150), e(3, 300), e(1, 500), e(2, 200), e(4, 400)}},
      {"", SortKey::Sender, true, {e(2, 200), e(1, 500), e(3, 300), e(5, 150), e(4, 400)}},
      // "Re: Budget" and "budget" share a key and keep newest first in both directions.
      {"", SortKey::Subject, false, {e(3, 300), e(1, 500), e(2, 200), e(5, 150), e(4, 400)}},
      {"", SortKey::Subject, true, {e(5, 150), e(1, 500), e(2, 200), e(3, 300), e(4, 400)}},
      {"in:inbox",
       SortKey::Subject,
       false,
       {e(3, 300), e(2, 200), e(1, 100), e(5, 150), e(4, 400)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.query, c.reversed, c.key), c.order)
        << c.query << " key " << static_cast<int>(c.key) << " reversed " << c.reversed;
  }
}

TEST_F(SearchLists, ScansStopAtTheLimit) {
  auto q = parse("in:inbox");
  struct Case {
    std::size_t limit;
    std::vector<ListEntry> order;
  };
  // The limit counts reminder threads too: with 2, thread 3 takes the second place although it is
  // archived. A limit above the five entries gives the whole list.
  const std::vector<Case> cases = {{0, {}},
                                   {2, {e(4, 400), e(3, 300)}},
                                   {9, {e(4, 400), e(3, 300), e(2, 200), e(5, 150), e(1, 100)}}};
  for (const auto& c : cases) {
    auto r = store.read(
        [&](store::Connection& conn) { return scan(conn, q.terms, kNow, kZone, true, c.limit); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.order) << c.limit;
  }
}

TEST_F(SearchLists, PagesAreCutFromTheOrder) {
  struct Case {
    std::size_t offset, limit;
    std::vector<int64_t> threads;
  };
  // The full order is threads 4, 3, 2, 5, 1, so offset 1 with limit 2 cuts out 3 and 2. The last
  // case covers overflow: 3 + SIZE_MAX wraps around to 2, which as an end position would lie
  // before the start.
  const std::vector<Case> cases = {{1, 2, {3, 2}}, {4, 10, {1}}, {5, 1, {}},
                                   {50, 2, {}},    {0, 0, {}},   {3, SIZE_MAX, {5, 1}}};
  for (const auto& c : cases) {
    auto rows = store.read([&](store::Connection& conn) {
      return query_page(conn, parse("in:inbox"), kNow, kZone, c.offset, c.limit);
    });
    ASSERT_TRUE(rows) << rows.error().text();
    std::vector<int64_t> got;
    for (const auto& r : *rows) got.push_back(r.thread_id.value);
    EXPECT_EQ(got, c.threads) << c.offset << "+" << c.limit;
  }
}

TEST_F(SearchLists, MessagesOfAListIgnoreReminders) {
  auto ids = store.read(
      [&](store::Connection& c) { return query_messages(c, parse("in:inbox"), kNow, kZone); });
  ASSERT_TRUE(ids) << ids.error().text();
  // Sorted because the test fixes which ids come back, not their order. Messages 300 and 150 are
  // absent, although their threads join the thread list of the same query.
  std::ranges::sort(*ids);
  // 200 sits in both inboxes and so comes twice.
  EXPECT_EQ(*ids, (std::vector<MessageId>{{100}, {200}, {200}, {400}}));

  auto text =
      store.read([&](store::Connection& c) { return query_messages(c, "mailbox:2", kNow, kZone); });
  ASSERT_TRUE(text) << text.error().text();
  std::ranges::sort(*text);
  EXPECT_EQ(*text, (std::vector<MessageId>{{300}, {500}}));
  auto bad =
      store.read([&](store::Connection& c) { return query_messages(c, "is:bogus", kNow, kZone); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidQuery);
}

TEST_F(SearchLists, ReminderQueriesReplaceTheInboxTerm) {
  auto terms = parse("is:unread -in:inbox in:Inbox from:x").terms;
  auto qs = store.read([&](store::Connection& c) { return reminder_queries(c, terms); });
  ASSERT_TRUE(qs) << qs.error().text();
  // One query for each fired reminder, threads 3 and 5, from both accounts because in:Inbox names
  // no single one. In each, the plain inbox term at index 2 gives way to a thread term, whatever
  // its letter case, while the negated one at index 1 stays.
  ASSERT_EQ(qs->size(), 2u);
  for (const auto& q : *qs) {
    ASSERT_EQ(q.terms.size(), 4u);
    EXPECT_EQ(q.terms[0], terms[0]);
    EXPECT_EQ(q.terms[1], terms[1]);
    EXPECT_TRUE(std::holds_alternative<query::Thread>(q.terms[2].kind));
    EXPECT_FALSE(q.terms[2].negated);
    EXPECT_EQ(q.terms[3], terms[3]);
  }
  // Neither a label term nor a negated in:inbox asks for reminders, so there is no term to
  // replace.
  auto none = store.read([&](store::Connection& c) {
    return reminder_queries(c, parse("label:inbox -in:inbox").terms);
  });
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST(SearchSortText, FoldsCaseAccentsAndLeadingQuotes) {
  struct Case {
    std::string in, out;
  };
  // Whitespace and quotes go at the front, the wide space U+3000 included, but stay inside and at
  // the end, as a'b and the spaces after x show. Accented letters fold to their base, and Ł to l,
  // while ß and æ are kept as letters. Quotes alone give an empty key.
  const std::vector<Case> cases = {
      {"  'Ärger", "arger"}, {"Émile", "emile"},   {"\"'\"", ""},    {"  x  ", "x  "},
      {"Straße", "straße"},  {"ÆON", "æon"},       {"Łódź", "lodz"}, {"ŠŤÚŇ", "stun"},
      {"a'b", "a'b"},        {"\u3000Zoë", "zoe"}, {"", ""},         {"42 Ünits", "42 units"},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorel::search
