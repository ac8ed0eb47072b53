// Tests of list orders, counts, pages, message lists, the reminder rule and sort keys, over a
// small store with five threads in two accounts.
#include "core/data/store/search/lists.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/messages.h"
#include "tests/support/temp_dir.h"

namespace vorel::search {
namespace {

using model::MessageId;
using model::ThreadId;

// Lists are judged at this time and in this zone; the tests never read the wall clock.
constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kZone = "UTC";

// Takes the thread first and the message second, so e(1, 100) and e(1, 500) are the same thread
// shown by different messages. Which message stands for a thread is part of what the order tests
// compare.
ListEntry e(int64_t thread, int64_t message) { return {ThreadId{thread}, MessageId{message}}; }

// Fixture of the tests that read lists from hand-picked rows. A new row in the seed shifts
// expected orders and counts across many tests, so tests that need more data add it in their own
// body.
class SearchLists : public ::testing::Test {
 protected:
  // Mailboxes: 1 inbox and 2 archive of account 1, 3 inbox and 4 archive of account 2.
  // Thread 1: 100 in the inbox, 500 archived. Threads 3 and 5 are archived with a fired
  // reminder, 3 in account 1 and 5 in account 2. Message 200 sits in both inboxes.
  void SetUp() override {
    auto seeded = store.write([](store::Connection& c) -> Result<void> {
      // Every date equals its message id, so newest first can be read off the ids. Thread 4 has a
      // blank name, no address and no subject, which makes both of its sort keys empty. The
      // reminder of thread 2 has not fired and must bring nothing into a list. Messages 100, 300
      // and 500 carry flags 0 and are the unread ones.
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

  // Throws on a line the language refuses, which fails the test, so it suits valid queries only. A
  // test of a refused line has to look at the result itself.
  query::Query parse(const std::string& text) { return query::parse(text).value(); }

  // Runs query_order in a read of its own. A failed read is reported without ending the test,
  // because a fatal assertion cannot be used in a function that returns a value; the empty list
  // given back then fails the caller's comparison too. The error text is touched only on failure.
  std::vector<ListEntry> order(const std::string& text, bool reversed = false,
                               SortKey key = SortKey::Date) {
    auto r = store.read([&](store::Connection& c) {
      return query_order(c, parse(text), kNow, kZone, reversed, key);
    });
    EXPECT_TRUE(r) << text << ": " << r.error().text();
    return r.value_or(std::vector<ListEntry>{});
  }

  // Declared before the store because the store's path is built from it. Members go in reverse
  // order, so the store is also closed before the directory object is destroyed.
  testing::TempDir dir;
  store::Store store = store::Store::open(dir / "vorel.sqlite").value();
};

// Matching is by message and listing by thread. "in:inbox" shows thread 1 by 100, its newest
// message in an inbox, although 500 is newer; "-in:inbox" shows the same thread by 500, which is
// archived. So one thread can be in both a list and its negation.
TEST_F(SearchLists, DateOrdersAndCounts) {
  struct Case {
    std::string query;
    std::vector<ListEntry> order;
    uint32_t count;
  };
  // For "in:inbox" the messages 100, 200 and 400 match, giving threads 1, 2 and 4 and a count of
  // 3. Threads 3 and 5 are then merged in at 300 and 150, so five entries stand against that
  // count. "label:inbox" matches the same mailboxes without the reminder rule and lists three.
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
      {"in:nowhere", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.query), c.order) << c.query;
    // Dates are all distinct here, so the reversed date order has to be the exact mirror, reminder
    // threads included. An empty list is its own mirror, which runs the queries without matches
    // through the same three checks.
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
  // The length is passed because the text holds NUL bytes: built from the pointer alone, the
  // string would end at the first of them. One is subtracted for the terminator that sizeof
  // counts. The last byte, 0xC7, opens a two-byte UTF-8 sequence that is not completed.
  const std::string text(raw, sizeof raw - 1);
  auto q = query::parse(text);
  ASSERT_TRUE(q) << q.error().text();
  // Only success is checked, not the number. Planning and running the full-text match both happen
  // inside this call, so an error from either would show here.
  auto n = store.read([&](store::Connection& c) { return query_count(c, *q, kNow, kZone); });
  EXPECT_TRUE(n) << n.error().text();
}

// The key comes from the message that stands for the thread: thread 1 sorts as "emile" from
// message 500, not as "ann" from 100. Thread 3 has no name and falls back to its address.
// Reversing turns the keys around but neither the ties nor the place of empty keys, so the
// reversed list is not a mirror.
TEST_F(SearchLists, SenderAndSubjectOrders) {
  struct Case {
    std::string query;
    SortKey key;
    bool reversed;
    std::vector<ListEntry> order;
  };
  // With "budget" shared by 500 and 200, thread 1 precedes thread 2 in both directions, and thread
  // 4 stays last in both. In the inbox list thread 1 is shown by 100, so there the tie puts thread
  // 2 first. The reminder threads 3 and 5 sort by their keys "alpha" and "zulu" like the rest.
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

// The limit counts merged entries, not rows of the main query. With a limit of 2 the second entry
// is thread 3, which only its reminder brings in; cutting before the merge would give threads 4
// and 2 instead. A limit of 0 gives nothing, and one beyond the end gives the whole list.
TEST_F(SearchLists, ScansStopAtTheLimit) {
  auto q = parse("in:inbox");
  struct Case {
    std::size_t limit;
    std::vector<ListEntry> order;
  };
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

// The whole order by thread is 4, 3, 2, 5, 1. Offset 1 with limit 2 gives 3 and 2, and offset 5 is
// already past the end. The last case guards the arithmetic: 3 + SIZE_MAX wraps round to 2, so an
// end computed as a plain sum would lie before the start and lose threads 5 and 1.
TEST_F(SearchLists, PagesAreCutFromTheOrder) {
  struct Case {
    std::size_t offset, limit;
    std::vector<int64_t> threads;
  };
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

// A reminded thread that the query lists by itself, further down than a page reaches, keeps its
// own place: every page is a cut of the whole order.
TEST_F(SearchLists, PagesOfAReminderListCutTheWholeOrder) {
  // Thread 3, reminded for its archived 300, also has an older unread message in the inbox.
  ASSERT_TRUE(store.write([](store::Connection& c) {
    // Message 50 makes thread 3 match the inbox by itself, as the oldest match of mailbox 1. A
    // short page can be full before the main query gets down to it, while the reminder for the
    // same thread is already known. Thread 3 must still come once across all pages.
    return c.execute_batch(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
        "subject, flags) VALUES (50, 1, 'g', 3, 50, 'Bob', 'bob@x', 'Alpha', 0);"
        "INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (1, 50);");
  }));
  for (const std::string query : {"in:inbox is:unread", "in:inbox", "mailbox:1"}) {
    std::vector<int64_t> whole;
    for (const auto& entry : order(query)) whole.push_back(entry.thread_id.value);
    // Small sizes put page borders at many places in the list. A thread repeated on two pages, or
    // dropped between them, makes the joined pages differ from the whole order.
    for (std::size_t size = 1; size <= 3; ++size) {
      std::vector<int64_t> paged;
      // Running to size() + size makes exactly one page start at or past the end, and that page
      // must add nothing. For a list of two in pages of three the offsets are 0 and 3.
      for (std::size_t offset = 0; offset < whole.size() + size; offset += size) {
        auto rows = store.read([&](store::Connection& conn) {
          return query_page(conn, parse(query), kNow, kZone, offset, size);
        });
        ASSERT_TRUE(rows) << rows.error().text();
        for (const auto& r : *rows) paged.push_back(r.thread_id.value);
      }
      EXPECT_EQ(paged, whole) << query << " in pages of " << size;
    }
  }
}

// Threads 3 and 5 have fired reminders, yet 300 and 150 are missing from the inbox result: this
// call gives the messages that match, not the rows a list shows. Results are sorted before
// comparing because the call promises no order.
TEST_F(SearchLists, MessagesOfAListIgnoreReminders) {
  auto ids = store.read(
      [&](store::Connection& c) { return query_messages(c, parse("in:inbox"), kNow, kZone); });
  ASSERT_TRUE(ids) << ids.error().text();
  std::ranges::sort(*ids);
  // 200 sits in both inboxes and so comes twice.
  EXPECT_EQ(*ids, (std::vector<MessageId>{{100}, {200}, {200}, {400}}));

  // A string argument picks the overload that parses the line itself. That one has an extra way to
  // fail, which the refused line below covers.
  auto text =
      store.read([&](store::Connection& c) { return query_messages(c, "mailbox:2", kNow, kZone); });
  ASSERT_TRUE(text) << text.error().text();
  std::ranges::sort(*text);
  EXPECT_EQ(*text, (std::vector<MessageId>{{300}, {500}}));
  auto bad =
      store.read([&](store::Connection& c) { return query_messages(c, "is:bogus", kNow, kZone); });
  ASSERT_FALSE(bad);
  // The kind is checked, not just the failure, so that callers can tell a mistyped query from a
  // database error.
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidQuery);
}

// Only the third term is replaced: "in:Inbox" names the inbox in whatever case and is not negated.
// The negated inbox term before it and the terms around it must come through unchanged and in
// place, since each resulting query has to keep the other conditions of the list.
TEST_F(SearchLists, ReminderQueriesReplaceTheInboxTerm) {
  auto terms = parse("is:unread -in:inbox in:Inbox from:x").terms;
  auto qs = store.read([&](store::Connection& c) { return reminder_queries(c, terms); });
  ASSERT_TRUE(qs) << qs.error().text();
  // One query for each of the fired reminders of threads 3 and 5, from both accounts, because
  // "in:" is not tied to one. The unfired reminder of thread 2 gives none.
  ASSERT_EQ(qs->size(), 2u);
  for (const auto& q : *qs) {
    ASSERT_EQ(q.terms.size(), 4u);
    EXPECT_EQ(q.terms[0], terms[0]);
    EXPECT_EQ(q.terms[1], terms[1]);
    EXPECT_TRUE(std::holds_alternative<query::Thread>(q.terms[2].kind));
    EXPECT_FALSE(q.terms[2].negated);
    EXPECT_EQ(q.terms[3], terms[3]);
  }
  // Neither term asks for the inbox in the sense of the reminder rule: "label:inbox" matches by
  // label alone, and a negated inbox term excludes it. An empty result is a success here, not an
  // error.
  auto none = store.read([&](store::Connection& c) {
    return reminder_queries(c, parse("label:inbox -in:inbox").terms);
  });
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// --- Kept thread entries: their plans, and every write against a brute-force order -----------

// The plan lines of a statement.
std::vector<std::string> plan_of(store::Connection& c, const std::string& statement) {
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail of each step. The statement is planned
  // but not run, so statements with a ?1 can be explained with nothing bound to it.
  auto lines = c.query_map("EXPLAIN QUERY PLAN " + statement,
                           [](const store::Row& r) { return r.get<std::string>(3); });
  EXPECT_TRUE(lines) << statement << ": " << lines.error().text();
  return lines.value_or(std::vector<std::string>{});
}

// Joins all steps into one text, so a single search covers the whole plan and a failure prints it
// one step per line.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

TEST_F(SearchLists, MailboxListsReadTheirEntriesInIndexOrder) {
  // One mailbox and two, because two are harder: each has its own run of entries, and a thread may
  // have one in both. The statement has to merge the runs in key order and still list the thread
  // once, without a sort.
  const std::vector<std::vector<int64_t>> box_sets = {{1}, {1, 3}};
  for (const auto& boxes : box_sets) {
    for (SortKey key : {SortKey::Date, SortKey::Sender, SortKey::Subject}) {
      for (bool reversed : {false, true}) {
        const std::string sql = kept_order_statement(boxes, key, reversed);
        auto lines = store.read([&](store::Connection& c) -> Result<std::vector<std::string>> {
          return plan_of(c, sql);
        });
        ASSERT_TRUE(lines);
        // SQLite writes "TEMP B-TREE" for a sort or a duplicate check it must build itself,
        // "SEARCH" for a seek and "SCAN" for a walk through a whole table or index. These checks
        // rest on that wording, so a new SQLite release may call for changes here even if the
        // plans stay as good.
        const std::string plan = joined(*lines);
        // No sort of the whole list, and every read seeks into one mailbox's entries.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << plan;
        EXPECT_EQ(plan.find("SCAN "), std::string::npos) << sql << plan;
        EXPECT_NE(plan.find("USING COVERING INDEX mailbox_thread_"), std::string::npos)
            << sql << plan;
      }
    }
    const std::string count = kept_count_statement(boxes);
    auto lines = store.read([&](store::Connection& c) -> Result<std::vector<std::string>> {
      return plan_of(c, count);
    });
    ASSERT_TRUE(lines);
    const std::string plan = joined(*lines);
    // Only a sort is ruled out for the count. Over two mailboxes it has to tell apart threads that
    // have entries in both, and a temporary tree for that is allowed.
    EXPECT_EQ(plan.find("FOR ORDER BY"), std::string::npos) << count << plan;
    EXPECT_EQ(plan.find("SCAN "), std::string::npos) << count << plan;
    // Both the message table and its mailbox links have "message" in their names, so this one
    // search shows that the count is read from the kept entries alone.
    EXPECT_EQ(plan.find("message"), std::string::npos) << count << plan;
  }
}

// Each case pairs a query with the one index that should supply the thread ids. Conditions on the
// text, the mailbox or the date get by with the id and thread index; those on flags or the kind of
// mail expect the list index, and attachments one of their own. A new kind of term belongs here
// with its index.
TEST_F(SearchLists, CountsReadOnlyTheMatches) {
  struct Case {
    std::string query;
    std::string index;  // the narrow index the thread comes from, not the message row
  };
  const std::vector<Case> cases = {
      {"budget", "message_id_thread"},
      {"from:ann subject:budget", "message_id_thread"},
      {"in:inbox budget", "message_id_thread"},
      {"mailbox:2 -budget", "message_id_thread"},
      {"budget is:unread", "message_list"},
      {"after:2020-01-01 before:2021-01-01", "message_id_thread"},
      {"in:inbox is:starred", "message_list"},
      {"in:inbox is:vip", "message_list"},
      {"in:inbox is:newsletter", "message_list"},
      {"in:inbox is:notification", "message_list"},
      {"has:attachment after:2020-01-01 before:2021-01-01", "message_attachments"},
  };
  for (const auto& c : cases) {
    auto lines = store.read([&](store::Connection& conn) -> Result<std::vector<std::string>> {
      // The name still means the planning function at this point; the string called plan is
      // declared further down and hides it only from there on. A planning error leaves the lambda
      // as a failed result and is caught by the assertion after it.
      VOREL_ASSIGN(Sql sql, plan(conn, parse(c.query).terms, kNow, "UTC"));
      return plan_of(conn, count_statement(sql));
    });
    ASSERT_TRUE(lines);
    const std::string plan = joined(*lines);
    // The statement gives one row per match, repeats of a thread included, so it has no need of a
    // DISTINCT or the temporary tree that would come with it. Telling threads apart is left to the
    // caller of the statement.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.query << plan;
    // A full scan of the messages would read them all, whatever matched.
    EXPECT_FALSE(std::ranges::any_of(
        *lines, [](const std::string& l) { return l == "SCAN m" || l.starts_with("SCAN m "); }))
        << c.query << plan;
    // Checks both ways: the expected index must appear as a covering one and the other two must
    // not. Without the second half, a plan that took a detour through a wider index would still
    // pass.
    for (const std::string index : {"message_id_thread", "message_attachments", "message_list"}) {
      EXPECT_EQ(plan.find("COVERING INDEX " + index) != std::string::npos, index == c.index)
          << c.query << plan;
    }
  }
}

TEST_F(SearchLists, TextCountsReadTheMatchesAndTheIdIndexInOrder) {
  // The forms cover a span with no bounds, with both and with only an end. The last two statements
  // are the thread lookups that go with the matches, one for all messages at once and one for a
  // single message.
  const std::vector<std::string> statements = {
      text_match_statement(TextSpan{"budget"}),
      text_match_statement(TextSpan{"budget", 100, 400}),
      text_walk_statement(TextSpan{"budget", 100, 400}),
      text_phrase_statement(TextSpan{"budget", {}, 400, true}),
      std::string(kThreadMapStatement),
      std::string(kThreadOfStatement)};
  for (const auto& statement : statements) {
    auto plan = store.read([&](store::Connection& c) -> Result<std::string> {
      // The walk and phrase statements name SQL functions that exist only on a connection that has
      // counted before; without this call, preparing them would fail. It is made in the same
      // lambda so that it reaches the very connection that explains the statement.
      VOREL_TRY(text_count(c, TextSpan{"budget"}));  // gives the connection its walking function
      return joined(plan_of(c, statement));
    });
    ASSERT_TRUE(plan);
    // Nothing is sorted, and threads come from the id index, never the message rows.
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << statement << *plan;
    // A full-text table is a virtual table, and SQLite reports even a match lookup in it as a
    // SCAN. The word is therefore expected here, unlike in the plans of ordinary tables.
    if (statement.find("message_fts") != std::string::npos) {
      EXPECT_NE(plan->find("SCAN message_fts VIRTUAL TABLE"), std::string::npos) << *plan;
    } else {
      EXPECT_NE(plan->find("USING COVERING INDEX message_id_thread"), std::string::npos)
          << statement << *plan;
    }
  }
}

// The function that walks a count's matches works inside a count only; called by any other
// statement it fails with its own message rather than touching a count's memory.
TEST_F(SearchLists, TheMatchWalkFailsOutsideACount) {
  auto r = store.read([](store::Connection& c) -> Result<int64_t> {
    // The count must run first, as it gives the connection the function. Otherwise the next
    // statement would fail because the function is unknown, and with a different message from the
    // one checked below. By the time that statement runs, this count is over.
    VOREL_TRY(text_count(c, TextSpan{"budget"}, 0));
    return c.query_one<int64_t>(fmt::format("SELECT {}(1)", kWalkFunction));
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no count is in progress"), std::string::npos)
      << r.error().text();
}

// Counts of one phrase walk its matches through the index's own phrase query; they agree with
// the walk of the same matches row by row, whatever the column filter, prefix or end bound, and a
// phrase whose first match lies past the end counts nothing.
TEST_F(SearchLists, PhraseCountsAgreeWithRowByRowCounts) {
  // The row id of a full-text row is the message id, which is how a match leads to its thread. The
  // rows are written by hand, so the test decides exactly what matches. Messages 100 and 500 both
  // hold "budget" but share thread 1, and so count once.
  auto seeded = store.write([](store::Connection& c) {
    return c.execute_batch(
        "INSERT INTO message_fts (rowid, subject, sender) VALUES (100, 'budget', 'ann ann@x'),"
        "(500, 're budget', 'emile emile@x'), (200, 'budget plan', 'zed zed@x'),"
        "(300, 'alpha', 'bob bob@x'), (150, 'zulu budgets', 'alice al@x')");
  });
  ASSERT_TRUE(seeded) << seeded.error().text();
  struct Case {
    TextSpan span;
    uint32_t threads;
  };
  // The end bound is exclusive. "budget" matches 100, 200 and 500; with an end of 200 only 100 is
  // left, giving one thread, and with an end of 100 nothing is. The prefix form also takes
  // "budgets" in message 150, so it counts threads 1, 2 and 5.
  const std::vector<Case> cases = {
      {{"\"budget\""}, 2},           {{"\"budget\"*"}, 3},         {{"subject : \"budget\""}, 2},
      {{"sender : \"x\""}, 4},       {{"\"budget plan\""}, 1},     {{"\"budget\"", {}, 200}, 1},
      {{"\"budget\"*", {}, 150}, 1}, {{"\"budget\"", {}, 100}, 0}, {{"\"nothing\""}, 0},
  };
  for (const auto& c : cases) {
    // The copy differs from the case's span in the flag alone, so the two counts take different
    // routes through the same matches. Passing 0 as map_from makes both use the map of threads
    // from the first match on.
    TextSpan phrase = c.span;
    phrase.one_phrase = true;
    auto got = store.read([&](store::Connection& conn) -> Result<std::vector<uint32_t>> {
      std::vector<uint32_t> counts;
      for (const TextSpan& span : {c.span, phrase}) {
        VOREL_ASSIGN(uint32_t n, text_count(conn, span, 0));
        counts.push_back(n);
      }
      return counts;
    });
    ASSERT_TRUE(got) << c.span.match << ": " << got.error().text();
    EXPECT_EQ(*got, (std::vector<uint32_t>{c.threads, c.threads})) << c.span.match;
  }
}

// A count through the kept map of threads sees every change made since.
TEST_F(SearchLists, TextCountsFollowChangesToThreads) {
  // Seeking each match (the kept map is stale after a write), turning to the map midway, and the
  // map already read agree.
  auto count = [&](std::string_view text) {
    std::vector<uint32_t> got;
    for (std::size_t map_from : {4096, 2, 0}) {
      got.push_back(store
                        .read([&](store::Connection& c) -> Result<uint32_t> {
                          VOREL_ASSIGN(Sql sql,
                                       plan(c, parse(std::string(text)).terms, kNow, kZone));
                          return text_count(c, sql.text_span.value(), map_from);
                        })
                        .value_or(99));
    }
    return got;
  };
  using Counts = std::vector<uint32_t>;
  // A failed assertion leaves only this lambda, not the test around it. The counts that follow
  // then run on unchanged data and fail as well.
  auto write = [&](std::string_view sql) {
    auto done = store.write([&](store::Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(done) << done.error().text();
  };
  write(
      "INSERT INTO message_fts (rowid, subject) VALUES (100, 'budget'), (500, 're budget'), "
      "(200, 'budget')");
  EXPECT_EQ(count("budget "), (Counts{2, 2, 2}));
  // Message 500 leaves thread 1 for thread 7, so the three matches lie in threads 1, 7 and 2. The
  // next write puts all of them into thread 2 and the count drops to 1. A map kept from before
  // either write would still answer with the older number.
  write("UPDATE message SET thread_id = 7 WHERE id = 500");
  EXPECT_EQ(count("budget "), (Counts{3, 3, 3}));
  write("UPDATE message SET thread_id = 2 WHERE id IN (100, 500)");
  EXPECT_EQ(count("budget "), (Counts{1, 1, 1}));
}

// A reader keeps its map of threads across commits that only add messages or change other
// columns: messages added since are sought and taken into the map, in id order before, between
// and after the ones it held; a message that moves to another thread or goes makes it read again.
TEST_F(SearchLists, KeptThreadMapsFollowAddedMovedAndRemovedMessages) {
  // Both rounds use the same store, so each begins by putting the rows back to the same start:
  // three messages in threads 1 and 2. A change made later in the round must be undone by that
  // first write, or the second round starts from other data.
  for (std::size_t map_from : {std::size_t{4096}, std::size_t{2}}) {
    SCOPED_TRACE(map_from);
    auto count = [&] {
      return store
          .read([&](store::Connection& c) -> Result<uint32_t> {
            VOREL_ASSIGN(Sql sql, plan(c, parse("budget ").terms, kNow, kZone));
            return text_count(c, sql.text_span.value(), map_from);
          })
          .value_or(99);
    };
    auto write = [&](const std::string& sql) {
      auto done = store.write([&](store::Connection& c) { return c.execute_batch(sql); });
      ASSERT_TRUE(done) << done.error().text();
    };
    write(
        "DELETE FROM message_fts; DELETE FROM message WHERE id NOT IN (100, 200, 500);"
        "UPDATE message SET thread_id = 1 WHERE id IN (100, 500);"
        "INSERT INTO message_fts (rowid, subject) VALUES (100, 'budget'), (500, 're budget'), "
        "(200, 'budget')");
    // Read through the map from here on, even with few matches.
    ASSERT_EQ(store
                  .read([&](store::Connection& c) -> Result<uint32_t> {
                    VOREL_ASSIGN(Sql sql, plan(c, parse("budget ").terms, kNow, kZone));
                    return text_count(c, sql.text_span.value(), 0);
                  })
                  .value_or(99),
              2u);
    // The new ids 50, 250 and 600 fall before, between and after 100, 200 and 500, so taking them
    // in has to keep the map in id order. They open threads 7, 8 and 9, and with 1 and 2 that
    // makes 5.
    write(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES "
        "(50, 1, 'n1', 7, 50), (250, 1, 'n2', 8, 250), (600, 1, 'n3', 9, 600);"
        "INSERT INTO message_fts (rowid, subject) VALUES (50, 'budget'), (250, 'budget'), "
        "(600, 'budget')");
    EXPECT_EQ(count(), 5u);
    // Counted twice on purpose: the first count meets the added messages as news, and the second
    // has to find them in the map as it was left. A slip in taking them in could show only now.
    EXPECT_EQ(count(), 5u);
    // Neither column decides a message's thread, so the map can stay. The full-text rows were
    // written by hand and keep their text, so message 250 still matches although its subject no
    // longer holds the word.
    write("UPDATE message SET flags = 1, subject = 'other' WHERE id IN (100, 250)");
    EXPECT_EQ(count(), 5u);
    // Message 250 joins thread 1 and thread 8 has no match left, so threads 1, 2, 7 and 9 remain.
    write("UPDATE message SET thread_id = 1 WHERE id = 250");
    EXPECT_EQ(count(), 4u);
    // Its match stays behind in the index.
    write("DELETE FROM message WHERE id = 600");
    // Message 600 still has its full-text row but no longer a thread, and such a match counts for
    // nothing. Threads 1, 2 and 7 are left.
    EXPECT_EQ(count(), 3u);
    // The id comes back in thread 2, where it had thread 9 before. The leftover match counts
    // again, but for a thread already counted, so the number stays at 3; a map that remembered the
    // old thread would give 4.
    write(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES "
        "(600, 1, 'n4', 2, 600)");
    EXPECT_EQ(count(), 3u);
  }
}

// On the writer the map holds for its own transaction only: a change it rolled back leaves no
// trace in later counts.
TEST_F(SearchLists, WriterCountsForgetARolledBackMove) {
  // The limit of 0 sends every count here through the map, which is what a rollback could leave
  // wrong. Seeking each match would read the current rows and show nothing about it.
  auto count = [&](store::Connection& c) -> Result<uint32_t> {
    VOREL_ASSIGN(Sql sql, plan(c, parse("budget ").terms, kNow, kZone));
    return text_count(c, sql.text_span.value(), 0);
  };
  auto seeded = store.write([](store::Connection& c) {
    return c.execute_batch(
        "INSERT INTO message_fts (rowid, subject) VALUES (100, 'budget'), (500, 're budget'), "
        "(200, 'budget')");
  });
  ASSERT_TRUE(seeded);
  auto undone = store.write([&](store::Connection& c) -> Result<void> {
    // This count builds the map before the move, so the one after it proves that changes inside
    // the same transaction are seen: 100 and 500 join 200 in thread 2, and two threads become one.
    EXPECT_EQ(count(c).value_or(99), 2u);
    VOREL_TRY(c.execute("UPDATE message SET thread_id = 2 WHERE id IN (100, 500)"));
    EXPECT_EQ(count(c).value_or(99), 1u);
    // The returned error makes the write roll back. Both counts before it were right for their
    // moment, but the map behind the second describes rows that no longer exist. The count after
    // the rollback must be 2 again; a kept map would say 1.
    return std::unexpected(Error::other("undo"));
  });
  ASSERT_FALSE(undone);
  EXPECT_EQ(store.write(count).value_or(99), 2u);
}

// Each list call reads in one transaction of its own when the caller holds none, and ends it
// whatever the outcome: a read transaction left open would pin the log for good. Inside the
// caller's transaction it leaves that transaction to the caller.
TEST_F(SearchLists, ListCallsLeaveTheTransactionAsTheyFoundIt) {
  struct Case {
    std::string name;
    std::function<bool(store::Connection&)> call;  // whether it succeeded
  };
  // The names matter: a case whose name starts with "failing" must fail, and all others must
  // succeed. The two failing ones break at different points, one on a message that is not in the
  // store and one on an unclosed quote that the full-text engine refuses.
  const std::vector<Case> cases = {
      {"page",
       [&](auto& c) { return query_page(c, parse("in:inbox"), kNow, kZone, 0, 2).has_value(); }},
      {"text page",
       [&](auto& c) { return query_page(c, parse("budget"), kNow, kZone, 1, 5).has_value(); }},
      {"mailbox count",
       [&](auto& c) { return query_count(c, parse("in:inbox"), kNow, kZone).has_value(); }},
      {"text count",
       [&](auto& c) { return query_count(c, parse("budget"), kNow, kZone).has_value(); }},
      {"count",
       [&](auto& c) { return query_count(c, parse("is:unread"), kNow, kZone).has_value(); }},
      {"order",
       [&](auto& c) {
         return query_order(c, parse("is:unread"), kNow, kZone, true, SortKey::Sender).has_value();
       }},
      {"mailbox page",
       [&](auto& c) {
         return order_page(c, parse("in:inbox"), kNow, kZone, false, SortKey::Subject, 1, 1)
             .has_value();
       }},
      {"messages",
       [&](auto& c) { return query_messages(c, parse("in:inbox"), kNow, kZone).has_value(); }},
      {"rows",
       [&](auto& c) {
         const std::vector<ListEntry> entries = {e(1, 500), e(2, 200)};
         return thread_rows(c, entries, kNow, kZone).has_value();
       }},
      // A message gone since the order was made fails the page.
      {"failing rows",
       [&](auto& c) {
         const std::vector<ListEntry> entries = {e(1, 500), e(2, 200), e(9, 999)};
         return thread_rows(c, entries, kNow, kZone).has_value();
       }},
      {"failing text count",
       [&](auto& c) { return text_count(c, TextSpan{"\"open"}).has_value(); }},
  };
  for (const auto& c : cases) {
    auto outside = store.read([&](store::Connection& conn) -> Result<bool> {
      // The result is held back until the transaction state has been checked, since the state must
      // be right after a failure as well as a success.
      const bool ok = c.call(conn);
      EXPECT_FALSE(conn.in_transaction()) << c.name;
      return ok;
    });
    ASSERT_TRUE(outside) << c.name;
    EXPECT_EQ(*outside, !c.name.starts_with("failing")) << c.name;
    // The outcome of the call is ignored here; what counts is that the caller's transaction is
    // still open and usable, even after a failing call. The update proves it by writing through
    // that transaction and having it commit.
    auto inside = store.write([&](store::Connection& conn) -> Result<void> {
      (void)c.call(conn);
      EXPECT_TRUE(conn.in_transaction()) << c.name;
      return conn.execute_batch("UPDATE account SET created = created + 1 WHERE id = 1");
    });
    EXPECT_TRUE(inside) << c.name << ": " << inside.error().text();
  }
  auto kept = store.read([](store::Connection& c) {
    return c.query_one<int64_t>("SELECT created FROM account WHERE id = 1");
  });
  // The account starts with created at 0 and each case adds 1. A call that ended or rolled back
  // the caller's transaction on the way would cost an increment, which the checks inside the loop
  // might not show.
  EXPECT_EQ(kept.value_or(-1), static_cast<int64_t>(cases.size()));
}

// Role, name and remote id are all changed, so nothing marks a mailbox as an inbox any more. The
// query then has no mailbox to read, and must still list the two reminded threads instead of
// stopping at an empty set.
TEST_F(SearchLists, RemindersListInAnInboxListWithoutInboxes) {
  auto renamed = store.write([](store::Connection& c) {
    return c.execute_batch(
        "UPDATE mailbox SET role = NULL, name = 'x' || id, remote_id = 'x' || id");
  });
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(order("in:inbox"), (std::vector<ListEntry>{e(3, 300), e(5, 150)}));
  // The same two entries in the same order, but for another reason: by sender the keys are "bob@x"
  // and alice with its closing quote, and reversed puts thread 3 first.
  EXPECT_EQ(order("in:inbox", true, SortKey::Sender),
            (std::vector<ListEntry>{e(3, 300), e(5, 150)}));
}

// Mixes queries that can read just the page from kept entries with ones that compute the whole
// order first, and the two routes must agree. Offset 4 is the last place of a five-entry list and
// 9 lies past the end; the limits include none at all and no limit in effect.
TEST_F(SearchLists, PagesInEveryOrderAreCutsOfTheWholeOrder) {
  for (const std::string query :
       {"in:inbox", "mailbox:3", "in:nowhere", "", "in:inbox is:unread"}) {
    for (SortKey key : {SortKey::Date, SortKey::Sender, SortKey::Subject}) {
      for (bool reversed : {false, true}) {
        const auto whole = order(query, reversed, key);
        for (std::size_t offset : {0, 1, 2, 4, 9}) {
          for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, SIZE_MAX}) {
            auto page = store.read([&](store::Connection& c) {
              return order_page(c, parse(query), kNow, kZone, reversed, key, offset, limit);
            });
            ASSERT_TRUE(page) << page.error().text();
            std::vector<ListEntry> want;
            // Compares i - offset with the limit because the sum could overflow: 4 + SIZE_MAX
            // wraps to 3, and the expected page would come out empty.
            for (std::size_t i = offset; i < whole.size() && i - offset < limit; ++i)
              want.push_back(whole[i]);
            EXPECT_EQ(*page, want) << query << " key " << static_cast<int>(key) << " reversed "
                                   << reversed << " at " << offset << "+" << limit;
          }
        }
      }
    }
  }
}

// A store changed by random writes of every kind that touches lists, each followed by the
// lists of every mailbox set in every order, compared with orders computed from the messages
// and their mailboxes directly.
class SearchKeptEntries : public ::testing::Test {
 protected:
  struct Message {
    int64_t id, thread;
    std::string from_name, from_addr, subject;
  };

  // The list of the mailboxes as the brute force sees it.
  std::vector<ListEntry> brute(store::Connection& c, const std::set<int64_t>& boxes, SortKey key,
                               bool reversed) {
    // Reads the plain tables and does all the choosing and sorting in memory, so it shares none of
    // the statements under test. It does use sort_text and base_subject, so it checks the order of
    // the keys rather than how they are folded.
    auto messages = c.query_map("SELECT id, thread_id, from_name, from_addr, subject FROM message",
                                [](const store::Row& r) -> Result<Message> {
                                  Message m;
                                  VOREL_ASSIGN(m.id, r.get<int64_t>(0));
                                  VOREL_ASSIGN(m.thread, r.get<int64_t>(1));
                                  VOREL_ASSIGN(m.from_name, r.get<std::string>(2));
                                  VOREL_ASSIGN(m.from_addr, r.get<std::string>(3));
                                  VOREL_ASSIGN(m.subject, r.get<std::string>(4));
                                  return m;
                                })
                        .value();
    auto links = c.query_map("SELECT mailbox_id, message_id FROM message_mailbox",
                             [](const store::Row& r) -> Result<std::pair<int64_t, int64_t>> {
                               VOREL_ASSIGN(int64_t b, r.get<int64_t>(0));
                               VOREL_ASSIGN(int64_t m, r.get<int64_t>(1));
                               return std::pair(b, m);
                             })
                     .value();
    // A set, so a message linked to two of the mailboxes is taken once.
    std::set<int64_t> listed;
    for (auto [b, m] : links)
      if (boxes.contains(b)) listed.insert(m);
    // The largest id stands for the newest message, because this fixture's messages all get date
    // 0. The pointers lead into the vector above, which must not change while they are in use.
    // Looking up a thread for the first time inserts a null pointer, which the test below treats
    // as no message yet.
    std::map<int64_t, const Message*> newest;
    for (const auto& m : messages) {
      if (!listed.contains(m.id)) continue;
      auto& n = newest[m.thread];
      if (!n || n->id < m.id) n = &m;
    }
    struct Row {
      ListEntry entry;
      std::string key;
    };
    std::vector<Row> rows;
    for (auto [t, m] : newest) {
      std::string k;
      if (key == SortKey::Sender) {
        // A name of blanks counts as no name, so the address is used. With both blank the key is
        // empty and the thread goes to the end.
        k = sort_text(text::trim(m->from_name).empty() ? m->from_addr : m->from_name);
      } else if (key == SortKey::Subject) {
        k = sort_text(store::messages::base_subject(m->subject).text);
      }
      rows.push_back({e(t, m->id), k});
    }
    // Every order starts from newest first. The stable sort further down keeps this among equal
    // keys, so the two steps cannot be swapped or the second made unstable.
    std::ranges::sort(rows, std::greater<>(), [](const Row& r) { return r.entry.message_id; });
    if (key == SortKey::Date && reversed) std::ranges::reverse(rows);
    if (key != SortKey::Date) {
      std::ranges::stable_sort(rows, [&](const Row& a, const Row& b) {
        // Empty keys are handled before the direction is looked at, which keeps them last both
        // ways. Two empty keys count as equal, as a sort needs from its comparison, and so remain
        // newest first.
        if (a.key.empty() || b.key.empty()) return !a.key.empty() && b.key.empty();
        return reversed ? b.key < a.key : a.key < b.key;
      });
    }
    std::vector<ListEntry> out;
    for (const auto& r : rows) out.push_back(r.entry);
    return out;
  }

  // Compares 24 orders, four lists in three keys and two directions, with the brute force, plus a
  // page of each and the counts. "label:box" takes in both "Box" and "box", so it covers threads
  // with messages in two listed mailboxes.
  void check(const std::string& step) {
    const std::vector<std::pair<std::string, std::set<int64_t>>> lists = {
        {"mailbox:1", {1}}, {"mailbox:2", {2}}, {"mailbox:3", {3}}, {"label:box", {1, 2}}};
    auto r = store.read([&](store::Connection& c) -> Result<void> {
      for (const auto& [text, boxes] : lists) {
        const auto q = query::parse(text).value();
        for (SortKey key : {SortKey::Date, SortKey::Sender, SortKey::Subject}) {
          for (bool reversed : {false, true}) {
            const auto want = brute(c, boxes, key, reversed);
            VOREL_ASSIGN(auto got, query_order(c, q, kNow, kZone, reversed, key));
            EXPECT_EQ(got, want) << step << ": " << text << " key " << static_cast<int>(key)
                                 << " reversed " << reversed;
            // Offset 1 and limit 3 cover positions 1 to 3, so the page starts inside the list and
            // often ends inside it. The cut below stops sooner when the list is short.
            VOREL_ASSIGN(auto page, order_page(c, q, kNow, kZone, reversed, key, 1, 3));
            std::vector<ListEntry> cut;
            for (std::size_t i = 1; i < want.size() && i < 4; ++i) cut.push_back(want[i]);
            EXPECT_EQ(page, cut) << step << ": " << text;
          }
        }
        VOREL_ASSIGN(uint32_t n, query_count(c, q, kNow, kZone));
        EXPECT_EQ(n, brute(c, boxes, SortKey::Date, false).size()) << step << ": " << text;
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  void write(const std::string& sql) {
    auto r = store.write([&](store::Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  testing::TempDir dir;
  store::Store store = store::Store::open(dir / "vorel.sqlite").value();
};

TEST_F(SearchKeptEntries, FollowEveryWrite) {
  write(
      "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
      "(1, 'imap', 'me@one.test', 'me', 'r1', 0);"
      "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
      "(1, 1, 'A', 'Box', NULL), (2, 1, 'B', 'box', NULL), (3, 1, 'C', 'Other', NULL);");
  // Few names and subjects, so that keys tie; blank, quoted, accented and reply forms.
  const std::vector<std::string> names = {"", "  ", "Ann", "ann", "'Émile'", "Zed", "\"bob\""};
  const std::vector<std::string> addrs = {"", "ann@x", "bob@x", "zed@x"};
  const std::vector<std::string> subjects = {"",           "Budget", "Re: budget",
                                             "Fwd: Alpha", "alpha",  "Ärger"};
  // A fixed seed repeats the same writes on every run of a build, so a failing step can be looked
  // at again by its number. Numbers are reduced with a modulo because the library's distributions
  // may differ between platforms.
  std::mt19937 rng(1729);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Doubles each apostrophe, which is how SQL writes one inside a literal; the quoted name in the
  // list above would otherwise end the string early.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  };
  std::vector<int64_t> ids;
  int64_t next = 10;
  for (int step = 0; step < 160; ++step) {
    // Only inserts until six messages exist, so the other writes have something to act on. After
    // that, inserts hold two of the eight choices, which keeps the store from running empty
    // through deletes.
    const std::size_t what = ids.size() < 6 ? 0 : pick(8);
    std::string sql, name;
    const int64_t box = static_cast<int64_t>(pick(3)) + 1;
    const int64_t some = ids.empty() ? 0 : ids[pick(ids.size())];
    switch (what) {
      case 0:
      case 1: {  // a new message, into one mailbox, now and then older than others of its thread
        name = "insert";
        // About one insert in three gets an id ending in 5, between the round ones, so it may be
        // older than others of its thread. At step 20 such ids run from 15 to 205 while next is
        // 210. An id in use, or 5 itself, falls back to next, which rises each step and is free.
        int64_t id = pick(3) == 0 ? 5 + 10 * static_cast<int64_t>(pick(step + 1)) : next;
        if (std::ranges::find(ids, id) != ids.end() || id == 5) id = next;
        sql = fmt::format(
            "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, "
            "from_addr, subject) VALUES ({0}, 1, 'r{0}', {1}, 0, {2}, {3}, {4});"
            "INSERT INTO message_mailbox (mailbox_id, message_id) VALUES ({5}, {0});",
            id, pick(6) + 1, quoted(names[pick(names.size())]), quoted(addrs[pick(addrs.size())]),
            quoted(subjects[pick(subjects.size())]), box);
        ids.push_back(id);
        break;
      }
      case 2:  // copied into another mailbox
        name = "copy";
        sql = fmt::format(
            "INSERT OR IGNORE INTO message_mailbox (mailbox_id, message_id) VALUES ({}, {})", box,
            some);
        break;
      // Other links go first and the wanted one is added if missing, so the message ends up in
      // exactly one mailbox, even if it was in none before.
      case 3:  // moved: out of every mailbox but one
        name = "move";
        sql = fmt::format(
            "DELETE FROM message_mailbox WHERE message_id = {0} AND mailbox_id != {1};"
            "INSERT OR IGNORE INTO message_mailbox (mailbox_id, message_id) VALUES ({1}, {0})",
            some, box);
        break;
      case 4:  // deleted, by its links first or by the cascade
        name = "delete";
        // Both ways must clear the kept entries: one drops the links while the message still
        // exists, the other leaves them to the cascade, when the message is already going.
        sql = pick(2) ? fmt::format(
                            "DELETE FROM message_mailbox WHERE message_id = {0};"
                            "DELETE FROM message WHERE id = {0}",
                            some)
                      : fmt::format("DELETE FROM message WHERE id = {}", some);
        std::erase(ids, some);
        break;
      case 5:  // two threads merged
        name = "merge";
        // The two threads may turn out to be the same, or the source may have no messages. Such a
        // write changes nothing, and the lists must then stay as they were.
        sql = fmt::format("UPDATE message SET thread_id = {} WHERE thread_id = {}", pick(6) + 1,
                          pick(6) + 1);
        break;
      case 6:  // flags change; the sender or subject is rewritten
        name = "edit";
        sql = pick(2) ? fmt::format("UPDATE message SET flags = flags | 1 WHERE id = {}", some)
                      : fmt::format("UPDATE message SET subject = {}, from_name = {} WHERE id = {}",
                                    quoted(subjects[pick(subjects.size())]),
                                    quoted(names[pick(names.size())]), some);
        break;
      // The chosen pair may not be linked, in which case nothing happens. Dropping a last link
      // leaves a message in no mailbox, which must then be in none of the lists.
      default:  // a link dropped
        name = "unlink";
        sql = fmt::format("DELETE FROM message_mailbox WHERE message_id = {} AND mailbox_id = {}",
                          some, box);
        break;
    }
    next += 10;
    // The assertion inside write returns from write alone. The wrapper ends the test here, so
    // later steps do not run on a store that missed a change.
    ASSERT_NO_FATAL_FAILURE(write(sql));
    ASSERT_NO_FATAL_FAILURE(check(fmt::format("step {} ({})", step, name)));
    // The comparisons in check do not stop by themselves. Leaving at the first bad step names the
    // write that caused it, where later steps would mostly repeat the same difference.
    if (HasFailure()) return;
  }
  // A mailbox that goes takes its entries; the others keep theirs.
  ASSERT_NO_FATAL_FAILURE(write("DELETE FROM mailbox WHERE id = 2"));
  check("mailbox deleted");
  auto left = store.read([](store::Connection& c) {
    return c.query_one<int64_t>("SELECT count(*) FROM mailbox_thread WHERE mailbox_id = 2");
  });
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, 0);
}

// Threads archived, brought back, moved within a list and marked read, a few at a time: the
// order patched for the threads touched is the order computed again, in every list and order.
class SearchPatchedOrders : public ::testing::Test {
 protected:
  // Mailboxes: 1 inbox and 2 archive of account 1, 3 inbox and 4 archive of account 2. Thirty
  // threads of one to three messages, ids rising with the thread, each message in an inbox or
  // an archive of its account; names and subjects repeat so that keys tie.
  void SetUp() override {
    std::string sql =
        "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@one.test', 'me', 'r1', 0), (2, 'imap', 'me@two.test', 'me', 'r2', 0);"
        "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
        "(1, 1, 'INBOX', 'INBOX', 'inbox'), (2, 1, 'Archive', 'Archive', 'archive'),"
        "(3, 2, 'INBOX', 'Inbox', 'inbox'), (4, 2, 'Archive', 'Archive', 'archive');";
    const std::vector<std::string> names = {"", "Ann", "ann", "\"Émile\"", "Zed", "bob"};
    const std::vector<std::string> subjects = {"", "Budget", "Re: budget", "Alpha", "Ärger"};
    std::mt19937 rng(4242);
    int64_t id = 10;
    for (int64_t thread = 1; thread <= 30; ++thread) {
      // Every third thread belongs to account 2, so threads 3, 6, up to 30 are its ten. Later
      // steps rely on this when they choose an archive or empty one inbox.
      const int64_t account = thread % 3 == 0 ? 2 : 1;
      for (unsigned n = rng() % 3 + 1; n > 0; --n, id += 10) {
        // The inbox of the account, or one time in four the mailbox after it, its archive. Some
        // threads therefore lie in both, and an archive list has entries before anything is moved.
        const int64_t box = (account == 1 ? 1 : 3) + (rng() % 4 == 0 ? 1 : 0);
        sql += fmt::format(
            "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, "
            "from_addr, subject, flags) VALUES ({0}, {1}, 'r{0}', {2}, {0}, '{3}', 'x@y', '{4}', "
            "{5});"
            "INSERT INTO message_mailbox (mailbox_id, message_id) VALUES ({6}, {0});",
            id, account, thread, names[rng() % names.size()], subjects[rng() % subjects.size()],
            rng() % 2, box);
      }
    }
    write(sql);
  }

  void write(const std::string& sql) {
    auto r = store.write([&](store::Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // The inbox messages of the threads move to their account's archive; an undo moves them back.
  struct Moved {
    int64_t message, from, to;
  };
  // Records which messages really left an inbox, so an undo puts back those and no others;
  // messages that were archived before stay there. The target is box + 1, the archive of the same
  // account. A thread with nothing in an inbox adds no entry.
  std::vector<Moved> archive(const std::vector<int64_t>& threads) {
    std::vector<Moved> moved;
    for (int64_t t : threads) {
      auto links = store.read([&](store::Connection& c) {
        return c.query_all<std::tuple<int64_t, int64_t>>(
            "SELECT mm.message_id, mm.mailbox_id FROM message_mailbox mm JOIN message m ON m.id "
            "= mm.message_id WHERE m.thread_id = ?1 AND mm.mailbox_id IN (1, 3)",
            t);
      });
      for (auto [message, box] : links.value()) moved.push_back({message, box, box + 1});
    }
    move(moved);
    return moved;
  }
  void move(const std::vector<Moved>& moved) {
    std::string sql;
    for (const auto& m : moved) {
      sql += fmt::format(
          "DELETE FROM message_mailbox WHERE message_id = {0} AND mailbox_id = {1};"
          "INSERT OR IGNORE INTO message_mailbox (mailbox_id, message_id) VALUES ({2}, {0});",
          m.message, m.from, m.to);
    }
    write(sql);
  }
  // Takes a copy and swaps the two mailboxes in it, so the caller's record keeps its direction.
  void undo(std::vector<Moved> moved) {
    for (auto& m : moved) std::swap(m.from, m.to);
    move(moved);
  }

  // Every list's order in every sort, as computed now.
  using Orders = std::map<std::tuple<std::string, int, bool>, std::vector<ListEntry>>;
  // Chosen so that one change acts differently on each: archiving takes a thread out of the inbox
  // lists, may bring it into "in:archive" and leaves it in the list of everything, while a read
  // mark matters to "is:unread".
  const std::vector<std::string> kQueries = {"in:inbox", "mailbox:1", "in:archive",
                                             "",         "is:unread", "in:inbox from:ann"};
  Orders orders() {
    Orders out;
    auto r = store.read([&](store::Connection& c) -> Result<void> {
      for (const auto& text : kQueries) {
        for (SortKey key : {SortKey::Date, SortKey::Sender, SortKey::Subject}) {
          for (bool reversed : {false, true}) {
            auto& each = out[std::tuple(text, static_cast<int>(key), reversed)];
            VOREL_ASSIGN(each,
                         query_order(c, query::parse(text).value(), kNow, kZone, reversed, key));
          }
        }
      }
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
    return out;
  }

  // The orders from before the change, patched for `threads`, against the orders now.
  void check(const Orders& before, const std::vector<int64_t>& threads, const std::string& step) {
    std::vector<ThreadId> ids;
    for (int64_t t : threads) ids.push_back(ThreadId{t});
    // Computed after the change and from scratch, as the measure for the patched orders. A change
    // missing from the threads named would show as a difference, since patching looks at those
    // threads only.
    const Orders now = orders();
    auto r = store.read([&](store::Connection& c) -> Result<void> {
      for (const auto& [which, old] : before) {
        const auto& [text, key, reversed] = which;
        VOREL_ASSIGN(auto patched, patch_order(c, query::parse(text).value(), kNow, kZone, reversed,
                                               static_cast<SortKey>(key), old, ids));
        // None is an allowed answer in general, but not here: no reminder has fired and few
        // threads are named, so falling back would mean the patching went untested.
        EXPECT_TRUE(patched) << step << ": " << text;
        if (patched) {
          EXPECT_EQ(*patched, now.at(which))
              << step << ": " << text << " key " << key << " reversed " << reversed;
        }
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  // The threads at the first and last rows of the inbox by date.
  std::vector<int64_t> ends() {
    // Copied out of the map because the map is a temporary that is gone after this line. The 0 is
    // the date key. The list must not be empty, as its first and last entries are read.
    const auto inbox = orders().at({"in:inbox", 0, false});
    return {inbox.front().thread_id.value, inbox.back().thread_id.value};
  }

  testing::TempDir dir;
  store::Store store = store::Store::open(dir / "vorel.sqlite").value();
};

TEST_F(SearchPatchedOrders, FollowArchivesUndosMovesAndReadMarks) {
  struct Step {
    std::string name;
    std::function<std::vector<int64_t>()> change;  // gives the threads it touched
  };
  // Filled by the archive steps and read by the steps that undo them, so the order of the steps
  // matters: an undo placed before its archive would move nothing.
  std::vector<int64_t> at_ends;
  std::vector<Moved> ends_moved, several_moved;
  const std::vector<int64_t> several = {3, 7, 8, 16, 29};
  const std::vector<Step> steps = {
      {"archive the first and last rows",
       [&] {
         at_ends = ends();
         ends_moved = archive(at_ends);
         return at_ends;
       }},
      {"undo that",
       [&] {
         undo(ends_moved);
         return at_ends;
       }},
      {"archive several",
       [&] {
         several_moved = archive(several);
         return several;
       }},
      {"archive one more",
       [&] {
         archive({12});
         return std::vector<int64_t>{12};
       }},
      {"undo several",
       [&] {
         undo(several_moved);
         return several;
       }},
      {"a thread's newest message leaves the inbox, so the thread moves down",
       [&] {
         // Thread 20 belongs to account 1, so mailbox 2 is its archive. All links of the newest
         // message are dropped first. If the thread has older inbox messages, it stays listed
         // through the newest of those, which is a move within the list and not a removal.
         write(
             "DELETE FROM message_mailbox WHERE message_id = (SELECT max(id) FROM message WHERE "
             "thread_id = 20); INSERT OR IGNORE INTO message_mailbox (mailbox_id, message_id) "
             "SELECT 2, max(id) FROM message WHERE thread_id = 20;");
         return std::vector<int64_t>{20};
       }},
      {"a newer message comes into a thread, so it moves up",
       [&] {
         // Thread 5 can hold at most fifteenth place among the seeded messages, so its ids reach
         // 150 at most and 900 is surely its newest. Its sender and subject change with that, so
         // it moves in the key orders too.
         write(
             "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, "
             "from_addr, subject, flags) VALUES (900, 1, 'new', 5, 900, 'Ann', 'x@y', "
             "'Zebra', 0); INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (1, 900);");
         return std::vector<int64_t>{5};
       }},
      {"marked read and unread",
       [&] {
         write(
             "UPDATE message SET flags = 1 WHERE thread_id IN (1, 2); UPDATE message SET flags "
             "= 0 WHERE thread_id IN (4, 10)");
         return std::vector<int64_t>{1, 2, 4, 10};
       }},
      {"a thread untouched is named too", [] { return std::vector<int64_t>{9}; }},
      {"archive everything in one inbox",
       [&] {
         // Every thread of account 2, so its inbox ends up empty and "in:inbox" is left with
         // account 1. Ten threads are still few enough to be patched.
         std::vector<int64_t> threads;
         for (int64_t t = 3; t <= 30; t += 3) threads.push_back(t);
         archive(threads);
         return threads;
       }},
  };
  for (const auto& step : steps) {
    // Taken anew for each step, so each patch starts from the state left by the previous one and
    // the effects of single steps stay apart.
    const Orders before = orders();
    const auto threads = step.change();
    ASSERT_NO_FATAL_FAILURE(check(before, threads, step.name));
    if (HasFailure()) return;
  }
}

// Only whether an order comes back is checked. That is why the same inbox order can be handed in
// for the archive query, and why the thread ids may run far past the thirty that exist.
TEST_F(SearchPatchedOrders, AreComputedAgainWithRemindersOrManyThreads) {
  const auto before = orders().at({"in:inbox", 0, false});
  auto patch = [&](const std::string& text, std::size_t threads) {
    std::vector<ThreadId> ids;
    for (std::size_t t = 1; t <= threads; ++t) ids.push_back(ThreadId{static_cast<int64_t>(t)});
    return store
        .read([&](store::Connection& c) {
          return patch_order(c, query::parse(text).value(), kNow, kZone, false, SortKey::Date,
                             before, ids);
        })
        .value()
        .has_value();
  };
  EXPECT_TRUE(patch("in:inbox", 2));
  EXPECT_FALSE(patch("in:inbox", 1000));
  // A fired reminder for thread 2 is enough to refuse the inbox patch, as its entry comes from the
  // merge and not from the list's own matches. The same two threads were patched just before, so
  // the reminder alone makes the difference.
  write(
      "INSERT INTO reminder (account_id, message_id, sent_at, remind_at, thread_id, fired) "
      "VALUES (1, '<r>', 0, 0, 2, 1)");
  EXPECT_FALSE(patch("in:inbox", 2));
  // The reminder brings threads into inbox lists alone.
  EXPECT_TRUE(patch("in:archive", 2));
}

// Skipping applies to the front only: "  x  " keeps its trailing blanks, "a'b" its apostrophe, and
// a text of nothing but quotes becomes empty and so sorts last in a list. The wide space U+3000
// counts as a blank. Letters without a single base letter, such as ß and æ, are lowercased but not
// replaced.
TEST(SearchSortText, FoldsCaseAccentsAndLeadingQuotes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  'Ärger", "arger"}, {"Émile", "emile"},   {"\"'\"", ""},    {"  x  ", "x  "},
      {"Straße", "straße"},  {"ÆON", "æon"},       {"Łódź", "lodz"}, {"ŠŤÚŇ", "stun"},
      {"a'b", "a'b"},        {"\u3000Zoë", "zoe"}, {"", ""},         {"42 Ünits", "42 units"},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorel::search
