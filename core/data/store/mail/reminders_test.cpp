// Tests of the no-reply reminders against a real store seeded with plain SQL: firing, silent
// cancelling on an answer, waiting for the sent copy, and clearing.
#include "core/data/store/mail/reminders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::reminders {
namespace {

using model::AccountId;
using model::ThreadId;
using Fired = std::vector<std::pair<ThreadId, std::string>>;

// The user has two accounts, me@a.org (1) and Me2@b.org (2). Message "sent@a.org" went out from
// account 1 at 1000 in thread 100 with the subject "Plan".
class RemindersTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@a.org', 'me', 'r1', 0), (2, 'imap', 'Me2@b.org', 'me', 'r2', 0);"
        "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, "
        "from_addr, subject) VALUES (1, 1, 'r1', 100, 'sent@a.org', 1000, 'me@a.org', 'Plan');");
  }
  void add_message(int64_t id, int64_t thread, int64_t date, const char* from,
                   const char* subject) {
    auto done = write([&](Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, "
          "from_addr, subject) VALUES (?1, 1, ?2, ?3, ?2, ?4, ?5, ?6)",
          id, "m" + std::to_string(id), thread, date, from, subject);
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  void remind(std::string_view message_id, int64_t sent_at = 1000, int64_t remind_at = 5000) {
    auto done = write([&](Connection& c) {
      return add_reminder(c, AccountId{1}, message_id, sent_at, remind_at);
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  Fired fire(int64_t now = 5000, int64_t account = 1) {
    auto got = write([&](Connection& c) { return fire_due_reminders(c, AccountId{account}, now); });
    EXPECT_TRUE(got) << got.error().text();
    return got.value_or(Fired{});
  }
  // (message_id, fired, thread_id) of every reminder row, by id.
  std::vector<std::tuple<std::string, int64_t, std::optional<int64_t>>> rows() {
    return write([](Connection& c) {
             return c.query_all<std::tuple<std::string, int64_t, std::optional<int64_t>>>(
                 "SELECT message_id, fired, thread_id FROM reminder ORDER BY id");
           })
        .value();
  }
};

TEST_F(RemindersTest, AddReminderStripsOuterAngleBrackets) {
  struct Case {
    const char* given;
    const char* stored;
  };
  const Case cases[] = {{"<a@x.org>", "a@x.org"},
                        {"<<a@x.org>>", "a@x.org"},
                        {"a@x.org", "a@x.org"},
                        {"<a<b>c@x.org>", "a<b>c@x.org"},
                        {"><a@x.org<>", "a@x.org"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    sql("DELETE FROM reminder");
    remind(c.given);
    EXPECT_EQ(rows(), (decltype(rows()){{c.stored, 0, std::nullopt}}));
  }
}

TEST_F(RemindersTest, UnansweredReminderFiresWithTheSentSubject) {
  remind("<sent@a.org>");
  // Follow-ups from either of the user's own accounts, in any letter case, are no answer.
  add_message(2, 100, 2000, "ME@A.ORG", "Re: Plan, again");
  add_message(3, 100, 3000, "me2@B.org", "Re: Plan (from the other account)");

  EXPECT_EQ(fire(), (Fired{{ThreadId{100}, "Plan"}}));
  EXPECT_EQ(rows(), (decltype(rows()){{"sent@a.org", 1, 100}}));
  // A fired reminder is not due any more.
  EXPECT_EQ(fire(), Fired{});
}

TEST_F(RemindersTest, AnAnswerMustBeDatedStrictlyAfterSending) {
  struct Case {
    int64_t reply_date;
    bool answered;
  };
  for (const Case& c : {Case{1000, false}, Case{1001, true}, Case{999, false}}) {
    SCOPED_TRACE(c.reply_date);
    sql("DELETE FROM reminder; DELETE FROM message WHERE id <> 1;");
    remind("sent@a.org", 1000);
    add_message(2, 100, c.reply_date, "bob@elsewhere.org", "Re: Plan");
    if (c.answered) {
      EXPECT_EQ(fire(), Fired{});
      EXPECT_TRUE(rows().empty());
    } else {
      EXPECT_EQ(fire(), (Fired{{ThreadId{100}, "Plan"}}));
    }
  }
}

TEST_F(RemindersTest, ReminderWaitsUntilItsSentMessageIsStored) {
  remind("<later@a.org>", 1000, 5000);
  remind("sent@a.org", 1000, 6000);  // not yet due at 5000
  EXPECT_EQ(fire(5000), Fired{});
  EXPECT_EQ(fire(9000, 2), Fired{});  // another account's round leaves them alone
  EXPECT_EQ(rows(),
            (decltype(rows()){{"later@a.org", 0, std::nullopt}, {"sent@a.org", 0, std::nullopt}}));

  // The sent copy arrives with the synced Sent mailbox.
  sql("INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, from_addr, "
      "subject) VALUES (9, 1, 'r9', 900, 'later@a.org', 1000, 'me@a.org', 'Later');");
  auto fired = fire(6000);
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (Fired{{ThreadId{100}, "Plan"}, {ThreadId{900}, "Later"}}));
}

TEST_F(RemindersTest, UnreadableSentMessageOnlySkipsThatReminder) {
  // A row that cannot be read as the sent message (a text thread id) must not block the others.
  sql("INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, subject) "
      "VALUES (7, 1, 'r7', 'bad', 'broken@a.org', 1000, 'x');");
  remind("broken@a.org");
  remind("sent@a.org");
  EXPECT_EQ(fire(), (Fired{{ThreadId{100}, "Plan"}}));
  EXPECT_EQ(rows(), (decltype(rows()){{"broken@a.org", 0, std::nullopt}, {"sent@a.org", 1, 100}}));
}

TEST_F(RemindersTest, RemindedThreadsAreDistinctAndClearingRemovesFiredOnly) {
  sql("INSERT INTO reminder (account_id, message_id, sent_at, remind_at, thread_id, fired) "
      "VALUES (1, 'a', 0, 0, 100, 1), (1, 'b', 0, 0, 100, 1), (1, 'c', 0, 0, 200, 1),"
      "(1, 'd', 0, 9000, 100, 0);");
  auto threads = write([](Connection& c) { return reminded_threads(c); }).value();
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(threads, (std::vector<ThreadId>{ThreadId{100}, ThreadId{200}}));

  EXPECT_EQ(write([](Connection& c) { return clear_fired_reminders(c, ThreadId{100}); }), 2u);
  EXPECT_EQ(write([](Connection& c) { return clear_fired_reminders(c, ThreadId{100}); }), 0u);
  EXPECT_EQ(write([](Connection& c) { return reminded_threads(c); }).value(),
            std::vector<ThreadId>{ThreadId{200}});
  EXPECT_EQ(rows(), (decltype(rows()){{"c", 1, 200}, {"d", 0, 100}}));
}

}  // namespace
}  // namespace vorel::store::reminders
