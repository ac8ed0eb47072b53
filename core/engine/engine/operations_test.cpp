// The engine's operations over a real store, with two IMAP accounts whose workers are registered
// but never run (their io_context is never run): what each writes, the events it sends and which
// workers it wakes.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers/closed_port.h"
#include "tests/support/temp_dir.h"

namespace vorel::engine {
namespace {

using model::AccountId;
using model::MailboxId;
using model::ThreadId;
using store::Connection;
using A = actions::Action;
using C = actions::Context;

// Accounts 1 and 2 have workers; 3 has no IMAP host and so none.
//   mailboxes of 1: 10 INBOX, 11 Archive, 12 Trash, 13 Projects (never synced)
//   mailboxes of 2: 20 INBOX, 21 Archive; of 3: 30 INBOX (never synced)
//   thread 1 (account 1): message 101, unread, in INBOX and Projects
//   thread 2 (account 1): message 102, read, in Archive only
//   thread 3 (account 2): message 301, unread, in INBOX
//   reminders: thread 1 one fired; thread 2 one fired and one not yet due
class EngineOperations : public ::testing::Test {
 protected:
  // The ids the store hands out in SetUp: accounts are inserted in this order into a new database,
  // so they come out as 1, 2 and 3. The SQL below and the expected values rely on it, so accounts
  // must keep being added in this order.
  static constexpr AccountId kOne{1}, kTwo{2}, kThree{3};

  // Goes from the store up: the engine needs an open store, spawn needs the account rows, and the
  // mailbox, thread and message rows name accounts 1 to 3, so they are inserted last. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    Options options;
    options.context = context_;
    engine_ = std::make_shared<Engine>(
        *vorel_,
        [this](const Event& e) {
          // A reader sees only committed rows: this tells whether the event came after the commit.
          auto ops = vorel_->store().read(
              [](Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM op"); });
          // The count is read before the lock is taken, so the mutex is not held across a store
          // call.
          std::lock_guard lock(mutex_);
          events_.push_back(e);
          // A failed read is kept as -1, which no row count can equal, so it shows up as a
          // mismatch and not as zero operations.
          ops_at_event_.push_back(ops.value_or(-1));
        },
        io_.get_executor(), pool_, options);
    const uint16_t port = testing::closed_port();
    for (const char* address : {"one@example.com", "two@example.com"})
      accounts_.push_back(add(address, "127.0.0.1", port));
    // The empty IMAP host is what leaves account 3 without a worker; the port plays no part in
    // that.
    accounts_.push_back(add("three@example.com", "", port));
    // Spawning registers the wake-up handle at once, before any worker code runs, so handles can
    // be inspected although io_ is never run.
    for (const auto& account : accounts_) engine_->spawn(account);
    // woken() dereferences both handles unchecked, so their existence is settled here.
    ASSERT_TRUE(engine_->wake_of(kOne) && engine_->wake_of(kTwo));
    ASSERT_FALSE(engine_->wake_of(kThree));
    // A NULL uidvalidity is what makes mailboxes 13 and 30 count as never synced. Bit 1 of flags
    // means read: 102 has it, 101 and 301 do not.
    sql(R"(
      INSERT INTO mailbox (id, account_id, remote_id, name, role, uidvalidity) VALUES
        (10, 1, 'INBOX', 'INBOX', 'inbox', 1), (11, 1, 'Archive', 'Archive', 'archive', 1),
        (12, 1, 'Trash', 'Trash', 'trash', 1), (13, 1, 'Projects', 'Projects', NULL, NULL),
        (20, 2, 'INBOX', 'INBOX', 'inbox', 1), (21, 2, 'Archive', 'Archive', 'archive', 1),
        (30, 3, 'INBOX', 'INBOX', 'inbox', NULL);
      INSERT INTO thread (id, account_id) VALUES (1, 1), (2, 1), (3, 2);
      INSERT INTO message (id, account_id, remote_id, thread_id, date, flags) VALUES
        (101, 1, 'r101', 1, 0, 0), (102, 1, 'r102', 2, 0, 1), (301, 2, 'r301', 3, 0, 0);
      INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES
        (10, 101, 1), (13, 101, 7), (11, 102, 2), (20, 301, 1);
      INSERT INTO reminder (account_id, message_id, sent_at, remind_at, thread_id, fired) VALUES
        (1, 'f1', 0, 0, 1, 1), (1, 'f2', 0, 0, 2, 1), (1, 'later', 0, 9000, 2, 0);
    )");
  }

  // Inserts through the store and returns the account as stored, with its id. A failed insert
  // makes value() throw, which ends the test there.
  model::Account add(std::string address, std::string host, uint16_t port) {
    store::accounts::NewAccount n;
    n.address = address;
    n.username = address;
    n.imap_host = std::move(host);
    n.imap_port = port;
    return vorel_->store()
        .write([&](Connection& c) { return store::accounts::insert_account(c, n); })
        .value();
  }

  // Runs the statements in one write. ASSERT_TRUE needs a function returning void and leaves just
  // this helper: a test that calls it goes on after a failure, which is still recorded.
  void sql(std::string_view statements) {
    auto done = vorel_->store().write([&](Connection& c) { return c.execute_batch(statements); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Reads over a read connection, so it sees committed rows alone; the arguments are bound to ?1
  // and onward. A failed query throws from value().
  template <class T, class... Args>
  std::vector<T> all(std::string_view query, const Args&... args) {
    return vorel_->store()
        .read([&](Connection& c) { return c.query_all<T>(query, args...); })
        .value();
  }
  // For queries that yield a row, as count(*) does even on an empty table; at(0) throws when there
  // is none.
  int64_t count(std::string_view query) { return all<int64_t>(query).at(0); }

  // The accounts whose worker got a wake-up since the last call, by id.
  std::vector<int64_t> woken() {
    // take() consumes the signal, so a second call in a row returns nothing. An account appears at
    // most once and in id order, whatever the order of the wake-ups: work for account 2 and then 1
    // still gives {1, 2}. Account 3 is not asked, having no handle to dereference.
    std::vector<int64_t> ids;
    for (AccountId id : {kOne, kTwo})
      if (engine_->wake_of(id)->notify.take()) ids.push_back(id.value);
    return ids;
  }
  // The events since the last call.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    // Takes the events and empties the list under one lock, so an event arriving meanwhile is kept
    // for the next call.
    return std::exchange(events_, {});
  }
  // Unlike events(), this does not drain: the counts pile up from the start of the test.
  std::vector<int64_t> ops_at_event() {
    std::lock_guard lock(mutex_);
    return ops_at_event_;
  }
  // The mailboxes the message is in.
  std::vector<int64_t> mailboxes_of(int64_t message) {
    return all<int64_t>(
        "SELECT mailbox_id FROM message_mailbox WHERE message_id = ?1 ORDER BY mailbox_id",
        message);
  }
  // (message_id, fired) of the reminders left.
  std::vector<std::tuple<std::string, int64_t>> reminders() {
    return all<std::tuple<std::string, int64_t>>(
        "SELECT message_id, fired FROM reminder ORDER BY id");
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the store,
  // pool and engine that use files in it.
  testing::TempDir dir_;
  std::optional<root::Vorel> vorel_;
  // The tests hold the same clock the engine reads, so a stored time can be compared exactly with
  // unix_now(). It has to be declared before context_, whose initializer uses it.
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<context::Context> context_ = testing::test_context(clock_);
  asio::io_context io_;
  // Runs the blob collections the engine posts. Joining it waits for them, which is how tests see
  // their result.
  asio::thread_pool pool_{1};
  std::shared_ptr<Engine> engine_;
  std::vector<model::Account> accounts_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<int64_t> ops_at_event_;
};

// One event naming no threads: what the engine sends when a change is not told thread by thread,
// as for an emptied mailbox, a removed account or changed settings.
const std::vector<Event> kListsChanged{event::ListsChanged{}};

// The event of a change to these threads alone.
std::vector<Event> threads_changed(std::vector<int64_t> ids) {
  // Keeps the order of the ids, which matters in the comparison: perform announces its threads in
  // the order the caller gave them.
  event::ListsChanged changed;
  for (int64_t id : ids) changed.threads.push_back(ThreadId{id});
  return {changed};
}

TEST_F(EngineOperations, PerformReturnsTokensAnnouncesOnceAndWakesOnlyAccountsWithWork) {
  // Thread 2 has nothing in the inbox, so only thread 3 yields an operation.
  std::vector<ThreadId> threads{ThreadId{2}, ThreadId{3}};
  auto tokens = engine_->perform(threads, A::Archive{}, C::Inbox{});
  ASSERT_TRUE(tokens) << tokens.error().text();
  // A token is the id of the op row, so the returned list can be compared with the table directly.
  EXPECT_EQ(*tokens, all<int64_t>("SELECT id FROM op WHERE account_id = 2"));
  EXPECT_EQ(tokens->size(), 1u);
  // The move shows in the store at once, from INBOX 20 to Archive 21, although no server has been
  // contacted.
  EXPECT_EQ(mailboxes_of(301), std::vector<int64_t>{21});
  // Thread 2 is named too although nothing was queued for it: the event carries the caller's whole
  // list.
  EXPECT_EQ(events(), threads_changed({2, 3}));
  // One op row was already visible to a reader when the event came, so the commit preceded it.
  EXPECT_EQ(ops_at_event(), std::vector<int64_t>{1});
  EXPECT_EQ(woken(), std::vector<int64_t>{2});
  // The moving actions drop fired reminders; one not yet due stays.
  EXPECT_EQ(reminders(), (decltype(reminders()){{"f1", 1}, {"later", 0}}));
}

TEST_F(EngineOperations, PerformTokensFollowTheThreadOrder) {
  std::vector<ThreadId> threads{ThreadId{3}, ThreadId{1}};
  auto tokens = engine_->perform(threads, A::MarkRead{}, C::Inbox{});
  ASSERT_TRUE(tokens) << tokens.error().text();
  ASSERT_EQ(tokens->size(), 2u);
  // The first token belongs to thread 3 of account 2 and the second to thread 1 of account 1, so
  // the order follows the argument and not the account ids.
  EXPECT_EQ(all<int64_t>("SELECT account_id FROM op WHERE id = ?1", tokens->at(0)),
            std::vector<int64_t>{2});
  EXPECT_EQ(all<int64_t>("SELECT account_id FROM op WHERE id = ?1", tokens->at(1)),
            std::vector<int64_t>{1});
  EXPECT_EQ(events(), threads_changed({3, 1}));
  EXPECT_EQ(woken(), (std::vector<int64_t>{1, 2}));
  // Marking read leaves the thread in its list, so its reminders stay.
  EXPECT_EQ(reminders().size(), 3u);
}

TEST_F(EngineOperations, PerformAnnouncesWhenOnlyFiredRemindersWent) {
  // In these cases no operation is queued, so the announcement hangs on the other half of
  // perform's condition: whether a fired reminder was cleared.
  struct Case {
    const char* name;
    A action;
    bool announced;
    size_t reminders_left;
  };
  // Thread 2 lies in the archive only: none of these queues anything for it.
  const Case cases[] = {
      {"snooze from the inbox", A::Snooze{2'000'000'000}, true, 2},
      {"move from the inbox", A::MoveTo{MailboxId{13}}, true, 2},
      {"trash from the inbox", A::Trash{}, true, 2},
      {"flag without a change", A::Unflag{}, false, 3},
      {"mark read without a change", A::MarkRead{}, false, 3},
  };
  std::vector<ThreadId> threads{ThreadId{2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same three reminders, because a moving action before it has
    // deleted f2. Such an action leaves 2 of the 3, the other actions leave all 3.
    sql("DELETE FROM reminder; INSERT INTO reminder (account_id, message_id, sent_at, remind_at, "
        "thread_id, fired) VALUES (1, 'f1', 0, 0, 1, 1), (1, 'f2', 0, 0, 2, 1), "
        "(1, 'later', 0, 9000, 2, 0);");
    auto tokens = engine_->perform(threads, c.action, C::Inbox{});
    ASSERT_TRUE(tokens) << tokens.error().text();
    // No tokens means nothing to undo, even in the cases that cleared a reminder.
    EXPECT_TRUE(tokens->empty());
    EXPECT_EQ(events().size(), c.announced ? 1u : 0u);
    EXPECT_EQ(woken(), std::vector<int64_t>{});
    EXPECT_EQ(reminders().size(), c.reminders_left);
  }
  // Checked once after the loop: none of the cases left an op row behind.
  EXPECT_EQ(count("SELECT count(*) FROM op"), 0);
}

TEST_F(EngineOperations, AFailingThreadLeavesNothingOfTheBatch) {
  // Thread 1 comes first, so its archive and the clearing of f1 are already done inside the
  // transaction when thread 99 fails.
  std::vector<ThreadId> threads{ThreadId{1}, ThreadId{99}};
  auto tokens = engine_->perform(threads, A::Archive{}, C::Inbox{});
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().kind(), Error::Kind::NotFound);
  // The rollback puts message 101 back in INBOX and Projects, and below, the op row is gone and f1
  // is there again.
  EXPECT_EQ(mailboxes_of(101), (std::vector<int64_t>{10, 13}));
  EXPECT_EQ(count("SELECT count(*) FROM op"), 0);
  EXPECT_EQ(reminders().size(), 3u);
  // Announcing and waking come after the write in perform, so a failed write returns before
  // either.
  EXPECT_EQ(events(), std::vector<Event>{});
  EXPECT_EQ(woken(), std::vector<int64_t>{});
}

TEST_F(EngineOperations, UndoAlwaysAnnouncesAndWakesOnlyForQueuedInverses) {
  // An empty list still commits and announces, naming no threads.
  ASSERT_TRUE(engine_->undo({}));
  EXPECT_EQ(events(), kListsChanged);
  EXPECT_EQ(woken(), std::vector<int64_t>{});

  std::vector<ThreadId> one{ThreadId{1}}, three{ThreadId{3}};
  auto untried = engine_->perform(one, A::Archive{}, C::Inbox{}).value();
  auto done = engine_->perform(three, A::Archive{}, C::Inbox{}).value();
  // Puts account 2's operation in the state it has once a server has seen it; account 1's stays
  // untried. Undo treats the two differently.
  sql("UPDATE op SET state = 'done', tried = 1 WHERE account_id = 2");
  // Drains what the two archives announced and woke, so that the checks below see the undo alone.
  events();
  woken();

  // The untried archive is withdrawn locally; the one the server saw is reversed by a new op.
  std::vector<store::ops::OpId> tokens{untried.at(0), done.at(0)};
  ASSERT_TRUE(engine_->undo(tokens));
  EXPECT_EQ(mailboxes_of(101), (std::vector<int64_t>{10, 13}));
  EXPECT_EQ(mailboxes_of(301), std::vector<int64_t>{20});
  // Withdrawing an untried operation deletes its row. This is why Engine::undo looks up the
  // threads of a token before undoing it: afterwards there would be no row to ask.
  EXPECT_EQ(count("SELECT count(*) FROM op WHERE account_id = 1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM op WHERE account_id = 2 AND state = 'pending'"), 1);
  EXPECT_EQ(events(), threads_changed({1, 3}));
  // Account 1 sleeps on, since its withdrawal left nothing to carry to a server.
  EXPECT_EQ(woken(), std::vector<int64_t>{2});
}

TEST_F(EngineOperations, EmptyQueuesEachMailboxOrNothingAtAll) {
  std::vector<MailboxId> good{MailboxId{12}, MailboxId{20}};
  ASSERT_TRUE(engine_->empty(good));
  // Mailbox 12 holds no messages and still gets its operation: one is queued per mailbox, not per
  // message.
  EXPECT_EQ(count("SELECT count(*) FROM op WHERE kind = 'empty'"), 2);
  EXPECT_EQ(mailboxes_of(301), std::vector<int64_t>{});
  EXPECT_EQ(events(), kListsChanged);
  EXPECT_EQ(woken(), (std::vector<int64_t>{1, 2}));

  // Mailbox 10 is emptied first and 999 then fails, so the checks below show the first step rolled
  // back.
  std::vector<MailboxId> bad{MailboxId{10}, MailboxId{999}};
  auto failed = engine_->empty(bad);
  ASSERT_FALSE(failed);
  // An unknown mailbox surfaces as a database error, unlike an unknown thread in perform, which
  // gives NotFound.
  EXPECT_EQ(failed.error().kind(), Error::Kind::Database);
  EXPECT_EQ(mailboxes_of(101), (std::vector<int64_t>{10, 13}));
  // The two operations are those of the successful call above.
  EXPECT_EQ(count("SELECT count(*) FROM op"), 2);
  EXPECT_EQ(events(), std::vector<Event>{});
  EXPECT_EQ(woken(), std::vector<int64_t>{});
}

TEST_F(EngineOperations, MarkAllReadMarksEachMatchOnceAcrossAccounts) {
  // A folder that happens to be called "Inbox" makes 101 match twice; it is still marked once.
  sql("INSERT INTO mailbox (id, account_id, remote_id, name) VALUES (14, 1, 'Lists/Inbox', "
      "'Inbox'); INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (14, 101, 3);");
  auto tokens = engine_->mark_all_read("in:inbox is:unread");
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(*tokens, all<int64_t>("SELECT id FROM op ORDER BY account_id"));
  // Matching messages are grouped by account: 101 gives one operation for account 1 and 301 one
  // for account 2.
  ASSERT_EQ(tokens->size(), 2u);
  auto op = vorel_->store().read([&](Connection& c) { return store::ops::op(c, tokens->at(0)); });
  ASSERT_TRUE(op && *op);
  // The query returned 101 twice, through mailboxes 10 and 14, yet the operation names it once.
  EXPECT_EQ((*op)->first.messages.size(), 1u);
  // Bit 1 of flags is the read mark; 102 had it from the start.
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE flags & 1 = 0"), 0);
  EXPECT_EQ(events(), kListsChanged);
  EXPECT_EQ(woken(), (std::vector<int64_t>{1, 2}));

  // Nothing left to mark: no token, no event, no wake-up.
  auto again = engine_->mark_all_read("in:inbox is:unread");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(events(), std::vector<Event>{});
  EXPECT_EQ(woken(), std::vector<int64_t>{});

  // The query fails inside the write, before anything is marked, so no event follows.
  auto bad = engine_->mark_all_read("is:bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidQuery);
  EXPECT_EQ(events(), std::vector<Event>{});
}

TEST_F(EngineOperations, SavingAndDiscardingDraftsWakeTheirAccount) {
  model::Compose draft;
  draft.account_id = kTwo;
  draft.subject = "Plans";
  auto id = engine_->save_draft(draft);
  ASSERT_TRUE(id) << id.error().text();
  using Row = std::tuple<std::string, int64_t, int64_t>;  // state, dirty, updated
  const std::string state = "SELECT state, dirty, updated FROM draft WHERE id = ?1";
  // A saved draft is dirty, which marks it as still to be mirrored by the worker that was just
  // woken.
  EXPECT_EQ(all<Row>(state, *id), (std::vector<Row>{{"editing", 1, clock_->unix_now()}}));
  EXPECT_EQ(woken(), std::vector<int64_t>{2});

  ASSERT_TRUE(engine_->discard_draft(*id));
  // Discarding keeps the row, marked deleted and dirty again. Engine::discard_draft depends on
  // that: it reads the draft's account from the row afterwards to know whom to wake.
  EXPECT_EQ(all<Row>(state, *id), (std::vector<Row>{{"deleted", 1, clock_->unix_now()}}));
  EXPECT_EQ(woken(), std::vector<int64_t>{2});

  // A draft without an account wakes nobody.
  model::Compose loose;
  auto loose_id = engine_->save_draft(loose);
  ASSERT_TRUE(loose_id);
  ASSERT_TRUE(engine_->discard_draft(*loose_id));
  EXPECT_EQ(woken(), std::vector<int64_t>{});

  auto missing = engine_->discard_draft(999);
  ASSERT_FALSE(missing);
  // With no row for 999 the account lookup fails, and the whole transaction with it.
  EXPECT_EQ(missing.error().kind(), Error::Kind::Database);
  // Both discarded drafts are still there as rows.
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 2);
  EXPECT_EQ(events(), std::vector<Event>{});
}

TEST_F(EngineOperations, CancelSendGivesTheDraftBackOnlyWhileQueued) {
  model::Compose draft;
  draft.account_id = kOne;
  draft.subject = "Lunch";
  const int64_t draft_id = engine_->save_draft(draft).value();
  // Queues straight through the store, so that no message has to be built. The blob name is made
  // up, and the 10 is the delay in seconds, equal to the undo window of Engine::send.
  auto queue = [&](Connection& c) {
    std::vector<std::string> to{"x@example.com"};
    return store::outbox::queue_outbox(c, kOne, draft_id, std::string(64, 'a'), "m@x", "one@x", to,
                                       std::nullopt, 10, clock_->unix_now());
  };
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(vorel_->store().write(queue).value());
  // Leaves one row in each state that matters: ids[0] queued, ids[1] being sent, ids[2] sent.
  sql("UPDATE outbox SET state = 'sending' WHERE id = " + std::to_string(ids[1]) +
      "; UPDATE outbox SET state = 'sent' WHERE id = " + std::to_string(ids[2]) + ";");
  // Drops the wake-up from save_draft, so the last check speaks of cancel_send alone.
  woken();

  auto back = engine_->cancel_send(ids[0]);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  // The same draft comes back, not a copy under a new id, and it is open for editing again.
  EXPECT_EQ((*back)->draft_id, draft_id);
  EXPECT_EQ((*back)->subject, "Lunch");
  EXPECT_EQ(all<std::string>("SELECT state FROM draft"), std::vector<std::string>{"editing"});
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE id = " + std::to_string(ids[0])), 0);

  // Once taken back, gone out or never known there is nothing to give back.
  for (int64_t gone : {ids[0], ids[2], int64_t{999}}) {
    auto none = engine_->cancel_send(gone);
    // Having nothing to give back is a success with an empty value; callers must tell it apart
    // from the error for ids[1] below.
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);
  }
  // A message already being sent cannot be stopped; the store says so.
  auto late = engine_->cancel_send(ids[1]);
  ASSERT_FALSE(late);
  // Three were queued and one taken back; the refused cancellations changed nothing.
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 2);
  EXPECT_EQ(events(), std::vector<Event>{});
  EXPECT_EQ(woken(), std::vector<int64_t>{});
}

TEST_F(EngineOperations, AddAccountWakesARunningWorkerOrStartsOne) {
  auto before = engine_->wake_of(kOne);
  engine_->add_account(accounts_[0]);
  // The same handle, so the running worker was kept and not replaced by a second one for the
  // account.
  EXPECT_EQ(engine_->wake_of(kOne), before);
  EXPECT_EQ(woken(), std::vector<int64_t>{1});

  auto fourth = add("four@example.com", "127.0.0.1", testing::closed_port());
  engine_->add_account(fourth);
  ASSERT_TRUE(engine_->wake_of(fourth.id));
  // A new handle starts with full set, so the first round of a new worker syncs every mailbox.
  EXPECT_TRUE(engine_->wake_of(fourth.id)->full);
  // Without an IMAP host there is still nothing to run.
  engine_->add_account(accounts_[2]);
  EXPECT_FALSE(engine_->wake_of(kThree));
  EXPECT_EQ(woken(), std::vector<int64_t>{});
  EXPECT_EQ(events(), std::vector<Event>{});
}

TEST_F(EngineOperations, RemoveAccountDeletesRowsWakesAnnouncesAndForgetsItsSecrets) {
  const auto& one = accounts_[0];
  const auto& two = accounts_[1];
  // Account 2's password is the control: it must survive the removal of account 1.
  for (const auto& ref : {one.secret_ref, secrets::smtp_ref(one.secret_ref), two.secret_ref}) {
    auto stored = secrets::set_password(*context_->secrets, ref, "secret");
    if (!stored)
      GTEST_SKIP() << "the process's secret store is unusable: " << stored.error().text();
  }
  // Message 101's file, old enough to be collected once nothing names it.
  const std::string blob = vorel_->blobs().put("From: a\r\n\r\nhello").value();
  const std::string kept = vorel_->blobs().put("From: b\r\n\r\nhello").value();
  sql("UPDATE message SET blob = '" + blob + "' WHERE id = 101; UPDATE message SET blob = '" +
      kept + "' WHERE id = 301;");
  // Collection spares files younger than an hour, so both are dated two hours back. Then only
  // being named by a message decides which one stays.
  for (const auto& name : {blob, kept})
    std::filesystem::last_write_time(
        vorel_->blobs().path(name).value(),
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  // Held from before the removal; sharing ownership keeps the signal readable whatever the engine
  // does with its own entry.
  auto wake = engine_->wake_of(kOne);

  ASSERT_TRUE(engine_->remove_account(kOne));
  EXPECT_EQ(all<int64_t>("SELECT id FROM account ORDER BY id"), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(all<int64_t>("SELECT id FROM message ORDER BY id"), std::vector<int64_t>{301});
  // All three reminders belonged to account 1 and went with it.
  EXPECT_EQ(all<int64_t>("SELECT id FROM reminder"), std::vector<int64_t>{});
  EXPECT_TRUE(wake->notify.take());
  EXPECT_FALSE(engine_->wake_of(kTwo)->notify.take());
  EXPECT_EQ(events(), kListsChanged);
  // Compared with a value on purpose: exists returns a Result, and testing that for truth would
  // ask whether the lookup worked, not whether the entry is there.
  EXPECT_EQ(secrets::exists(*context_->secrets, one.secret_ref), false);
  EXPECT_EQ(secrets::exists(*context_->secrets, secrets::smtp_ref(one.secret_ref)), false);
  EXPECT_EQ(secrets::exists(*context_->secrets, two.secret_ref), true);
  pool_.join();  // the blob collection has run
  EXPECT_FALSE(std::filesystem::exists(vorel_->blobs().path(blob).value()));
  EXPECT_TRUE(std::filesystem::exists(vorel_->blobs().path(kept).value()));

  // A second removal finds no account and touches nothing.
  auto again = engine_->remove_account(kOne);
  // Fails when reading the account, the first step, so neither the delete nor the announcement is
  // reached.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::NotFound);
  EXPECT_EQ(events(), std::vector<Event>{});
  EXPECT_EQ(count("SELECT count(*) FROM account"), 2);
}

TEST_F(EngineOperations, AnAccountWithoutSecretsStillGoes) {
  // Missing keychain entries count as deleted.
  ASSERT_TRUE(engine_->remove_account(kThree));
  EXPECT_EQ(all<int64_t>("SELECT id FROM account ORDER BY id"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(events(), kListsChanged);
}

TEST_F(EngineOperations, FocusAsksForAMailboxOnlyWhileItWasNeverSynced) {
  struct Case {
    const char* name;
    std::optional<MailboxId> focus;
    std::vector<int64_t> woken;
    std::vector<int64_t> queued;  // the mailboxes account 1's next round must sync
  };
  // The cases share one engine and build on each other: no worker runs to empty the set, so
  // mailbox 13, queued by the second case, is expected in all later ones.
  const Case cases[] = {
      {"synced before", MailboxId{10}, {}, {}},
      {"never synced", MailboxId{13}, {1}, {13}},
      {"again", MailboxId{13}, {1}, {13}},
      {"unknown", MailboxId{999}, {}, {13}},
      {"of an account without a worker", MailboxId{30}, {}, {13}},
      {"none", std::nullopt, {}, {13}},
  };
  auto wake = engine_->wake_of(kOne);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->focus_mailbox(c.focus);
    // The focus is recorded before the mailbox is looked up, so even the unknown id 999 is kept.
    EXPECT_EQ(vorel_->focus()->get(), c.focus);
    // Focusing 13 again adds nothing to the set but wakes the worker once more.
    EXPECT_EQ(woken(), c.woken);
    std::set<MailboxId> queued;
    for (int64_t id : c.queued) queued.insert(MailboxId{id});
    // The set may be read only under the handle's mutex. The lock ends with each pass, which it
    // must: the next focus_mailbox may take the same mutex.
    std::lock_guard lock(wake->mutex);
    EXPECT_EQ(wake->mailboxes, queued);
  }
  auto other = engine_->wake_of(kTwo);
  std::lock_guard lock(other->mutex);
  EXPECT_TRUE(other->mailboxes.empty());
  EXPECT_EQ(events(), std::vector<Event>{});
}

TEST_F(EngineOperations, SettingsChangedWakesThenAnnounces) {
  engine_->settings_changed(kTwo);
  EXPECT_EQ(woken(), std::vector<int64_t>{2});
  EXPECT_EQ(events(), kListsChanged);
  // An account without a worker still gets its lists redrawn.
  engine_->settings_changed(kThree);
  EXPECT_EQ(woken(), std::vector<int64_t>{});
  EXPECT_EQ(events(), kListsChanged);
}

TEST_F(EngineOperations, LaterBlobCollectionTakesOnlyOldUnnamedFiles) {
  // Stores a blob and dates its file back by the given age, since collection goes by the file's
  // write time.
  auto put = [&](std::string_view bytes, std::chrono::hours age) {
    std::string name = vorel_->blobs().put(bytes).value();
    std::filesystem::last_write_time(vorel_->blobs().path(name).value(),
                                     std::filesystem::file_time_type::clock::now() - age);
    return name;
  };
  const std::string old_unnamed = put("old", std::chrono::hours(2));
  const std::string young_unnamed = put("young", std::chrono::hours(0));
  const std::string old_named = put("named", std::chrono::hours(2));
  sql("UPDATE message SET blob = '" + old_named + "' WHERE id = 102;");

  engine_->collect_blobs_later();
  // Waits until the posted collection has finished; the checks below would otherwise race with it.
  pool_.join();
  auto exists = [&](const std::string& name) {
    return std::filesystem::exists(vorel_->blobs().path(name).value());
  };
  // Two hours old and unnamed, so it goes. The young one is spared by its age alone, the named one
  // by message 102 alone.
  EXPECT_FALSE(exists(old_unnamed));
  EXPECT_TRUE(exists(young_unnamed));
  EXPECT_TRUE(exists(old_named));
}

}  // namespace
}  // namespace vorel::engine
