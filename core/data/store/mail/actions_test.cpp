// The thread lookups an action makes on every key press read the thread's own messages, not the
// mailbox it is filed in: counted in SQLite's virtual-machine steps, not timed.
#include "core/data/store/mail/actions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/temp_dir.h"

namespace vorel::store::actions {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;
using model::ThreadId;

constexpr AccountId kAccount{1};
constexpr MailboxId kInbox{10}, kLabel{11};
constexpr ThreadId kLone{1};
constexpr int kCrowd = 3000;  // messages of other threads in the same two mailboxes

class StoreActionLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(Store::open(dir_ / "vorel.sqlite").value());
    conn_.emplace(Connection::open(dir_ / "vorel.sqlite", SQLITE_OPEN_READWRITE).value());
    ASSERT_TRUE(configure(*conn_, 2048));
    ASSERT_TRUE(
        c().execute("INSERT INTO account (id, kind, address, username, secret_ref, created) "
                    "VALUES (1, 'gmail', 'a@x', 'a@x', 'a@x', 0)"));
    ASSERT_TRUE(
        c().execute("INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
                    "(10, 1, 'INBOX', 'INBOX', 'inbox'), (11, 1, 'Work', 'Work', NULL)"));
    ASSERT_TRUE(c().execute("BEGIN"));
    for (int64_t id = 1; id <= kCrowd + 1; ++id) {
      ASSERT_TRUE(
          c().execute("INSERT INTO message (id, account_id, remote_id, thread_id, date) "
                      "VALUES (?1, 1, ?2, ?3, ?1)",
                      id, "r" + std::to_string(id), id == 1 ? kLone.value : id + 1));
      for (MailboxId box : {kInbox, kLabel})
        ASSERT_TRUE(c().execute(
            "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (?1, ?2, ?2)", box,
            id));
    }
    ASSERT_TRUE(c().execute("COMMIT"));
  }

  Connection& c() { return *conn_; }

  // The virtual-machine steps SQLite takes while `run` goes.
  long steps(const std::function<void()>& run) {
    long counted = 0;
    sqlite3_progress_handler(
        c().raw(), 1,
        [](void* into) {
          ++*static_cast<long*>(into);
          return 0;
        },
        &counted);
    run();
    sqlite3_progress_handler(c().raw(), 0, nullptr, nullptr);
    return counted;
  }

  testing::TempDir dir_;
  std::optional<Store> store_;
  std::optional<Connection> conn_;
};

TEST_F(StoreActionLookups, ReadTheThreadNotTheMailbox) {
  // Walking either mailbox's links would take several steps for each of its 3,001 messages.
  constexpr long kBound = 300;
  const long messages = steps([&] {
    auto found = thread_messages_in(c(), kLone, kInbox);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, std::vector<MessageId>{MessageId{1}});
  });
  EXPECT_LT(messages, kBound);
  const long labels = steps([&] {
    auto found = thread_labels(c(), kAccount, kLone);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_TRUE(found->front().applied);
  });
  EXPECT_LT(labels, kBound);
}

}  // namespace
}  // namespace vorel::store::actions
