/*
 * Checks how messages are stored in a real SQLite store: the ids they get, when a server copy
 * counts as a message already held, how threads form and merge, when full-text rows appear, and
 * what goes when links or messages go. Many tests follow one path: `message()` builds the input,
 * `insert` or `write` runs it through a store write, and helpers such as `one`, `search` and
 * `keys_of` read the tables back with plain SQL, so results are judged apart from the code under
 * test. Tables of cases run against one database, so cases that would disturb each other call
 * `reset` first or use a second of their own.
 */
#include "core/data/store/mail/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/schema.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/ops.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorel::store::messages {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;
using model::ThreadId;

// These values must match the rows that `SetUp` inserts with explicit ids. Mailboxes 1 to 3 belong
// to account 1 and mailbox 4 to account 2, so tests that store for the second account set both
// `account_id` and `mailbox_id`.
constexpr AccountId kAccount{1};
constexpr AccountId kOtherAccount{2};
constexpr MailboxId kInbox{1};
constexpr MailboxId kArchive{2};
constexpr MailboxId kWork{3};
constexpr MailboxId kOtherInbox{4};

// The default second of test messages. Adding 1 to it moves the first id of the second up by 2^20,
// so tests use small offsets to get separate id ranges whose order follows the dates.
constexpr int64_t kDay = 1'700'000'000;
// The first id of a second, with the counter bits at zero: 1'700'000'000 becomes
// 1'782'579'200'000'000. Unlike `date_to_id_floor` it does not clamp, so the tests pass it seconds
// from 0 to `kLastIdSecond`.
constexpr int64_t base_of(int64_t second) { return second << model::kMessageIdShift; }

// A message as a plain IMAP sync would report it.
model::NewMessage message(std::string remote_id, std::string subject = "Hello",
                          std::optional<std::string> message_id = std::nullopt) {
  // The defaults put messages in one account, mailbox and second, so a test states just what
  // differs. `message_id` stays empty unless passed, which leaves the message without an `m:`
  // thread key.
  model::NewMessage m;
  m.account_id = kAccount;
  m.mailbox_id = kInbox;
  m.remote_id = std::move(remote_id);
  // A UID marks the link as confirmed by the server; tests of local copies set it to `nullopt`.
  // Several tests store messages that share this UID in one mailbox, so tests that look at UIDs
  // give their own.
  m.uid = 1;
  m.date = kDay;
  m.size = 100;
  m.envelope.subject = std::move(subject);
  m.envelope.message_id = std::move(message_id);
  m.envelope.from_name = "Ann";
  m.envelope.from_addr = "ann@example.com";
  m.envelope.to_addrs = "me@example.com";
  return m;
}

// Builds an already parsed body. `invitations` stays unset, which is not the same as an empty
// list: unset leaves stored invitation rows alone, while empty removes them. Tests pass distinct
// blob names to see which body a row points to.
model::BodyInfo body(std::string text, std::string blob = "b1") {
  model::BodyInfo b;
  b.blob = std::move(blob);
  b.text = std::move(text);
  b.snippet = "snip";
  return b;
}

// Gives each test a store with two accounts and four mailboxes, plus helpers that write through
// the store and read the tables directly. The helpers report a failed call themselves, so the
// tests can chain them without checking each result.
class MessagesTest : public testing::StoreFixture {
 protected:
  // The ids are written out because the constants above and many SQL literals in the tests, such
  // as `mailbox_id = 1`, depend on them. Both accounts have a mailbox with the remote id INBOX, so
  // remote ids identify a mailbox only together with its account. Work has no role.
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0), (2, 'imap', 'you@example.com', 'you', "
        "'r2', 0);"
        "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
        "(1, 1, 'INBOX', 'Inbox', 'inbox'), (2, 1, 'Archive', 'Archive', 'archive'), "
        "(3, 1, 'Work', 'Work', NULL), (4, 2, 'INBOX', 'Inbox', 'inbox');");
  }

  // Stores one message in a write of its own. On failure the test is marked failed but runs on
  // with a default `Inserted`, so later expectations may fail as a consequence of the first.
  Inserted insert(const model::NewMessage& m) {
    auto r = store_.write([&](Connection& c) { return insert_message(c, m); });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(Inserted{});
  }

  // Hides the fixture's write: here a failed write fails the test.
  template <class F>
  void write(F f) {
    // `VOREL_TRY` passes on an error and drops the value, so `f` may return a `Result` of some
    // other type, such as the row count of a delete, and still fit the `Result<void>` wanted here.
    auto r = store_.write([&](Connection& c) -> Result<void> {
      VOREL_TRY(f(c));
      return {};
    });
    // `ASSERT_TRUE` returns from this helper only. The test is marked failed, but its body
    // continues with the next statement.
    ASSERT_TRUE(r) << r.error().text();
  }

  // Reads a single row. `T` defaults to `int64_t` because counts, flags and raw ids are the usual
  // case; a tuple type reads several columns at once.
  template <class T = int64_t, class... A>
  T one(std::string_view sql, const A&... args) {
    auto r = read([&](Connection& c) { return c.query_one<T>(sql, args...); });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(T{});
  }

  // Four new messages without bodies, Apples oldest and Figs newest.
  std::vector<model::NewMessage> fruit() {
    std::vector<model::NewMessage> batch;
    for (auto [remote, subject] :
         {std::pair{"r1", "Apples"}, {"r2", "Pears"}, {"r3", "Plums"}, {"r4", "Figs"}}) {
      batch.push_back(message(remote, subject));
      // The size is taken after the push, so the four dates are `kDay + 1` to `kDay + 4`. Each
      // message falls in its own second, and the id order is therefore the batch order.
      batch.back().date = kDay + static_cast<int64_t>(batch.size());
    }
    return batch;
  }

  // The fruit stored with their headers left for their bodies, in the same order.
  std::vector<MessageId> stored_fruit() {
    const std::vector<model::NewMessage> batch = fruit();
    // The last argument, `true`, keeps messages without a body out of the full-text index for now.
    // They get their row when a body is attached or when `index_headers_left` runs.
    auto r = store_.write([&](Connection& c) { return insert_messages(c, batch, true); });
    EXPECT_TRUE(r) << r.error().text();
    std::vector<MessageId> ids;
    for (const auto& i : r.value_or(std::vector<Inserted>{})) ids.push_back(i.id);
    return ids;
  }

  ThreadId thread_of(MessageId id) {
    return one<ThreadId>("SELECT thread_id FROM message WHERE id = ?1", id);
  }

  // Returns the matches in ascending id order, so expected lists must be written oldest first.
  // FTS5 requires all words of a query to match within a row, so "pears pear" finds a message just
  // when both its subject word and its body word are indexed.
  std::vector<MessageId> search(std::string_view words) {
    auto r = read([&](Connection& c) {
      return c.query_all<MessageId>(
          "SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rowid", words);
    });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<MessageId>{});
  }

  // The index's rowid is the message id. A count of 0 tells a message that is not indexed from one
  // that is indexed without the word searched for.
  int64_t fts_rows(MessageId id) {
    return one("SELECT count(*) FROM message_fts WHERE rowid = ?1", id);
  }

  // Keys carry a prefix for their kind: `m:` for a Message-ID, `s:` for a base subject and `x:`
  // for a provider's thread. Sorting by key puts them in that order, which the expected lists rely
  // on.
  std::vector<std::string> keys_of(ThreadId thread) {
    auto r = read([&](Connection& c) {
      return c.query_all<std::string>(
          "SELECT key FROM thread_key WHERE thread_id = ?1 ORDER BY key", thread);
    });
    return r.value_or(std::vector<std::string>{});
  }

  // Forgets every message and thread, for tables of cases that each start afresh.
  void reset() {
    // The text index is emptied with FTS5's own 'delete-all' command, in step with the message
    // rows. The tables for snoozes, reminders and summaries are not named here; a test that fills
    // those has to clear what it needs cleared.
    sql("DELETE FROM message; DELETE FROM thread_key; DELETE FROM thread;"
        "INSERT INTO message_fts (message_fts) VALUES ('delete-all');");
  }

  // Rows inserted directly, for states that would take a million inserts to reach.
  void raw_message(int64_t id, std::string_view remote_id) {
    // The row gets date 0 whatever its id, and neither a mailbox link nor an index row. Tests that
    // use it still expect the next id to follow the given ones, so allocation has to go by the ids
    // and not by the date column.
    write([&](Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES (?1, 1, ?2, "
          "0, 0)",
          id, remote_id);
    });
  }
};

// --- Ids ---

TEST_F(MessagesTest, IdsOrderByDateWithTheCounterInTheLowBits) {
  // Three messages of one second take the counters 0, 1 and 2 in the order they are stored.
  auto a = insert(message("a"));
  auto b = insert(message("b"));
  auto c = insert(message("c"));
  EXPECT_EQ(a, (Inserted{MessageId{base_of(kDay)}, false}));
  EXPECT_EQ(b.id.value, base_of(kDay) + 1);
  EXPECT_EQ(c.id.value, base_of(kDay) + 2);
  EXPECT_EQ(base_of(kDay) + 5, 1'782'579'200'000'005);

  // A message that arrives later but is dated earlier starts at the floor of its own second, below
  // the ids already given, so the id order stays the date order.
  auto earlier = message("earlier");
  earlier.date = kDay - 1;
  EXPECT_EQ(insert(earlier).id.value, base_of(kDay - 1));

  // Ids cannot be negative, so a date before 1970 is counted as second 0 and takes ids 0, 1 and so
  // on. The `date` column still holds -86'400, so the real date is not lost.
  auto before_1970 = message("old");
  before_1970.date = -86'400;
  auto old = insert(before_1970);
  EXPECT_EQ(old.id.value, 0);
  before_1970.remote_id = "old2";
  EXPECT_EQ(insert(before_1970).id.value, 1);
  EXPECT_EQ(one("SELECT date FROM message WHERE id = ?1", old.id), -86'400);
}

// Covers both ends of the range. Without clamping, shifting a date above `kLastIdSecond` would not
// fit in 64 bits, and a negative date would give a negative id.
TEST(MessageIds, FloorIsTheFirstIdOfTheClampedSecond) {
  struct Case {
    int64_t date;
    int64_t floor;
  };
  // Second 1 starts at 1 << 20 because the low 20 bits hold the counter. `kLastIdSecond + 1` and
  // the largest `int64_t` both fall back to the floor of the last second.
  const Case cases[] = {
      {0, 0},
      {-1, 0},
      {std::numeric_limits<int64_t>::min(), 0},
      {1, 1 << 20},
      {kDay, base_of(kDay)},
      {kLastIdSecond, base_of(kLastIdSecond)},
      {kLastIdSecond + 1, base_of(kLastIdSecond)},
      {std::numeric_limits<int64_t>::max(), base_of(kLastIdSecond)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(date_to_id_floor(c.date).value, c.floor);
  }
  // The last second's whole range fits.
  EXPECT_EQ(base_of(kLastIdSecond) + model::kMessageIdCounterMask,
            std::numeric_limits<int64_t>::max());
}

// Clamping applies to the id alone. Two messages with the largest possible date share the last
// second and differ in the counter, while an extreme negative date lands on id 0.
TEST_F(MessagesTest, AbsurdDatesAreClampedButStoredAsGiven) {
  auto far = message("far");
  far.date = std::numeric_limits<int64_t>::max();
  auto first = insert(far);
  EXPECT_EQ(first.id.value, base_of(kLastIdSecond));
  far.remote_id = "far2";
  EXPECT_EQ(insert(far).id.value, base_of(kLastIdSecond) + 1);
  EXPECT_EQ(one("SELECT date FROM message WHERE id = ?1", first.id),
            std::numeric_limits<int64_t>::max());

  auto ancient = message("ancient");
  ancient.date = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(insert(ancient).id.value, 0);
}

// A second holds 2^20 ids. When the highest is taken, the allocator moves into the following
// second and continues above what is stored there, at the price of an id that is one second ahead
// of the date.
TEST_F(MessagesTest, AFullSecondSpillsToTheNextFreeId) {
  const int64_t base = base_of(kDay);
  const int64_t next = base_of(kDay + 1);
  // 0xFFFFF is the highest counter value. Having it taken makes the second count as full, although
  // nearly all lower counters are free; those gaps are not filled.
  raw_message(base + 0xFFFFE, "r1");
  raw_message(base + 0xFFFFF, "r2");
  raw_message(next, "r3");
  raw_message(next + 1, "r4");

  // The next second already holds counters 0 and 1, so the spilled message gets 2 and the one
  // after it 3.
  auto spilled = insert(message("new"));
  EXPECT_EQ(spilled, (Inserted{MessageId{next + 2}, false}));
  EXPECT_EQ(insert(message("newer")).id.value, next + 3);
  // The next second itself goes on above what it holds.
  auto later = message("later");
  later.date = kDay + 1;
  EXPECT_EQ(insert(later).id.value, next + 4);
}

// The last second has no following second to spill into, so here, unlike elsewhere, free counters
// below the highest one are used.
TEST_F(MessagesTest, AFullLastSecondUsesAGapInsideIt) {
  const int64_t last = std::numeric_limits<int64_t>::max();
  const int64_t base = base_of(kLastIdSecond);
  // Takes the largest `int64_t`, the top id of the last second. One more would overflow, so the
  // next messages are expected at the bottom of that second, with counters 0 and 1.
  raw_message(last, "top");
  auto far = message("far");
  far.date = last;
  EXPECT_EQ(insert(far).id.value, base);
  far.remote_id = "far2";
  EXPECT_EQ(insert(far).id.value, base + 1);
}

// Other rows may still name the id of a message that is gone, and a new message with that id would
// inherit them. Taking the highest stored id plus one is not enough here, because the highest row
// is exactly the one deleted.
TEST_F(MessagesTest, IdsOfDeletedMessagesAreNeverGivenOutAgain) {
  // Each way a message row goes. The newest of its second goes, and the next message of that
  // second must not take its id.
  struct Case {
    const char* name;
    AccountId newest_of;
    std::function<Result<void>(Connection&, MessageId)> drop;
  };
  const Case cases[] = {
      {"deleted", kAccount,
       [](Connection& c, MessageId id) {
         return delete_messages(c, {&id, 1});
       }},
      {"last link removed", kAccount,
       [](Connection& c, MessageId id) {
         return unlink_messages(c, kInbox, {&id, 1});
       }},
      {"mailbox emptied", kAccount,
       [](Connection& c, MessageId id) -> Result<void> {
         VOREL_TRY(store::ops::apply_local(c, store::ops::OpKind::Empty{kInbox}, {&id, 1}));
         return {};
       }},
      {"account removed", kOtherAccount,
       [](Connection& c, MessageId) { return store::accounts::delete_account(c, kOtherAccount); }},
  };
  int64_t date = kDay;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case works in a second of its own, ten apart, so the ids used by one case cannot affect
    // the next.
    date += 10;
    auto m = message("a" + std::to_string(date));
    m.date = date;
    const MessageId first = insert(m).id;
    auto newest = m;
    newest.remote_id += "b";
    newest.account_id = k.newest_of;
    // The message to be dropped may belong to the second account, while `first` stays in account
    // 1. Ids are handed out across accounts, so removing one account must not free an id for the
    // other.
    newest.mailbox_id = k.newest_of == kAccount ? kInbox : kOtherInbox;
    const MessageId gone = insert(newest).id;
    // Confirms the setup: the message about to go has the highest id of its second, the one case
    // where a plain maximum over the stored rows would give the id out again.
    ASSERT_EQ(gone.value, first.value + 1);
    write([&](Connection& c) { return k.drop(c, gone); });
    ASSERT_EQ(one("SELECT count(*) FROM message WHERE id = ?1", gone), 0);
    m.remote_id += "c";
    // With `first` at counter 0 and the dropped message at 1, the next message has to get 2.
    // Getting 1 would mean the deleted id was reused.
    EXPECT_EQ(insert(m).id.value, first.value + 2);
  }
}

// A spill has to respect deleted ids in the second it moves into as well. Counters 1 and 2 of that
// second are deleted, so the highest row left is counter 0, yet the new message gets 3.
TEST_F(MessagesTest, ASpillSkipsIdsOfDeletedMessages) {
  const int64_t base = base_of(kDay);
  const int64_t next = base_of(kDay + 1);
  raw_message(base + 0xFFFFE, "r1");
  raw_message(base + 0xFFFFF, "r2");
  raw_message(next, "r3");
  raw_message(next + 1, "r4");
  raw_message(next + 2, "r5");
  write([&](Connection& c) {
    const MessageId gone[] = {MessageId{next + 1}, MessageId{next + 2}};
    return delete_messages(c, gone);
  });
  EXPECT_EQ(insert(message("new")).id.value, next + 3);
}

// A database from before the mark: ids that other rows still name must not come back.
TEST(MessageIdMarks, MigrationTakesTheMarkFromIdsOtherRowsName) {
  struct Named {
    const char* where;  // inserts naming the id ?1
    int64_t offset;     // of the named id within its second
  };
  // The offsets differ so that a mark taken from the wrong row shows: the first entry names
  // counter 4 of its second, so the next id must have counter 5. The `op` entry hides its id in a
  // comma-separated text between entries that hold no usable id, and the `:7` after the id must
  // not be read as part of it.
  const Named named[] = {
      {"INSERT INTO header_scan (message_id) VALUES (?1)", 4},
      {"INSERT INTO smime_scan (message_id) VALUES (?1)", 3},
      {"INSERT INTO invitation_scan (message_id) VALUES (?1)", 5},
      {"INSERT INTO draft (replying_to, updated) VALUES (?1, 0)", 2},
      {"INSERT INTO outbox (account_id, blob, message_id, sender, recipients, replying_to, "
       "send_after, created) VALUES (1, 'b', 'm', 's', 'r', ?1, 0, 0)",
       6},
      {"INSERT INTO ai_summary (thread_id, last_message, model, text, at) VALUES (1, ?1, 'm', "
       "'t', 0)",
       7},
      {"INSERT INTO op (account_id, kind, messages, created) VALUES (1, 'empty', "
       "'junk,x:1,' || ?1 || ':7,:9', 0)",
       8},
  };
  testing::TempDir dir;
  const auto db = dir / "vorel.sqlite";
  {
    auto conn = Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    // Stops after the first 28 migrations, so the rows below are written under the older schema.
    // The remaining ones then run on real data when the store is opened.
    ASSERT_TRUE(migrate(conn, schema::migrations().first(28)));
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0);"
        "INSERT INTO thread (id, account_id) VALUES (1, 1);"));
    // Entry `i` uses second `kDay + i`. The stored message has counter 0 and the named id lies
    // above it, so the stored messages alone would suggest counter 1 as the next one.
    for (std::size_t i = 0; i < std::size(named); ++i) {
      const int64_t base = base_of(kDay + static_cast<int64_t>(i));
      // Each second holds one message and names a deleted one above it.
      ASSERT_TRUE(conn.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES (?1, 1, ?2, "
          "1, 0)",
          base, "r" + std::to_string(i)));
      ASSERT_TRUE(conn.execute(named[i].where, base + named[i].offset)) << named[i].where;
    }
  }
  // Opening the store brings the schema up to date, and that is the step under test. The first
  // connection was closed by the end of its block.
  auto store = store::Store::open(db);
  ASSERT_TRUE(store) << store.error().text();
  for (std::size_t i = 0; i < std::size(named); ++i) {
    SCOPED_TRACE(named[i].where);
    // Asks for an id without storing a message, so the answer depends only on what the migration
    // recorded for that second.
    auto id = store->write([&](Connection& c) { return allocate_id(c, kDay + int64_t(i)); });
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->value, base_of(kDay + int64_t(i)) + named[i].offset + 1);
  }
  // A second nobody names goes on from its own messages.
  auto free = store->write([&](Connection& c) { return allocate_id(c, kDay + 100); });
  EXPECT_EQ(free.value().value, base_of(kDay + 100));
}

// --- Known messages and adoption ---

TEST_F(MessagesTest, StoringTheSameRemoteIdAgainRefreshesLinkAndFlags) {
  // A remote id seen before counts as the same message. Its link and flags follow the server,
  // while the stored subject stays, since the header was read the first time.
  auto first = insert(message("r", "Hello"));
  auto again = message("r", "Changed subject");
  again.flags = model::flag::kSeen | model::flag::kFlagged;
  again.uid = 9;
  EXPECT_EQ(insert(again), (Inserted{first.id, true}));
  // 3 is seen (1) plus flagged (2).
  EXPECT_EQ(one("SELECT flags FROM message WHERE id = ?1", first.id), 3);
  EXPECT_EQ(
      one("SELECT uid FROM message_mailbox WHERE message_id = ?1 AND mailbox_id = 1", first.id), 9);
  EXPECT_EQ(one<std::string>("SELECT subject FROM message WHERE id = ?1", first.id), "Hello");

  // The same remote id reported from another mailbox adds a second link to the one message row,
  // with a UID of its own. The index row is not repeated either.
  again.mailbox_id = kArchive;
  again.uid = 4;
  EXPECT_EQ(insert(again).id, first.id);
  EXPECT_EQ(one("SELECT count(*) FROM message_mailbox WHERE message_id = ?1", first.id), 2);
  EXPECT_EQ(one("SELECT count(*) FROM message"), 1);
  EXPECT_EQ(fts_rows(first.id), 1);
}

// A local copy without a UID is waiting for the server to report it. When a message with the same
// Message-ID turns up in the same mailbox, the row takes over the server's remote id, UID and
// flags and keeps its own id and thread.
TEST_F(MessagesTest, AnUnconfirmedLocalCopyIsAdopted) {
  auto local = message("local:1", "Draft", "<m1@x>");
  local.uid = std::nullopt;
  auto copy = insert(local);
  const ThreadId thread = thread_of(copy.id);

  auto server = message("1/7/42", "Draft", "<m1@x>");
  server.uid = 42;
  server.flags = model::flag::kSeen;
  // The server's date differs by 100 seconds. The id stays as it was, even though it no longer
  // matches that date, because other rows refer to the message by it.
  server.date = kDay + 100;
  EXPECT_EQ(insert(server), (Inserted{copy.id, true}));
  EXPECT_EQ(one<std::string>("SELECT remote_id FROM message WHERE id = ?1", copy.id), "1/7/42");
  EXPECT_EQ(one("SELECT flags FROM message WHERE id = ?1", copy.id), 1);
  EXPECT_EQ(one("SELECT uid FROM message_mailbox WHERE message_id = ?1", copy.id), 42);
  EXPECT_EQ(thread_of(copy.id), thread);
  EXPECT_EQ(one("SELECT count(*) FROM message"), 1);
}

// `flags_known = false` means that the sync has no flags to report, so the zero in `flags` must
// not be taken as unread and unstarred. Both paths that reach an existing row, by remote id and by
// adoption, have to respect this.
TEST_F(MessagesTest, FlagsTheServerDidNotSendAreKept) {
  // A known message, and a local copy about to be adopted, both starred and read.
  auto known = message("r", "Known");
  known.flags = model::flag::kSeen | model::flag::kFlagged;
  const auto known_id = insert(known).id;
  auto local = message("local:1", "Moved", "<m1@x>");
  local.uid = std::nullopt;
  local.flags = known.flags;
  const auto local_id = insert(local).id;

  auto unsaid = [](model::NewMessage m) {
    m.uid = 7;
    m.flags = 0;
    m.flags_known = false;
    return m;
  };
  EXPECT_EQ(insert(unsaid(known)), (Inserted{known_id, true}));
  EXPECT_EQ(insert(unsaid(message("1/7/8", "Moved", "<m1@x>"))), (Inserted{local_id, true}));
  for (auto id : {known_id, local_id})
    EXPECT_EQ(one("SELECT flags FROM message WHERE id = ?1", id), 3) << id.value;
  EXPECT_EQ(one<std::string>("SELECT remote_id FROM message WHERE id = ?1", local_id), "1/7/8");
}

// Each case breaks one condition for adoption: same mailbox, local link without a UID, a
// Message-ID on the server's message, and equality of the two Message-IDs. The copy then keeps its
// remote id and the server's message becomes a new row.
TEST_F(MessagesTest, CopiesThatMustNotBeAdoptedGetANewRow) {
  struct Case {
    const char* name;
    std::optional<uint32_t> local_uid;
    MailboxId server_mailbox;
    std::optional<std::string> server_message_id;
  };
  const Case cases[] = {
      {"copy in another mailbox", std::nullopt, kArchive, "<m1@x>"},
      {"copy already confirmed", 5, kInbox, "<m1@x>"},
      {"server message without Message-ID", std::nullopt, kInbox, std::nullopt},
      {"another Message-ID", std::nullopt, kInbox, "<m2@x>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto local = message("local", "Draft", "<m1@x>");
    local.uid = c.local_uid;
    auto copy = insert(local);
    auto server = message("server", "Draft", c.server_message_id);
    server.mailbox_id = c.server_mailbox;
    server.uid = 8;
    auto stored = insert(server);
    EXPECT_FALSE(stored.known);
    EXPECT_NE(stored.id, copy.id);
    EXPECT_EQ(one<std::string>("SELECT remote_id FROM message WHERE id = ?1", copy.id), "local");
  }
}

// --- Threading ---

TEST_F(MessagesTest, RepliesJoinThroughReferencesAndInReplyTo) {
  // The second message names the root in its references and the third names the second in
  // In-Reply-To, so the third joins without mentioning the root. "Plans too" names nobody and
  // starts its own thread.
  auto root = insert(message("1", "Plans", "<a@x>"));
  auto by_refs = message("2", "Plans", "<b@x>");
  by_refs.envelope.references = {"<a@x>"};
  auto by_irt = message("3", "Other words", "<c@x>");
  by_irt.envelope.in_reply_to = {"<b@x>"};
  auto unrelated = message("4", "Plans too", "<d@x>");
  EXPECT_EQ(thread_of(insert(by_refs).id), thread_of(root.id));
  EXPECT_EQ(thread_of(insert(by_irt).id), thread_of(root.id));
  EXPECT_NE(thread_of(insert(unrelated).id), thread_of(root.id));
  // The thread collects the Message-ID of each member and the base subject of each. Later replies
  // to whichever member find the thread through these keys.
  EXPECT_EQ(keys_of(thread_of(root.id)), (std::vector<std::string>{"m:<a@x>", "m:<b@x>", "m:<c@x>",
                                                                   "s:other words", "s:plans"}));
}

// The surviving thread is the one with the smaller id, not the one referenced first, so both
// orders of references have to give the same result. Messages and keys of the larger thread move
// over, and its row disappears.
TEST_F(MessagesTest, AReplyToTwoThreadsMergesThemIntoTheSmallerId) {
  for (bool larger_first : {false, true}) {
    SCOPED_TRACE(larger_first);
    reset();
    auto a = insert(message("a", "First", "<a@x>"));
    auto b = insert(message("b", "Second", "<b@x>"));
    const ThreadId ta = thread_of(a.id);
    const ThreadId tb = thread_of(b.id);
    ASSERT_LT(ta, tb);
    // A summary describes one conversation as it stood. After the merge it must be gone with the
    // absorbed thread rather than stay behind under an id that no longer exists.
    write([&](Connection& c) {
      return c.execute(
          "INSERT INTO ai_summary (thread_id, last_message, model, text, at) VALUES (?1, 0, "
          "'m', 't', 0)",
          tb);
    });

    auto reply = message("c", "Re: First", "<c@x>");
    reply.envelope.references = larger_first ? std::vector<std::string>{"<b@x>", "<a@x>"}
                                             : std::vector<std::string>{"<a@x>", "<b@x>"};
    auto c = insert(reply);
    EXPECT_EQ(thread_of(c.id), ta);
    EXPECT_EQ(thread_of(b.id), ta);
    EXPECT_EQ(one("SELECT count(*) FROM thread WHERE id = ?1", tb), 0);
    EXPECT_EQ(one("SELECT count(*) FROM ai_summary WHERE thread_id = ?1", tb), 0);
    EXPECT_EQ(one("SELECT count(*) FROM thread_key WHERE thread_id = ?1", tb), 0);
    EXPECT_EQ(keys_of(ta),
              (std::vector<std::string>{"m:<a@x>", "m:<b@x>", "m:<c@x>", "s:first", "s:second"}));
  }
}

// Snoozes and reminders point to a thread id, so a merge has to move them or they would be lost
// with the absorbed thread. If both threads are asleep, one sleeping snooze remains and the
// earlier wake time wins.
TEST_F(MessagesTest, AMergeKeepsTheAbsorbedThreadsSnoozesAndReminders) {
  // Sleeping wake times of the surviving thread and the absorbed one (0: none), and the one
  // that must be left sleeping on the merged thread.
  struct Case {
    int64_t kept_wake;
    int64_t absorbed_wake;
    int64_t sleeping_after;
  };
  // For example, 700 on the surviving thread and 500 on the absorbed one leave 500, so the merged
  // thread does not sleep past either time. With 300 and 500 the surviving thread's own 300 stays.
  const Case cases[] = {{0, 500, 500}, {700, 0, 700}, {700, 500, 500}, {300, 500, 300}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.kept_wake << " and " << k.absorbed_wake);
    reset();
    // `reset` does not name these tables, so rows of the previous case could otherwise mix with
    // the ones checked here.
    sql("DELETE FROM snooze; DELETE FROM reminder;");
    const ThreadId ta = thread_of(insert(message("a", "First", "<a@x>")).id);
    const ThreadId tb = thread_of(insert(message("b", "Second", "<b@x>")).id);
    ASSERT_LT(ta, tb);
    write([&](Connection& c) -> Result<void> {
      const std::string_view snooze =
          "INSERT INTO snooze (account_id, thread_id, wake_at, state) VALUES (1, ?1, ?2, ?3)";
      if (k.kept_wake) VOREL_TRY(c.execute(snooze, ta, k.kept_wake, "sleeping"));
      if (k.absorbed_wake) VOREL_TRY(c.execute(snooze, tb, k.absorbed_wake, "sleeping"));
      // A snooze that has already woken is history. It moves to the surviving thread with its time
      // unchanged and takes no part in choosing the earlier wake time, although 100 is the
      // smallest value present.
      VOREL_TRY(c.execute(snooze, tb, 100, "woken"));
      VOREL_TRY(c.execute(
          "INSERT INTO reminder (account_id, message_id, sent_at, remind_at, thread_id, fired) "
          "VALUES (1, 'b@x', 0, 0, ?1, 1)",
          tb));
      return {};
    });

    auto reply = message("c", "Re: First", "<c@x>");
    reply.envelope.references = {"<a@x>", "<b@x>"};
    ASSERT_EQ(thread_of(insert(reply).id), ta);

    auto rows = read([](Connection& c) {
      return c.query_all<std::tuple<ThreadId, int64_t, std::string>>(
          "SELECT thread_id, wake_at, state FROM snooze ORDER BY state, wake_at");
    });
    using Row = std::tuple<ThreadId, int64_t, std::string>;
    // "sleeping" sorts before "woken", so the sleeping row comes first. Comparing the whole list
    // also proves that the losing sleeping snooze is gone and not merely outvoted.
    EXPECT_EQ(rows.value(),
              (std::vector<Row>{{ta, k.sleeping_after, "sleeping"}, {ta, 100, "woken"}}));
    EXPECT_EQ(one<ThreadId>("SELECT thread_id FROM reminder WHERE fired = 1"), ta);
  }
}

// When the provider supplies a thread id, that id alone decides. The first message has a
// Message-ID, yet no `m:` key is recorded for it, so a later header reference has nothing to
// match.
TEST_F(MessagesTest, ProviderThreadsRecordOnlyTheirOwnAndSubjectKeys) {
  auto first = message("gm:1", "Status", "<p1@x>");
  first.provider_thread = "T1";
  auto a = insert(first);
  EXPECT_EQ(keys_of(thread_of(a.id)), (std::vector<std::string>{"s:status", "x:T1"}));

  // Shares the provider thread and nothing else: the subject and the Message-ID differ.
  auto same = message("gm:2", "Something else", "<p2@x>");
  same.provider_thread = "T1";
  EXPECT_EQ(thread_of(insert(same).id), thread_of(a.id));

  // Headers do not count once the provider groups conversations itself, nor does the subject.
  auto other = message("gm:3", "Re: Status", "<p3@x>");
  other.provider_thread = "T2";
  other.envelope.references = {"<p1@x>"};
  EXPECT_NE(thread_of(insert(other).id), thread_of(a.id));
}

// Joining by subject is the last resort. It needs a reply or forward prefix, no reference headers
// at all, and no thread already known for the message's own Message-ID; otherwise unrelated mails
// with common subjects would run together.
TEST_F(MessagesTest, SubjectFallbackOnlyForPrefixedMessagesWithoutReferences) {
  struct Case {
    const char* name;
    const char* subject;
    std::vector<std::string> in_reply_to;
    bool own_key_known;  // an earlier message referenced this one's Message-ID
    bool joins_subject_thread;
  };
  // An In-Reply-To that matches nothing still rules the subject out: the message is known to
  // answer something else. A plain "Lunch" is taken as a new conversation.
  const Case cases[] = {
      {"reply prefix, no references", "Re: Lunch", {}, false, true},
      {"stacked prefixes", "AW: Fwd: lunch", {}, false, true},
      {"no prefix", "Lunch", {}, false, false},
      {"unknown In-Reply-To", "Re: Lunch", {"<gone@x>"}, false, false},
      {"own key found a thread", "Re: Lunch", {}, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto root = insert(message("root" + std::to_string(n), "Lunch", "<root@x>"));
    ThreadId referencing;
    // The earlier message refers to a Message-ID that has not arrived yet, which ties that id to
    // its thread. When the message does arrive, this tie comes before the subject.
    if (c.own_key_known) {
      auto earlier = message("ref" + std::to_string(n), "Unrelated", "<ref@x>");
      earlier.envelope.references = {"<new@x>"};
      referencing = thread_of(insert(earlier).id);
    }
    auto m = message("new" + std::to_string(n), c.subject, "<new@x>");
    m.envelope.in_reply_to = c.in_reply_to;
    const ThreadId got = thread_of(insert(m).id);
    EXPECT_EQ(got == thread_of(root.id), c.joins_subject_thread);
    if (c.own_key_known) {
      EXPECT_EQ(got, referencing);
    }
    // The subject key keeps its first thread either way.
    EXPECT_EQ(one<ThreadId>("SELECT thread_id FROM thread_key WHERE key = 's:lunch'"),
              thread_of(root.id));
    ++n;
  }
}

// An empty base subject would match other empty ones and gather unrelated mails into a thread.
// These messages have no Message-ID either, so their key list is completely empty.
TEST_F(MessagesTest, EmptyBaseSubjectsRecordNoSubjectKey) {
  for (const char* subject : {"", "   ", "Re:", "Re: Fwd:  "}) {
    SCOPED_TRACE(subject);
    // The subject is made part of the remote id to keep the four messages apart; with equal remote
    // ids the later ones would count as known.
    auto m = insert(message(std::string("r") + subject, subject));
    EXPECT_EQ(keys_of(thread_of(m.id)), std::vector<std::string>{});
  }
  // Nor do the prefix-only subjects join one another.
  EXPECT_EQ(one("SELECT count(DISTINCT thread_id) FROM message"), 4);
}

// The second account reuses the remote id, refers to the first account's message and has a
// matching subject. It must still be a new message in a new thread, since both lookups stay within
// an account.
TEST_F(MessagesTest, ThreadKeysBelongToTheirAccount) {
  auto mine = insert(message("1", "Shared", "<s@x>"));
  auto theirs = message("1", "Re: Shared", "<t@x>");
  theirs.account_id = kOtherAccount;
  theirs.mailbox_id = kOtherInbox;
  theirs.envelope.references = {"<s@x>"};
  auto t = insert(theirs);
  EXPECT_FALSE(t.known);
  EXPECT_NE(thread_of(t.id), thread_of(mine.id));
}

TEST(BaseSubject, StripsReplyAndForwardPrefixes) {
  struct Case {
    std::string_view subject;
    std::string_view text;
    bool removed;
  };
  // Prefixes are removed from the front until something else is met: "Re: [list] Re: Hello" loses
  // the first one and keeps the rest. "[list] Re: Hello" starts with no prefix and keeps
  // everything. `removed` records whether a prefix went, which allows the subject fallback, so
  // trimming spaces alone leaves it false.
  const Case cases[] = {
      {"Hello", "hello", false},
      {"  Re: Hello  ", "hello", true},
      {"Re:Hello", "hello", true},
      {"RE: re: Fwd: Hello", "hello", true},
      {"AW: SV: VS: TR: WG: RIF: Antw: FW: hi", "hi", true},
      {"Re[2]: Hello", "hello", true},
      {"Re [3] : Hello", "hello", true},
      {"[list] Re: Hello", "[list] re: hello", false},
      {"Re: [list] Re: Hello", "[list] re: hello", true},
      {"Meeting: Re: agenda", "meeting: re: agenda", false},
      {"Re: Meeting: agenda", "meeting: agenda", true},
      {"Reply: x", "reply: x", false},
      {"Hello   big\tWORLD", "hello big world", false},
      {"Re: ÜBER Straße", "über straße", true},
      {"\u00a0Re:\u2003Hello", "hello", true},
      {"Re: Fwd:", "", true},
      {"", "", false},
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    // The text comes back in lower case beyond ASCII ("ÜBER" gives "über"), with runs of white
    // space reduced to one space and Unicode spaces trimmed at the ends.
    EXPECT_EQ(base_subject(c.subject), (BaseSubject{std::string(c.text), c.removed}));
  }
}

// --- Full-text rows and bodies ---

TEST_F(MessagesTest, ABodyWordIsFoundOnceAfterAttachBody) {
  // A message stored without its body is searchable at once by subject and sender.
  auto m = insert(message("r", "Quarterly numbers", "<q@x>"));
  EXPECT_EQ(search("quarterly"), std::vector<MessageId>{m.id});
  EXPECT_EQ(search("ann"), std::vector<MessageId>{m.id});
  EXPECT_TRUE(search("zeppelin").empty());

  write([&](Connection& c) { return attach_body(c, m.id, body("a zeppelin flew over")); });
  EXPECT_EQ(search("zeppelin"), std::vector<MessageId>{m.id});
  EXPECT_EQ(search("quarterly"), std::vector<MessageId>{m.id});
  // Attaching the body has to replace the row made from the headers. The subject must still match
  // afterwards, so the new row is built from headers and body together.
  EXPECT_EQ(fts_rows(m.id), 1);
  EXPECT_EQ(one<std::string>("SELECT blob FROM message WHERE id = ?1", m.id), "b1");
  EXPECT_EQ(one<std::string>("SELECT snippet FROM message WHERE id = ?1", m.id), "snip");

  // A body stored again replaces the old text in the index.
  write([&](Connection& c) { return attach_body(c, m.id, body("now a balloon", "b2")); });
  EXPECT_TRUE(search("zeppelin").empty());
  EXPECT_EQ(search("balloon"), std::vector<MessageId>{m.id});
  EXPECT_EQ(fts_rows(m.id), 1);
}

// The results come back in the order of the batch, with known messages marked as such in their
// places.
TEST_F(MessagesTest, ABatchStoresLikeSingleInsertsAndIndexesEveryNewMessage) {
  auto known = insert(message("r0", "Earlier"));
  // Newest first, as a server may send them, with one message already stored.
  std::vector<model::NewMessage> batch;
  for (int i = 3; i >= 1; --i) {
    auto m = message("r" + std::to_string(i), "Re: Plan", "<p" + std::to_string(i) + "@x>");
    m.date = kDay + i * 60;
    m.body = body("word" + std::to_string(i) + " lorem");
    // Each older message refers to the next newer one, so message 1 refers to 2 and 2 to 3. The
    // chain runs against the dates and matches the order of arrival, and all three must end up in
    // one thread.
    if (i < 3) m.envelope.references = {"<p" + std::to_string(i + 1) + "@x>"};
    batch.push_back(m);
  }
  batch.push_back(message("r0", "Earlier"));
  auto r = store_.write([&](Connection& c) { return insert_messages(c, batch); });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[3], (Inserted{known.id, true}));
  for (int k = 0; k < 3; ++k) {
    const auto& got = (*r)[k];
    EXPECT_FALSE(got.known);
    // Position `k` holds message `3 - k`, so the first result is dated `kDay + 180`. Shifting the
    // counter out of an id gives that second back.
    EXPECT_EQ(got.id.value >> model::kMessageIdShift, kDay + (3 - k) * 60);
    EXPECT_EQ(search("word" + std::to_string(3 - k)), std::vector<MessageId>{got.id});
    EXPECT_EQ(fts_rows(got.id), 1);
  }
  EXPECT_EQ(search("lorem").size(), 3u);
  EXPECT_EQ(thread_of((*r)[0].id), thread_of((*r)[2].id));
}

// Writing the index row once, with the body, saves replacing a row made from headers alone. What
// this needs in return is a later pass, `index_headers_left`, for messages whose bodies never
// came.
TEST_F(MessagesTest, HeadersLeftForTheirBodiesAreIndexedOnceWithTheBodyOrAlone) {
  std::vector<model::NewMessage> batch;
  for (auto [remote, subject] : {std::pair{"r1", "Apples"}, {"r2", "Pears"}, {"r3", "Plums"}}) {
    batch.push_back(message(remote, subject));
    batch.back().date = kDay + static_cast<int64_t>(batch.size());
  }
  batch.push_back(message("r4", "Figs"));
  batch.back().body = body("fig text");
  auto other = message("o1", "Cherries");
  other.account_id = kOtherAccount;
  other.mailbox_id = kOtherInbox;
  batch.push_back(other);
  // The flag affects just the messages without a body. Figs carries one and is indexed within this
  // same write.
  auto r = store_.write([&](Connection& c) { return insert_messages(c, batch, true); });
  ASSERT_TRUE(r) << r.error().text();
  const MessageId apples = (*r)[0].id, pears = (*r)[1].id, plums = (*r)[2].id;
  const MessageId figs = (*r)[3].id, cherries = (*r)[4].id;
  // Only the message that came with its body is in the index yet.
  EXPECT_EQ(search("ann"), std::vector<MessageId>{figs});

  // Bodies given newest first still each get one row, found by body and headers alike.
  const MessageId ids[] = {pears, apples};
  const model::BodyInfo bodies[] = {body("pear text", "b2"), body("apple text", "b3")};
  write([&](Connection& c) { return attach_bodies(c, ids, bodies); });
  EXPECT_EQ(search("pears pear"), std::vector<MessageId>{pears});
  EXPECT_EQ(search("apples apple"), std::vector<MessageId>{apples});
  EXPECT_TRUE(search("plums").empty());

  // What stayed without a body is indexed by its headers, once, and account by account.
  auto left = store_.write([](Connection& c) { return index_headers_left(c, kAccount); });
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, 1u);
  EXPECT_EQ(search("plums"), std::vector<MessageId>{plums});
  EXPECT_TRUE(search("cherries").empty());
  // A second run finds nothing, so the pass takes messages off its list as it indexes them and can
  // be repeated freely.
  EXPECT_EQ(store_.write([](Connection& c) { return index_headers_left(c, kAccount); }), 0u);
  for (MessageId id : {apples, pears, plums, figs}) EXPECT_EQ(fts_rows(id), 1);

  // A body arriving after its headers were indexed alone replaces that row.
  write([&](Connection& c) { return attach_body(c, plums, body("plum text", "b4")); });
  EXPECT_EQ(search("plums plum"), std::vector<MessageId>{plums});
  EXPECT_EQ(fts_rows(plums), 1);
  // The other account's message was still waiting, untouched by the two passes over account 1.
  EXPECT_EQ(store_.write([](Connection& c) { return index_headers_left(c, kOtherAccount); }), 1u);
  EXPECT_EQ(search("cherries"), std::vector<MessageId>{cherries});
}

// With `BodyText::later` the blob is stored at once, while the text waits in `text_pending`.
// `finish_text` then writes the index row and takes the message off the list, and it must do
// nothing for a message that is no longer listed.
TEST_F(MessagesTest, BodyTextLeftForLaterIsIndexedOnceByFinishText) {
  const std::vector<model::NewMessage> batch = fruit();
  auto r = store_.write([&](Connection& c) { return insert_messages(c, batch, true); });
  ASSERT_TRUE(r) << r.error().text();
  const MessageId apples = (*r)[0].id, pears = (*r)[1].id, plums = (*r)[2].id;
  const MessageId figs = (*r)[3].id;
  // Plums' headers were indexed alone before its body came.
  write([&](Connection& c) { return index_fts(c, plums, batch[2].envelope, ""); });

  const MessageId ids[] = {pears, apples, plums, figs};
  const model::BodyInfo bodies[] = {body("pear text", "b2"), body("apple text", "b3"),
                                    body("plum text", "b4"), body("fig text", "b5")};
  // Plums already has a row from its headers and keeps it until its text is finished; the others
  // have no row until then.
  write([&](Connection& c) { return attach_bodies(c, ids, bodies, BodyText::later); });
  // Stored, but in the index only as it was before.
  EXPECT_EQ(one<std::string>("SELECT blob FROM message WHERE id = ?1", apples), "b3");
  EXPECT_TRUE(search("apples").empty());
  EXPECT_EQ(search("plums"), std::vector<MessageId>{plums});
  EXPECT_TRUE(search("text").empty());
  for (MessageId id : {apples, pears, figs}) EXPECT_EQ(fts_rows(id), 0);

  auto listed = read([](Connection& c) { return text_pending_batch(c, MessageId{0}, 10); });
  ASSERT_TRUE(listed) << listed.error().text();
  // Each with the text read out of its body, so the indexer need not parse it again.
  EXPECT_EQ(*listed, (std::vector<PendingText>{{apples, "b3", "apple text"},
                                               {pears, "b2", "pear text"},
                                               {plums, "b4", "plum text"},
                                               {figs, "b5", "fig text"}}));
  // The given id is exclusive and the list is in id order, so passing the last id of one batch
  // continues with the next message. After pears comes plums.
  auto after = read([&](Connection& c) { return text_pending_batch(c, pears, 1); });
  EXPECT_EQ(after, (std::vector<PendingText>{{plums, "b4", "plum text"}}));

  // Deleting a waiting message takes it off the list; a body stored again at once does too.
  write([&](Connection& c) { return delete_messages(c, std::vector<MessageId>{figs}); });
  // The new body is indexed directly, so the older waiting text has to leave the list. Otherwise a
  // late `finish_text` could put "plum text" over "plum jam".
  write([&](Connection& c) { return attach_body(c, plums, body("plum jam", "b6")); });
  EXPECT_EQ(search("jam"), std::vector<MessageId>{plums});
  // Apples and pears are what is left of the four.
  EXPECT_EQ(read([](Connection& c) { return text_pending_count(c); }), 2);

  auto finish = [&](MessageId id, std::optional<std::string_view> text) {
    auto done = store_.write([&](Connection& c) { return finish_text(c, id, text); });
    EXPECT_TRUE(done) << done.error().text();
    return done.value_or(false);
  };
  // The result tells whether the body text was indexed, not whether the list changed: pears below
  // gives false and still leaves the list.
  EXPECT_TRUE(finish(apples, "apple text"));
  // An unreadable file leaves the message found by its headers, and off the list.
  EXPECT_FALSE(finish(pears, std::nullopt));
  // Messages no longer listed are left as they are.
  EXPECT_FALSE(finish(plums, "plum text"));
  EXPECT_FALSE(finish(figs, "fig text"));
  EXPECT_EQ(read([](Connection& c) { return text_pending_count(c); }), 0);

  EXPECT_EQ(search("apples apple text"), std::vector<MessageId>{apples});
  EXPECT_EQ(search("pears"), std::vector<MessageId>{pears});
  // Pears was indexed by its headers alone and plums by its newer body, so the word "text" is left
  // in apples only.
  EXPECT_EQ(search("text"), std::vector<MessageId>{apples});
  EXPECT_EQ(search("plums jam"), std::vector<MessageId>{plums});
  EXPECT_TRUE(search("figs").empty());
  for (MessageId id : {apples, pears, plums}) EXPECT_EQ(fts_rows(id), 1);
}

// The caller can decide, body by body, whether there is time to index now. A refusal puts that
// body on the waiting list and does not fail the write.
TEST_F(MessagesTest, BodiesLeftForLaterAreIndexedAtOnceWhileTheCallerAllows) {
  const std::vector<MessageId> stored = stored_fruit();
  ASSERT_EQ(stored.size(), 4u);
  const MessageId apples = stored[0], pears = stored[1], plums = stored[2], figs = stored[3];

  // Asked before each body in id order: yes, yes, no, yes. Given newest first.
  int asked = 0;
  // Refuses the third question only. In id order that is plums, although the lists passed in start
  // with figs.
  auto allow = [&asked] { return ++asked != 3; };
  const MessageId ids[] = {figs, plums, pears, apples};
  const model::BodyInfo bodies[] = {body("fig text", "b5"), body("plum text", "b4"),
                                    body("pear text", "b2"), body("apple text", "b3")};
  write([&](Connection& c) { return attach_bodies(c, ids, bodies, BodyText::later, allow); });
  // Asked once for each body, also after the refusal, so figs is still indexed at once.
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(search("text"), (std::vector<MessageId>{apples, pears, figs}));
  auto listed = read([](Connection& c) { return text_pending_batch(c, MessageId{0}, 10); });
  EXPECT_EQ(listed, (std::vector<PendingText>{{plums, "b4", "plum text"}}));
  for (MessageId id : {apples, pears, figs}) EXPECT_EQ(fts_rows(id), 1);
  EXPECT_EQ(fts_rows(plums), 0);

  // The one left is indexed once by the indexer, like any other.
  EXPECT_TRUE(store_.write([&](Connection& c) { return finish_text(c, plums, "plum text"); }));
  EXPECT_EQ(search("plums plum"), std::vector<MessageId>{plums});
  EXPECT_EQ(fts_rows(plums), 1);
}

// `finish_kept_text` works from the text stored in the waiting list, without opening body files.
// It stops at the given number or when the caller says no, and returns how many messages it
// indexed.
TEST_F(MessagesTest, KeptBodyTextIsFinishedInIdOrderWithinItsBoundAndWhileAllowed) {
  const std::vector<MessageId> stored = stored_fruit();
  ASSERT_EQ(stored.size(), 4u);
  const MessageId apples = stored[0], pears = stored[1], plums = stored[2], figs = stored[3];
  const MessageId ids[] = {figs, plums, pears, apples};
  const model::BodyInfo bodies[] = {body("fig text", "b5"), body("plum text", "b4"),
                                    body("pear text", "b2"), body("apple text", "b3")};
  write([&](Connection& c) { return attach_bodies(c, ids, bodies, BodyText::later); });
  // Listed before the text was kept: only its file has it.
  write([&](Connection& c) {
    // Pears now has no kept text. The calls below must pass over it without counting it, and it
    // has to stay listed for the indexer that reads the file.
    return c.execute("UPDATE text_pending SET body_text = NULL WHERE message_id = ?1", pears);
  });
  auto finish = [&](std::size_t most, const std::function<bool()>& go_on) {
    auto done = store_.write([&](Connection& c) { return finish_kept_text(c, most, go_on); });
    EXPECT_TRUE(done) << done.error().text();
    return done.value_or(0);
  };

  // A refusal at the first question means no work at all, even though the bound allows five.
  EXPECT_EQ(finish(5, [] { return false; }), 0u);
  EXPECT_EQ(finish(1, [] { return true; }), 1u);
  EXPECT_EQ(search("text"), std::vector<MessageId>{apples});
  // Asked before each: the second answer is no.
  int asked = 0;
  // The first answer admits plums and the second ends the run before figs. Pears lies between
  // apples and plums in id order but uses up neither an answer nor a place in the count.
  EXPECT_EQ(finish(5, [&] { return ++asked < 2; }), 1u);
  EXPECT_EQ(search("text"), (std::vector<MessageId>{apples, plums}));
  // The bound of five is not reached: figs is the last message with kept text, so one is finished
  // and pears remains.
  EXPECT_EQ(finish(5, [] { return true; }), 1u);
  EXPECT_EQ(search("text"), (std::vector<MessageId>{apples, plums, figs}));
  for (MessageId id : {apples, plums, figs}) EXPECT_EQ(fts_rows(id), 1);
  auto left = read([](Connection& c) { return text_pending_batch(c, MessageId{0}, 10); });
  EXPECT_EQ(left, (std::vector<PendingText>{{pears, "b2", std::nullopt}}));
}

// When a message is stored together with its body, both may carry list headers. The envelope's
// value wins where it has one and the body fills the gaps.
TEST_F(MessagesTest, AMessageStoredWithItsBodyIsIndexedAndKeepsEnvelopeListHeaders) {
  auto m = message("r", "Digest", "<d@x>");
  m.envelope.list_id = "<env.list>";
  m.envelope.has_attachments = false;
  m.body = body("walrus facts");
  m.body->list_id = "<body.list>";
  m.body->list_unsubscribe = "<mailto:u@x>";
  m.body->has_attachments = true;
  m.body->invitations = std::vector<model::Invitation>{{.uid = "e1", .method = "REQUEST"}};
  auto stored = insert(m);
  EXPECT_EQ(search("walrus"), std::vector<MessageId>{stored.id});
  using Row = std::tuple<std::string, std::string, bool, std::string, std::string>;
  // The List-Id comes from the envelope, the unsubscribe header from the body. The attachment mark
  // is the body's `true` and not the envelope's `false`.
  EXPECT_EQ(one<Row>("SELECT list_id, list_unsubscribe, has_attachments, blob, snippet FROM "
                     "message WHERE id = ?1",
                     stored.id),
            (Row{"<env.list>", "<mailto:u@x>", true, "b1", "snip"}));
  EXPECT_EQ(one("SELECT count(*) FROM invitation WHERE message_id = ?1", stored.id), 1);

  // Without a body: empty snippet, no blob, the envelope's attachment mark.
  auto bare = message("bare");
  bare.envelope.has_attachments = true;
  auto b = insert(bare);
  using Bare = std::tuple<std::string, std::optional<std::string>, bool>;
  EXPECT_EQ(one<Bare>("SELECT snippet, blob, has_attachments FROM message WHERE id = ?1", b.id),
            (Bare{"", std::nullopt, true}));
}

// A body attached later is treated the other way round from one stored with its message: its
// List-Id replaces the stored one. A header that the body lacks leaves the stored value in place.
TEST_F(MessagesTest, AttachBodyKeepsListHeadersTheBodyLacks) {
  auto m = message("r");
  m.envelope.list_id = "<old.list>";
  m.envelope.list_unsubscribe = "<old-unsub>";
  auto stored = insert(m);
  auto b = body("text");
  b.list_id = "<new.list>";
  b.invitations = std::vector<model::Invitation>{{.uid = "e1", .method = "REQUEST"},
                                                 {.uid = "e2", .method = "CANCEL"}};
  write([&](Connection& c) { return attach_body(c, stored.id, b); });
  using Lists = std::tuple<std::string, std::string>;
  EXPECT_EQ(one<Lists>("SELECT list_id, list_unsubscribe FROM message WHERE id = ?1", stored.id),
            (Lists{"<new.list>", "<old-unsub>"}));
  EXPECT_EQ(one("SELECT count(*) FROM invitation WHERE message_id = ?1", stored.id), 2);

  // Stored again from a body nobody looked for invitations in, the rows stay; from one found to
  // hold none, they go.
  write([&](Connection& c) { return attach_body(c, stored.id, body("text")); });
  EXPECT_EQ(one("SELECT count(*) FROM invitation WHERE message_id = ?1", stored.id), 2);
  auto none = body("text");
  // An engaged but empty list states that the body was searched and holds no invitations, which is
  // what removes the two rows.
  none.invitations.emplace();
  write([&](Connection& c) { return attach_body(c, stored.id, none); });
  EXPECT_EQ(one("SELECT count(*) FROM invitation WHERE message_id = ?1", stored.id), 0);
}

// The message may be deleted while its body is being fetched. Attaching to an unknown id therefore
// succeeds without writing, and above all leaves no index row that belongs to no message.
TEST_F(MessagesTest, AttachBodyForAMissingMessageWritesNothing) {
  write([](Connection& c) { return attach_body(c, MessageId{12345}, body("ghost words")); });
  EXPECT_TRUE(search("ghost").empty());
  EXPECT_EQ(one("SELECT count(*) FROM invitation"), 0);
}

// The link to the mailbox is one of several rows written for a message. When it fails, the whole
// write is rolled back, including the new thread, its keys and the index row.
TEST_F(MessagesTest, AFailedInsertLeavesNothingBehind) {
  auto m = message("r", "Lost", "<lost@x>");
  m.mailbox_id = MailboxId{999};  // no such mailbox: the link breaks the foreign key
  auto r = store_.write([&](Connection& c) { return insert_message(c, m); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  EXPECT_EQ(one("SELECT count(*) FROM message"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM thread"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM thread_key"), 0);
  EXPECT_TRUE(search("lost").empty());
}

// --- Links ---

TEST_F(MessagesTest, UnlinkingTheLastLinkDeletesTheMessageAndItsIndexRow) {
  auto only_inbox = insert(message("1", "Pelican"));
  auto both = insert(message("2", "Pelican"));
  write([&](Connection& c) { return link_mailbox(c, both.id, kArchive, 3); });
  write([&](Connection& c) {
    const MessageId ids[] = {only_inbox.id, both.id};
    return unlink_messages(c, kInbox, ids);
  });
  EXPECT_EQ(one("SELECT count(*) FROM message WHERE id = ?1", only_inbox.id), 0);
  EXPECT_EQ(fts_rows(only_inbox.id), 0);
  EXPECT_EQ(search("pelican"), std::vector<MessageId>{both.id});
  EXPECT_EQ(one("SELECT mailbox_id FROM message_mailbox WHERE message_id = ?1", both.id), 2);
}

// `drop_unconfirmed` removes links without a UID and `clear_mailbox` removes them all. In both
// cases a message goes only if this was its last link.
TEST_F(MessagesTest, ClearAndDropUnconfirmedUnlinkTheirShareOfAMailbox) {
  auto confirmed = insert(message("1"));
  auto local = message("2");
  local.uid = std::nullopt;
  auto unconfirmed = insert(local);
  auto elsewhere = insert(message("3"));
  write([&](Connection& c) { return link_mailbox(c, elsewhere.id, kWork, std::nullopt); });
  // Linking again without a UID turns the confirmed Inbox link into an unconfirmed one. The
  // message then loses that link in the next step but survives through its link to Work.
  write([&](Connection& c) { return link_mailbox(c, elsewhere.id, kInbox, std::nullopt); });

  write([](Connection& c) { return drop_unconfirmed(c, kInbox); });
  EXPECT_EQ(one("SELECT count(*) FROM message WHERE id = ?1", unconfirmed.id), 0);
  // The one link left is that of the confirmed message.
  EXPECT_EQ(one("SELECT count(*) FROM message_mailbox WHERE mailbox_id = 1"), 1);
  EXPECT_EQ(one("SELECT count(*) FROM message WHERE id = ?1", elsewhere.id), 1);

  write([](Connection& c) { return clear_mailbox(c, kInbox); });
  EXPECT_EQ(one("SELECT count(*) FROM message_mailbox WHERE mailbox_id = 1"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM message WHERE id = ?1", confirmed.id), 0);
  EXPECT_EQ(one("SELECT count(*) FROM message"), 1);
}

TEST_F(MessagesTest, DeletingMessagesTakesLinksIndexRowsAndInvitations) {
  auto m = message("1", "Narwhal");
  m.body = body("text");
  m.body->invitations = std::vector<model::Invitation>{{.uid = "e", .method = "REQUEST"}};
  auto a = insert(m);
  auto b = insert(message("2", "Narwhal"));
  write([&](Connection& c) {
    // The list also names an id that does not exist; it is passed over and does not fail the call.
    const MessageId ids[] = {a.id, MessageId{777}};
    return delete_messages(c, ids);
  });
  EXPECT_EQ(search("narwhal"), std::vector<MessageId>{b.id});
  EXPECT_EQ(one("SELECT count(*) FROM message_mailbox WHERE message_id = ?1", a.id), 0);
  EXPECT_EQ(one("SELECT count(*) FROM invitation"), 0);
}

// Lets a caller offer candidates freely: messages still in a mailbox, unknown ids and repeated ids
// are harmless.
TEST_F(MessagesTest, DeleteUnfiledCountsOnlyMessagesInNoMailbox) {
  auto filed = insert(message("1"));
  auto unfiled = insert(message("2", "Orca"));
  write([&](Connection& c) {
    // Removes the link row directly, because `unlink_messages` would delete the message along with
    // its last link.
    return c.execute("DELETE FROM message_mailbox WHERE message_id = ?1", unfiled.id);
  });

  struct Case {
    std::vector<MessageId> ids;
    std::size_t deleted;
  };
  // In the last case the unfiled message is named twice and counted once. It must come last, since
  // it deletes the message that the test set aside.
  const Case cases[] = {
      {{}, 0}, {{filed.id}, 0}, {{MessageId{4242}}, 0}, {{filed.id, unfiled.id, unfiled.id}, 1}};
  for (const auto& c : cases) {
    auto r = store_.write([&](Connection& conn) { return delete_unfiled(conn, c.ids); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.deleted);
  }
  EXPECT_EQ(one("SELECT count(*) FROM message"), 1);
  EXPECT_TRUE(search("orca").empty());
}

// A sync reports the full label set each time, usually unchanged. Comparing sets first avoids
// writes, and the kept link is neither removed nor stripped of its UID whatever the labels say.
TEST_F(MessagesTest, SetLabelsWritesOnlyWhenTheSetChanges) {
  auto m = insert(message("gm:1"));  // All Mail stands in as the kept link, with its UID
  write([&](Connection& c) {
    const MailboxId labels[] = {kWork, kArchive};
    return set_labels(c, m.id, kInbox, labels);
  });
  using Link = std::tuple<MailboxId, std::optional<uint32_t>>;
  auto links = [&] {
    return read([&](Connection& c) {
             return c.query_all<Link>(
                 "SELECT mailbox_id, uid FROM message_mailbox WHERE message_id = ?1 ORDER BY "
                 "mailbox_id",
                 m.id);
           })
        .value();
  };
  const std::vector<Link> expected = {{kInbox, 1}, {kArchive, std::nullopt}, {kWork, std::nullopt}};
  EXPECT_EQ(links(), expected);

  // The same set in another order, with a repeated entry, and with the kept mailbox named among
  // the labels. None of them is a change.
  const std::vector<std::vector<MailboxId>> same = {
      {kArchive, kWork}, {kWork, kArchive, kWork}, {kInbox, kWork, kArchive}};
  for (const auto& labels : same) {
    auto changes = store_.write([&](Connection& c) -> Result<int> {
      // `sqlite3_total_changes` counts rows inserted, updated and deleted on this connection, so a
      // difference of 0 shows that nothing was rewritten, not just that the result looks equal.
      const int before = sqlite3_total_changes(c.raw());
      VOREL_TRY(set_labels(c, m.id, kInbox, labels));
      return sqlite3_total_changes(c.raw()) - before;
    });
    EXPECT_EQ(changes.value(), 0);
  }
  EXPECT_EQ(links(), expected);

  // An empty set removes the other links and leaves the kept one with its UID.
  write([&](Connection& c) { return set_labels(c, m.id, kInbox, std::vector<MailboxId>{}); });
  EXPECT_EQ(links(), (std::vector<Link>{{kInbox, 1}}));
}

TEST_F(MessagesTest, MailboxUidsMapsOnlyLinksWithUids) {
  auto a = message("1");
  a.uid = 10;
  a.flags = model::flag::kSeen;
  auto b = message("2");
  // The largest 32-bit UID has to survive the way through SQLite's signed integers without turning
  // negative or being cut.
  b.uid = 0xFFFFFFFF;
  auto c = message("3");
  c.uid = std::nullopt;
  auto ia = insert(a);
  auto ib = insert(b);
  insert(c);
  auto map = read([](Connection& conn) { return mailbox_uids(conn, kInbox); }).value();
  EXPECT_EQ(map, (std::unordered_map<uint32_t, UidEntry>{{10, {ia.id, model::flag::kSeen}},
                                                         {0xFFFFFFFF, {ib.id, 0}}}));
  EXPECT_TRUE(read([](Connection& conn) { return mailbox_uids(conn, kWork); })->empty());
}

// --- Locations and work lists ---

TEST_F(MessagesTest, LocationsComeFromLinksWithUids) {
  auto m = insert(message("1"));
  auto unlinked = message("2");
  unlinked.uid = std::nullopt;
  auto u = insert(unlinked);
  write([&](Connection& c) { return link_mailbox(c, m.id, kWork, 77); });

  auto location = read([&](Connection& c) { return message_location(c, m.id); }).value();
  ASSERT_TRUE(location);
  EXPECT_EQ(location->account_id, kAccount);
  // Two links qualify and no order between them is promised, so either is accepted, as long as
  // mailbox, remote id and UID belong together.
  EXPECT_TRUE(
      (location->mailbox_id == kInbox && location->remote_id == "INBOX" && location->uid == 1) ||
      (location->mailbox_id == kWork && location->remote_id == "Work" && location->uid == 77));
  EXPECT_EQ(location->blob, std::nullopt);
  EXPECT_EQ(read([&](Connection& c) { return message_location(c, u.id); }).value(), std::nullopt);

  auto all = read([&](Connection& c) {
    const MessageId ids[] = {u.id, m.id, MessageId{5}};
    return server_locations(c, ids);
  });
  ASSERT_TRUE(all);
  // Both entries belong to `m`, one for each of its links. The message without a UID and the
  // unknown id add none.
  EXPECT_EQ(all->size(), 2u);

  write([&](Connection& c) { return attach_body(c, m.id, body("x", "blob-m")); });
  EXPECT_EQ(read([&](Connection& c) { return message_blob(c, m.id); }).value(), "blob-m");
  // `message_blob` gives the same answer for a message without a body and for an unknown id.
  // Callers that must tell them apart use `message_account_blob`, checked below.
  EXPECT_EQ(read([&](Connection& c) { return message_blob(c, u.id); }).value(), std::nullopt);
  EXPECT_EQ(read([&](Connection& c) { return message_blob(c, MessageId{5}); }).value(),
            std::nullopt);

  // The account and the blob in one row: the blob absent before the body is stored, the row
  // absent for an id the store does not hold.
  using Row = std::optional<std::tuple<AccountId, std::optional<std::string>>>;
  struct Case {
    MessageId id;
    Row want;
  };
  const Case cases[] = {{m.id, Row({kAccount, "blob-m"})},
                        {u.id, Row({kAccount, std::nullopt})},
                        {MessageId{5}, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value);
    EXPECT_EQ(read([&](Connection& conn) { return message_account_blob(conn, c.id); }).value(),
              c.want);
  }
}

// Lists what a background download should fetch next: messages of the account that have no blob,
// can be located by UID and are no larger than the limit.
TEST_F(MessagesTest, MessagesWithoutBodyNewestFirstWithinBounds) {
  auto make = [&](std::string remote, uint32_t size, std::optional<uint32_t> uid) {
    auto m = message(std::move(remote));
    m.size = size;
    m.uid = uid;
    return insert(m).id;
  };
  const MessageId small = make("1", 10, 1);
  // Sits exactly on the size limit of 1000 and is included, while 1001 is not.
  const MessageId exact = make("2", 1000, 2);
  const MessageId big = make("3", 1001, 3);
  const MessageId no_uid = make("4", 10, std::nullopt);
  const MessageId twice = make("5", 10, 5);
  const MessageId with_body = make("6", 10, 6);
  const MessageId newest = make("7", 10, 7);
  // With two usable links this message would appear twice in a plain join; it has to be listed
  // once.
  write([&](Connection& c) { return link_mailbox(c, twice, kArchive, 50); });
  write([&](Connection& c) { return attach_body(c, with_body, body("x")); });
  (void)big;
  (void)no_uid;

  auto ids = [&](MessageId bound, int64_t limit) {
    auto rows = store_
                    .read([&](Connection& c) {
                      return messages_without_body(c, kAccount, 1000, bound, limit);
                    })
                    .value();
    std::vector<MessageId> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(MessageId{std::numeric_limits<int64_t>::max()}, 25),
            (std::vector<MessageId>{newest, twice, exact, small}));
  // The bound is exclusive, so passing the last id received continues with the next older message.
  // All messages here share one second, so newest means the highest counter.
  EXPECT_EQ(ids(newest, 25), (std::vector<MessageId>{twice, exact, small}));
  EXPECT_EQ(ids(newest, 2), (std::vector<MessageId>{twice, exact}));
  auto other = read([&](Connection& c) {
    return messages_without_body(c, kOtherAccount, 1000, MessageId{INT64_MAX}, 25);
  });
  EXPECT_TRUE(other->empty());
}

TEST_F(MessagesTest, HeaderMessageIdsSkipMessagesWithoutOne) {
  auto a = insert(message("1", "s", "<a@x>"));
  auto b = insert(message("2", "s", std::nullopt));
  auto c = insert(message("3", "s", "<c@x>"));
  // The list mixes in a message without a Message-ID and an id that does not exist; both are left
  // out, so the result can be shorter than the input.
  auto r = read([&](Connection& conn) {
    const MessageId ids[] = {a.id, b.id, MessageId{3}, c.id};
    return header_message_ids(conn, ids);
  });
  EXPECT_EQ(r.value(), (std::vector<std::string>{"<a@x>", "<c@x>"}));
}

// The two scan lists are independent queues. An entry stays until its own finish call removes it,
// so work that was interrupted is offered again.
TEST_F(MessagesTest, WorkListsReturnEntriesUntilFinished) {
  auto m = message("1");
  m.envelope.list_id = "<kept.list>";
  auto kept = insert(m);
  write([&](Connection& c) { return attach_body(c, kept.id, body("x", "blob-1")); });
  write([&](Connection& c) {
    // 99 names no stored message. It is still handed out, with an empty blob, so that the worker
    // can finish it and it does not stay listed for good.
    return c.execute_batch("INSERT INTO header_scan VALUES (" + kept.id.to_string() +
                           "), (99);"
                           "INSERT INTO smime_scan VALUES (" +
                           kept.id.to_string() + "), (99);");
  });

  auto sorted = [](std::vector<ScanEntry> v) {
    // The batch functions are not expected to return a fixed order, so the entries are sorted
    // before comparing.
    std::ranges::sort(v, {}, &ScanEntry::message_id);
    return v;
  };
  const std::vector<ScanEntry> both = {{MessageId{99}, ""}, {kept.id, "blob-1"}};
  EXPECT_EQ(sorted(read([](Connection& c) { return header_scan_batch(c, 200); }).value()), both);
  EXPECT_EQ(sorted(read([](Connection& c) { return smime_scan_batch(c, 200); }).value()), both);
  EXPECT_EQ(read([](Connection& c) { return smime_scan_batch(c, 1); })->size(), 1u);

  write([&](Connection& c) {
    // `nullopt` for the List-Id means that the scan found none, and the stored value stays. The
    // unsubscribe header was missing before and is filled in.
    return finish_header_scan(c, kept.id, std::nullopt, std::string("<mailto:u@x>"));
  });
  using Lists = std::tuple<std::string, std::string>;
  EXPECT_EQ(one<Lists>("SELECT list_id, list_unsubscribe FROM message WHERE id = ?1", kept.id),
            (Lists{"<kept.list>", "<mailto:u@x>"}));
  write([](Connection& c) { return finish_smime_scan(c, MessageId{99}); });
  EXPECT_EQ(read([](Connection& c) { return header_scan_batch(c, 200); }).value(),
            (std::vector<ScanEntry>{{MessageId{99}, ""}}));
  EXPECT_EQ(read([](Connection& c) { return smime_scan_batch(c, 200); }).value(),
            (std::vector<ScanEntry>{{kept.id, "blob-1"}}));
}

TEST_F(MessagesTest, MergingTheTextIndexConvergesInSlicesAndKeepsEveryMatch) {
  // Every committed batch leaves a segment of its own; a deleted message leaves a tombstone.
  for (int b = 0; b < 6; ++b) {
    std::vector<model::NewMessage> batch;
    for (int i = 0; i < 40; ++i) {
      const int n = b * 40 + i;
      auto m = message("r" + std::to_string(n), "Batch " + std::to_string(b));
      m.date = kDay + n;
      std::string text = "common w" + std::to_string(n);
      // Spreads 40 words from a pool of 300 over each message, so the segments have many terms in
      // common and merging them takes real work over several pages.
      for (int k = 0; k < 40; ++k) text += " f" + std::to_string((n * 7 + k * 13) % 300);
      m.body = body(text, "b" + std::to_string(n));
      batch.push_back(std::move(m));
    }
    auto stored = store_.write([&](Connection& c) { return insert_messages(c, batch); });
    ASSERT_TRUE(stored) << stored.error().text();
    // Batch `b` loses its message at position `b`, which is number `41 * b`. Message 0 is among
    // them, so "w0" must match nothing both before and after the merge.
    write([&](Connection& c) { return delete_messages(c, std::vector{(*stored)[b].id}); });
  }
  // Reads FTS5's own segment table. A finished merge leaves a single segment there.
  auto segments = [&] { return one("SELECT count(DISTINCT segid) FROM message_fts_idx"); };
  const std::vector<std::string> words = {"common", "w7", "w100", "f12", "batch", "ann", "w0"};
  std::vector<std::vector<MessageId>> before;
  for (const auto& w : words) before.push_back(search(w));
  // Six batches of 40, each less the one deleted.
  ASSERT_EQ(before[0].size(), 6u * 39);
  ASSERT_GE(segments(), 6);

  // One page a slice: the work comes in many short transactions, then stops.
  int slices = 0;
  for (;; ++slices) {
    // Guards against a merge that keeps reporting work left and would otherwise loop forever.
    ASSERT_LT(slices, 10000);
    auto merged = store_.write([](Connection& c) { return merge_text_index(c, 1); });
    ASSERT_TRUE(merged) << merged.error().text();
    // `true` means that work remains; `false` means the index is fully merged.
    if (!*merged) break;
  }
  EXPECT_GT(slices, 2);
  EXPECT_EQ(segments(), 1);
  EXPECT_FALSE(store_.write([](Connection& c) { return merge_text_index(c); }).value_or(true));
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(search(words[i]), before[i]) << words[i];
  write([](Connection& c) {
    // FTS5 checks the index's internal structure with this command, and a damaged index makes the
    // INSERT itself fail, which `write` then reports.
    return c.execute("INSERT INTO message_fts (message_fts, rank) VALUES ('integrity-check', 0)");
  });
}

// Slices share a commit while no one else waits for the writer, and stop at the first that
// does; the result is the same index.
TEST_F(MessagesTest, MergingSlicesShareACommitUntilSomeoneWaits) {
  for (int b = 0; b < 8; ++b) {
    std::vector<model::NewMessage> batch;
    for (int i = 0; i < 50; ++i) {
      const int n = b * 50 + i;
      auto m = message("r" + std::to_string(n), "Batch " + std::to_string(b));
      m.date = kDay + n;
      std::string text = "common w" + std::to_string(n);
      for (int k = 0; k < 60; ++k) text += " f" + std::to_string((n * 7 + k * 13) % 900);
      m.body = body(text, "b" + std::to_string(n));
      batch.push_back(std::move(m));
    }
    auto stored = store_.write([&](Connection& c) { return insert_messages(c, batch); });
    ASSERT_TRUE(stored) << stored.error().text();
  }
  auto segments = [&] { return one("SELECT count(DISTINCT segid) FROM message_fts_idx"); };
  ASSERT_GE(segments(), 8);
  const std::vector<MessageId> common = search("common");
  ASSERT_EQ(common.size(), 400u);

  // One page a slice. While someone waits, a commit holds one slice: the writer is asked once.
  int asked = 0;
  auto slices = [&](bool free) {
    return store_.write([&](Connection& c) {
      // The last two arguments allow up to 4 slices in a commit, at one page each. The callback is
      // asked between slices whether the writer is free to go on.
      return merge_text_index_while(
          c,
          [&] {
            ++asked;
            return free;
          },
          4, 1);
    });
  };
  // Each call still does one slice even though the callback refuses, so merging advances under
  // load. `true` shows that work is left.
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(slices(false).value_or(false));
  EXPECT_EQ(asked, 3);
  // Free, up to four slices a commit: asked after each of the first three.
  asked = 0;
  // Counts the commits that reported work left; the final one, which reports that the merge is
  // done, ends the loop before being counted.
  int commits = 0;
  for (;; ++commits) {
    ASSERT_LT(commits, 10000);
    auto merged = slices(true);
    ASSERT_TRUE(merged) << merged.error().text();
    if (!*merged) break;
  }
  EXPECT_GT(commits, 1);
  // More questions than commits means that several slices did share one commit.
  EXPECT_GT(asked, commits);
  // Four slices need at most three questions, and the extra 1 accounts for the final commit that
  // was not counted.
  EXPECT_LE(asked, 3 * (commits + 1));
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(search("common"), common);
  write([](Connection& c) {
    return c.execute("INSERT INTO message_fts (message_fts, rank) VALUES ('integrity-check', 0)");
  });
}

}  // namespace
}  // namespace vorel::store::messages
