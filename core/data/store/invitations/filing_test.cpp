// Tests of the File responses store against a real store seeded with plain SQL: which replies
// wait to be filed, settling once, and the switch with its moment.
#include "core/data/store/invitations/filing.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::filing {
namespace {

using model::AccountId;
using model::MessageId;

// Checks against a seeded store that only fileable replies are listed, that settling holds per
// account and Message-ID, and that the switch keeps its first moment and copes with unreadable
// stored values. The tests write messages with add_message, call the store inside write, and read
// the outcome back through unsettled, since and settled. Ids come from id_at, so a test can set
// the time a mail arrived apart from the date written in it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The time goes in the high bits and the counter in the low ones, so ids sort by arrival and two
// messages with the same time need different counters, as id_at(2000) and id_at(2000, 2) have.
int64_t id_at(int64_t date, int64_t counter = 1) {
  return (date << model::kMessageIdShift) + counter;
}

// Account 1 was added at 1000 and has an inbox (10) and an archive (11); account 2 was added at
// 0 and has an inbox (20).
class FilingTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@a.org', 'me', 'r1', 1000), (2, 'imap', 'me@b.org', 'me', 'r2', 0);"
        "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
        "(10, 1, 'INBOX', 'Inbox', 'inbox'), (11, 1, 'Archive', 'Archive', 'archive'),"
        "(20, 2, 'INBOX', 'Inbox', 'inbox');");
  }
  // The defaults describe a reply that qualifies, so a caller names only what differs. A null
  // method leaves out the invitation row, and mailbox 0 leaves the message in no mailbox.
  void add_message(int64_t id, int64_t account, int64_t date, std::optional<std::string> msgid,
                   std::optional<std::string> blob = "b1", const char* method = "REPLY",
                   int64_t mailbox = 10) {
    auto done = write([&](Connection& c) -> Result<void> {
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, "
          "from_addr, from_name, blob) VALUES (?1, ?2, ?3, 1, ?4, ?5, 'ann@x.org', 'Ann', ?6)",
          id, account, std::to_string(id), msgid, date, blob));
      if (method)
        VOREL_TRY(c.execute(
            "INSERT INTO invitation (message_id, uid, method) VALUES (?1, 'uid', ?2)", id, method));
      if (mailbox)
        VOREL_TRY(c.execute("INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (?1, ?2)",
                            mailbox, id));
      return {};
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  // A failed read is reported here and becomes an empty list, so a test that expects no replies
  // still fails on an error.
  std::vector<UnsettledReply> unsettled(int64_t account, int64_t since) {
    auto got =
        write([&](Connection& c) { return unsettled_replies(c, AccountId{account}, since); });
    EXPECT_TRUE(got) << got.error().text();
    return got.value_or(std::vector<UnsettledReply>{});
  }
  std::optional<int64_t> since() {
    return write([](Connection& c) { return file_responses_since(c); }).value();
  }
  std::vector<std::tuple<int64_t, std::string>> settled() {
    return write([](Connection& c) {
             return c.query_all<std::tuple<int64_t, std::string>>(
                 "SELECT account_id, message_id FROM settled_reply ORDER BY 1, 2");
           })
        .value();
  }
};

TEST_F(FilingTest, UnsettledRepliesListsOnlyFileableInboxReplies) {
  struct Case {
    const char* name;
    int64_t id;
    int64_t account;
    int64_t date;
    std::optional<std::string> msgid;
    std::optional<std::string> blob;
    const char* method;
    int64_t mailbox;
    int64_t since;
    bool listed;
  };
  // With since 1500, id_at(1400) dated 2000 fails on arrival and id_at(2000) dated 1400 fails on
  // its date, so both times must pass. The case at 1000 sits exactly on the moment account 1 was
  // added and is listed, so that bound is inclusive.
  const Case cases[] = {
      {"a reply in the inbox", id_at(2000), 1, 2000, "r@x", "b1", "REPLY", 10, 1500, true},
      {"dated before since", id_at(2000), 1, 1400, "r@x", "b1", "REPLY", 10, 1500, false},
      {"received before since", id_at(1400), 1, 2000, "r@x", "b1", "REPLY", 10, 1500, false},
      {"dated before the account was added", id_at(900), 1, 900, "r@x", "b1", "REPLY", 10, 0,
       false},
      {"negative since counts from 0", id_at(1000), 1, 1000, "r@x", "b1", "REPLY", 10, -5, true},
      {"no Message-ID", id_at(2000), 1, 2000, std::nullopt, "b1", "REPLY", 10, 1500, false},
      {"empty Message-ID", id_at(2000), 1, 2000, "", "b1", "REPLY", 10, 1500, false},
      {"no stored body", id_at(2000), 1, 2000, "r@x", std::nullopt, "REPLY", 10, 1500, false},
      {"empty body name", id_at(2000), 1, 2000, "r@x", "", "REPLY", 10, 1500, false},
      {"synthetic body", id_at(2000), 1, 2000, "r@x", "synth:x", "REPLY", 10, 1500, false},
      {"an invitation, not a reply", id_at(2000), 1, 2000, "r@x", "b1", "REQUEST", 10, 1500, false},
      {"no invitation row", id_at(2000), 1, 2000, "r@x", "b1", nullptr, 10, 1500, false},
      {"archived", id_at(2000), 1, 2000, "r@x", "b1", "REPLY", 11, 1500, false},
      {"another account's reply", id_at(2000), 2, 2000, "r@x", "b1", "REPLY", 20, 1500, false},
      // The id bound is held below overflow; the date still decides.
      {"received long before a far-future since", id_at(2000), 1, kMax, "r@x", "b1", "REPLY", 10,
       int64_t{1} << 43, false},
      {"since far beyond any shiftable time",
       (kMax >> model::kMessageIdShift) << model::kMessageIdShift, 1, kMax, "r@x", "b1", "REPLY",
       10, kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse ids such as id_at(2000), so the previous message must go before the next is
    // inserted.
    sql("DELETE FROM message");
    add_message(c.id, c.account, c.date, c.msgid, c.blob, c.method, c.mailbox);
    auto got = unsettled(1, c.since);
    if (!c.listed) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(got, (std::vector<UnsettledReply>{
                       {MessageId{c.id}, *c.msgid, "ann@x.org", "Ann", c.date, *c.blob}}));
  }
}

TEST_F(FilingTest, SettlingIsOncePerAccountAndMessageId) {
  // The higher id is inserted first, so finding a@x at the front proves ordering by id and not by
  // insertion.
  add_message(id_at(2002), 1, 2002, "b@x");
  add_message(id_at(2001), 1, 2001, "a@x");
  EXPECT_EQ(unsettled(1, 1500).size(), 2u);
  EXPECT_EQ(unsettled(1, 1500)[0].message_id, "a@x");  // oldest id first

  auto settle = [&](int64_t account, const char* msgid) {
    return write([&](Connection& c) { return settle_reply(c, AccountId{account}, msgid); }).value();
  };
  // The first call for a pair returns true and the repeat false; account 2 can settle the same
  // Message-ID because the account is part of the key.
  EXPECT_TRUE(settle(1, "a@x"));
  EXPECT_FALSE(settle(1, "a@x"));
  EXPECT_TRUE(settle(2, "a@x"));
  auto left = unsettled(1, 1500);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message_id, "b@x");

  // The same mail handed out again under a new id stays settled.
  add_message(id_at(2003), 1, 2001, "a@x");
  EXPECT_EQ(unsettled(1, 1500).size(), 1u);
}

TEST_F(FilingTest, TurningOnKeepsTheFirstMomentAndSettlesOnlyThen) {
  // old@x lies before the switch moment 1500 and must stay unsettled; the message with an empty
  // Message-ID lies after it and still gives no row; other@x shows that settling is not limited to
  // one account.
  add_message(id_at(900), 2, 900, "old@x");
  add_message(id_at(2000), 1, 2000, "new@x");
  add_message(id_at(2000, 2), 1, 2000, "");
  add_message(id_at(3000), 2, 3000, "other@x");
  EXPECT_EQ(since(), std::nullopt);

  auto set = [&](bool on, int64_t now) {
    auto done = write([&](Connection& c) { return set_file_responses(c, on, now); });
    ASSERT_TRUE(done) << done.error().text();
  };
  using Settled = std::vector<std::tuple<int64_t, std::string>>;
  set(true, 1500);
  EXPECT_EQ(since(), 1500);
  EXPECT_EQ(settled(), (Settled{{1, "new@x"}, {2, "other@x"}}));

  // later@x arrives while the switch is on, so turning on again at 2000 must leave it unsettled;
  // were it settled, its reply would never be filed.
  add_message(id_at(2500), 1, 2500, "later@x");
  set(true, 2000);
  EXPECT_EQ(since(), 1500);
  EXPECT_EQ(settled().size(), 2u);
  EXPECT_EQ(unsettled(1, *since()).size(), 1u);

  set(false, 2200);
  EXPECT_EQ(since(), std::nullopt);
  EXPECT_EQ(settled().size(), 2u);

  set(true, 2400);
  // After a real turn-off the new moment counts: later@x at 2500 is settled now, while new@x at
  // 2000 is present only because turning off kept the earlier rows.
  EXPECT_EQ(since(), 2400);
  EXPECT_EQ(settled(), (Settled{{1, "later@x"}, {1, "new@x"}, {2, "other@x"}}));
}

TEST_F(FilingTest, BadStoredSwitchValueReadsAsOff) {
  struct Case {
    const char* stored;  // an SQL expression
    std::optional<int64_t> want;
  };
  // Signs and the smallest int64 read as numbers, while 9223372036854775808, one above the
  // largest, reads as absent instead of wrapping. X'35' is a blob holding the digit 5 and shows
  // that a blob is not taken for text.
  const Case cases[] = {
      {"'1700000000'", 1700000000},
      {"'+5'", 5},
      {"'-5'", -5},
      {"'-9223372036854775808'", std::numeric_limits<int64_t>::min()},
      {"'9223372036854775808'", std::nullopt},
      {"' 5'", std::nullopt},
      {"'5 '", std::nullopt},
      {"'12a'", std::nullopt},
      {"'on'", std::nullopt},
      {"''", std::nullopt},
      {"'+'", std::nullopt},
      {"'+-5'", std::nullopt},
      {"'0x10'", std::nullopt},
      {"X'35'", std::nullopt},
      {"X'FF'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The value is spliced in as an SQL expression, not bound, so a case can store a blob as well
    // as text. REPLACE overwrites the row of the previous case.
    sql("INSERT OR REPLACE INTO setting (key, value) VALUES ('file_responses', " +
        std::string(c.stored) + ")");
    auto got = write([](Connection& conn) { return file_responses_since(conn); });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace vorel::store::filing
