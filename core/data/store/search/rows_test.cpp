// Tests of list rows: thread summaries, the matched message's fields, and messages deleted
// between the order and the page.
#include "core/data/store/search/rows.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/temp_dir.h"

namespace vorel::search {
namespace {

using model::MessageId;
using model::ThreadId;
using store::invitations::InvitationState;

class SearchRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Thread 1: three messages, two unread, one flagged. Thread 2: one message stored twice,
    // both unread. Thread 3: triage wanted a reply to 30, but 31 is the user's later answer.
    // Thread 4: a reply is still needed, and an invitation waits.
    auto seeded = store.write([](store::Connection& c) -> Result<void> {
      VOREL_TRY(c.execute_batch(
          "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
          "(1, 'imap', 'me@x.test', 'me', 'r1', 0);"
          "INSERT INTO vip (address) VALUES ('ADA@x.test');"
          "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, "
          "from_name, from_addr, subject, snippet, flags, has_attachments) VALUES "
          "(10, 1, 'a', 1, '<a>', 100, 'Ada', 'ada@x.test', 'Hi', 'first', 0, 0),"
          "(11, 1, 'b', 1, '<b>', 110, 'Bob', 'bob@x.test', 'Re: Hi', 'second', 2, 1),"
          "(12, 1, 'c', 1, NULL, 120, '', 'ada@x.test', 'Re: Hi', 'third', 1, 0),"
          "(20, 1, 'd', 2, '<d>', 200, 'Cy', 'cy@x.test', 'Copy', 's', 0, 0),"
          "(21, 1, 'e', 2, '<d>', 200, 'Cy', 'cy@x.test', 'Copy', 's', 0, 0),"
          "(30, 1, 'f', 3, '<f>', 300, 'Di', 'di@x.test', 'Q', 's', 1, 0),"
          "(31, 1, 'g', 3, '<g>', 310, 'Me', 'me@x.test', 'Re: Q', 's', 1, 0),"
          "(40, 1, 'h', 4, '<h>', 400, 'Ed', 'ed@x.test', 'Meet', 's', 1, 0);"
          "INSERT INTO ai_triage (message_id, category, needs_reply, model, at) VALUES "
          "(30, 'work', 1, 'm', 0), (40, 'work', 1, 'm', 0);"
          "INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES "
          "(40, 'u', 'REQUEST', 'ed@x.test', 2000);"));
      return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().text();
  }

  Result<std::vector<ThreadRow>> rows(std::vector<ListEntry> entries) {
    return store.read([&](store::Connection& c) { return thread_rows(c, entries, 1000, "UTC"); });
  }

  testing::TempDir dir;
  store::Store store = store::Store::open(dir / "vorel.sqlite").value();
};

TEST_F(SearchRows, RowsSummariseWholeThreadsInEntryOrder) {
  auto got = rows({{ThreadId{4}, MessageId{40}},
                   {ThreadId{1}, MessageId{10}},
                   {ThreadId{2}, MessageId{21}},
                   {ThreadId{3}, MessageId{30}}});
  ASSERT_TRUE(got) << got.error().text();
  const std::vector<ThreadRow> want = {
      {ThreadId{4}, MessageId{40}, model::AccountId{1}, 400, "Ed", "ed@x.test", "Meet", "s", 1, 0,
       false, false, false, true, InvitationState::Unanswered},
      // The matched message is 10, not the newest; its sender is a VIP in another case.
      {ThreadId{1}, MessageId{10}, model::AccountId{1}, 100, "Ada", "ada@x.test", "Hi", "first", 3,
       2, true, true, true, false, std::nullopt},
      {ThreadId{2}, MessageId{21}, model::AccountId{1}, 200, "Cy", "cy@x.test", "Copy", "s", 1, 2,
       false, false, false, false, std::nullopt},
      {ThreadId{3}, MessageId{30}, model::AccountId{1}, 300, "Di", "di@x.test", "Q", "s", 2, 0,
       false, false, false, false, std::nullopt},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(SearchRows, EmptySliceGivesNoRows) {
  auto got = rows({});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

// A sync may delete a message between computing the order and reading the page.
// A short page would show each later row one place early; it fails instead, never short.
TEST_F(SearchRows, DeletedMessageFailsThePage) {
  auto del = store.write([](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute("DELETE FROM message WHERE id = 10"));
    return {};
  });
  ASSERT_TRUE(del) << del.error().text();
  auto got = rows({{ThreadId{1}, MessageId{10}}, {ThreadId{2}, MessageId{20}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Database);
  auto rest = rows({{ThreadId{2}, MessageId{20}}});
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->size(), 1u);
}

TEST_F(SearchRows, DatabaseErrorsFailThePage) {
  auto broken = store.write([](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute_batch("DROP TABLE vip"));
    return {};
  });
  ASSERT_TRUE(broken) << broken.error().text();
  auto got = rows({{ThreadId{2}, MessageId{20}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Database);
}

}  // namespace
}  // namespace vorel::search
