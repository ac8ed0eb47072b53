/*
 * Checks the thread and account lookups against a small store filled with fixed rows. The fixture
 * inserts two accounts and two threads through sql, and each test runs a lookup on a connection
 * handed out by read, then checks the Result before using its value. The rows are shared by the
 * tests, so changing an id, date or header there can alter what several of them expect.
 */
#include "core/data/store/mail/message_reads.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "tests/support/store_fixture.h"

namespace vorel::store::lookups {
namespace {

using model::AccountId;
using model::MessageId;
using model::ThreadId;

// Thread 1 is a list whose newest message came without List-Unsubscribe; thread 2 is a plain
// conversation; thread 3 has no message.
class LookupsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // In thread 2 the order of ids and of dates disagree: message 20 is dated 500 and message 21
    // is dated 400. That lets the tests tell a lookup by date, which gives 20, from one by id,
    // which gives 21. Message 11 has an empty sender name so that the fallback to the address is
    // exercised.
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0), (2, 'imap', 'you@example.com', 'you', "
        "'r2', 0);"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
        "list_unsubscribe) VALUES "
        "(10, 1, 'a', 1, 100, 'Old News', 'news@lists.example', '<https://old.example>'),"
        "(11, 1, 'b', 1, 200, '', 'news@lists.example', '<https://lists.example/leave>'),"
        "(12, 1, 'c', 1, 300, 'Ann', 'ann@example.com', NULL),"
        "(20, 2, 'd', 2, 500, 'Bob', 'bob@example.com', NULL),"
        "(21, 2, 'e', 2, 400, 'Cat', 'cat@example.com', NULL);");
  }
};

TEST_F(LookupsTest, UnsubscribeSourcePrefersTheNewestMessageNamingAWayOut) {
  struct Case {
    ThreadId thread;
    std::optional<UnsubscribeSource> source;
    bool listed;
  };
  const Case cases[] = {
      // Not Ann's later reply: the newest with the header, named by its address.
      {ThreadId{1}, UnsubscribeSource{MessageId{11}, AccountId{1}, "news@lists.example"}, true},
      // No header anywhere: the newest by date, even with the lower id.
      {ThreadId{2}, UnsubscribeSource{MessageId{20}, AccountId{2}, "Bob"}, false},
      {ThreadId{3}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The cases share the same assertions, so the thread id in the trace shows which one failed.
    SCOPED_TRACE(c.thread.value);
    auto source = read([&](Connection& conn) { return unsubscribe_source(conn, c.thread); });
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(*source, c.source);
    auto listed = read([&](Connection& conn) { return has_list_unsubscribe(conn, c.thread); });
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, c.listed);
  }
}

TEST_F(LookupsTest, NewestMessageIsTheHighestIdAndNotFoundForAnEmptyThread) {
  auto newest = read([](Connection& conn) { return newest_message(conn, ThreadId{2}); });
  ASSERT_TRUE(newest) << newest.error().text();
  // Message 21 wins by id although 20 has the later date.
  EXPECT_EQ(*newest, MessageId{21});

  auto none = read([](Connection& conn) { return newest_message(conn, ThreadId{3}); });
  ASSERT_FALSE(none);
  // Comparing the whole error pins the text with the thread id as well as the kind.
  EXPECT_EQ(none.error(), Error::not_found("thread 3"));
}

TEST_F(LookupsTest, FindMessageAccountIsNoneForAnUnknownMessage) {
  const std::pair<MessageId, std::optional<AccountId>> cases[] = {
      {MessageId{12}, AccountId{1}}, {MessageId{20}, AccountId{2}}, {MessageId{99}, std::nullopt}};
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id.value);
    auto found = read([id](Connection& conn) { return find_message_account(conn, id); });
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, want);
  }
}

}  // namespace
}  // namespace vorel::store::lookups
