// Tests of the operation queue against a real, migrated database seeded with plain SQL: local
// application of each kind, the message-list text, claiming and state changes, and reverting.
#include "core/data/store/mail/ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/temp_dir.h"

namespace vorel::store::ops {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;
namespace flag = model::flag;
using Links = std::vector<std::pair<int64_t, std::optional<uint32_t>>>;  // mailbox, uid

// The third account gets no mailboxes or messages. It is there to show that claims, releases and
// pending readers stay within one account.
constexpr AccountId kImap{1};
constexpr AccountId kGmail{2};
constexpr AccountId kOther{3};
// Mailbox ids of the first account start at 10 and those of the Gmail account at 20, so a bare
// number in an expected link list tells which account it belongs to.
constexpr MailboxId kInbox{10}, kArchive{11}, kTrash{12}, kFolder{13}, kImapAll{14};
constexpr MailboxId kAll{20}, kLabel{21}, kGmailTrash{22}, kGmailInbox{23};

std::vector<MessageId> ids(std::initializer_list<int64_t> values) {
  std::vector<MessageId> out;
  for (int64_t v : values) out.push_back(MessageId{v});
  return out;
}

OpMessage msg(int64_t id, std::optional<uint32_t> uid) { return {MessageId{id}, uid}; }

// A migrated database with two accounts' mailboxes and messages:
//   imap:  101 inbox uid 1; 102 inbox uid 2, flagged; 103 archive uid 3; 104 inbox (no uid),
//          seen; 105 trash uid 5 and folder uid 6; 106 trash uid 7 only, indexed; 107 in a
//          folder of role all, uid 8.
//   gmail: 201 All Mail uid 11 and inbox uid 50; 202 All Mail uid 12 and the label uid 40.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has to be opened first: the second connection is opened without the create flag
    // and needs an existing database file.
    store_.emplace(Store::open(dir_ / "vorel.sqlite").value());
    conn_.emplace(Connection::open(dir_ / "vorel.sqlite", SQLITE_OPEN_READWRITE).value());
    ASSERT_TRUE(configure(*conn_, 2048));
    // Rows are added in the order they refer to each other: accounts, then mailboxes, then
    // messages with their links.
    account(kImap, "imap");
    account(kGmail, "gmail");
    account(kOther, "imap");
    mailbox(kInbox, kImap, "inbox");
    mailbox(kArchive, kImap, "archive");
    mailbox(kTrash, kImap, "trash");
    // A mailbox without a role exercises the NULL handling in the role queries of moves and
    // reverts.
    mailbox(kFolder, kImap, std::nullopt);
    mailbox(kImapAll, kImap, "all");
    mailbox(kAll, kGmail, "all");
    mailbox(kLabel, kGmail, std::nullopt);
    mailbox(kGmailTrash, kGmail, "trash");
    mailbox(kGmailInbox, kGmail, "inbox");
    message(101, kImap, 0, {{kInbox.value, 1}});
    message(102, kImap, flag::kFlagged, {{kInbox.value, 2}});
    message(103, kImap, 0, {{kArchive.value, 3}});
    message(104, kImap, flag::kSeen, {{kInbox.value, std::nullopt}});
    message(105, kImap, 0, {{kTrash.value, 5}, {kFolder.value, 6}});
    message(106, kImap, 0, {{kTrash.value, 7}});
    message(107, kImap, 0, {{kImapAll.value, 8}});
    message(201, kGmail, 0, {{kAll.value, 11}, {kGmailInbox.value, 50}});
    message(202, kGmail, 0, {{kAll.value, 12}, {kLabel.value, 40}});
    // Both indexed messages are in Trash, but only 106 has no other link. Emptying Trash must
    // therefore drop one index entry and keep the other.
    for (int64_t id : {105, 106})
      ASSERT_TRUE(
          c().execute("INSERT INTO message_fts (rowid, subject, sender, recipients, body) "
                      "VALUES (?1, 'hello', 'ann', 'bob', 'lunch plans')",
                      id));
  }

  Connection& c() { return *conn_; }

  // One text fills the address, username and secret_ref columns; the tests read none of them.
  void account(AccountId id, const char* kind) {
    std::string name = "a" + id.to_string();
    ASSERT_TRUE(
        c().execute("INSERT INTO account (id, kind, address, username, secret_ref, "
                    "created) VALUES (?1, ?2, ?3, ?3, ?3, 0)",
                    id, kind, name));
  }
  void mailbox(MailboxId id, AccountId account, std::optional<std::string> role) {
    ASSERT_TRUE(
        c().execute("INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
                    "(?1, ?2, ?3, ?3, ?4)",
                    id, account, "box" + id.to_string(), role));
  }
  // Date and thread are the same for every message, since nothing tested here depends on them. A
  // message may be given several links, each with its own UID or none.
  void message(int64_t id, AccountId account, model::Flags flags, const Links& links) {
    ASSERT_TRUE(
        c().execute("INSERT INTO message (id, account_id, remote_id, thread_id, date, "
                    "flags) VALUES (?1, ?2, ?3, 1, 0, ?4)",
                    id, account, "r" + std::to_string(id), flags));
    for (const auto& [box, uid] : links)
      ASSERT_TRUE(c().execute(
          "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (?1, ?2, ?3)", box, id,
          uid));
  }

  // Sorted by mailbox id, so expected lists must be written in ascending order, such as 20, 21,
  // 23.
  Links links(int64_t message) {
    auto rows = c().query_all<std::tuple<int64_t, std::optional<uint32_t>>>(
                       "SELECT mailbox_id, uid FROM message_mailbox WHERE message_id = ?1 ORDER BY "
                       "mailbox_id",
                       message)
                    .value();
    Links out;
    for (auto& [box, uid] : rows) out.emplace_back(box, uid);
    return out;
  }
  // An empty result means the message row itself is gone, which the tests use as their check for
  // deletion.
  std::optional<model::Flags> flags(int64_t message) {
    return c().query_row<model::Flags>("SELECT flags FROM message WHERE id = ?1", message).value();
  }
  // Searches for a word from the seeded body, so the answer comes from the full-text index and not
  // from the message table.
  bool indexed(int64_t message) {
    return c()
        .query_one<bool>(
            "SELECT EXISTS (SELECT 1 FROM message_fts WHERE message_fts MATCH "
            "'lunch' AND rowid = ?1)",
            message)
        .value();
  }
  int64_t op_count() { return c().query_one<int64_t>("SELECT count(*) FROM op").value(); }
  std::string state(OpId id) {
    return c().query_one<std::string>("SELECT state FROM op WHERE id = ?1", id).value();
  }

  // Members are destroyed in reverse order, so the connection and the store are closed before the
  // directory object goes away.
  testing::TempDir dir_;
  std::optional<Store> store_;
  std::optional<Connection> conn_;
};

TEST_F(OpsTest, ApplyLocalChangesRowsAndReportsWhatChanged) {
  struct Case {
    const char* name;
    OpKind kind;
    std::vector<MessageId> ids;
    // Compared as a whole, so it fixes the order of the reported messages and the UID given with
    // each.
    std::vector<OpMessage> want;
    std::map<int64_t, Links> want_links;  // every link of these messages afterwards
    std::map<int64_t, model::Flags> want_flags;
    // Messages that must have lost their row, their links and their index entry.
    std::vector<int64_t> want_gone;
  };
  // Numbers in the link lists are mailbox ids and UIDs. In the label case, 202 is missing from the
  // result because it already has the label, and its link keeps UID 40. Id 999 does not exist and
  // must be skipped without an error.
  const std::vector<Case> cases = {
      {"archive skips a message no longer in the inbox",
       OpKind::Move{kInbox, kArchive},
       ids({101, 102, 103}),
       {msg(101, 1), msg(102, 2)},
       {{101, {{11, std::nullopt}}}, {102, {{11, std::nullopt}}}, {103, {{11, 3}}}},
       {},
       {}},
      {"move keeps an unknown source uid unknown",
       OpKind::Move{kInbox, kTrash},
       ids({104}),
       {msg(104, std::nullopt)},
       {{104, {{12, std::nullopt}}}},
       {},
       {}},
      {"marking read an already read message changes nothing",
       OpKind::Flags{flag::kSeen, 0},
       ids({104}),
       {},
       {},
       {{104, flag::kSeen}},
       {}},
      {"marking read keeps other flags and reports any known uid",
       OpKind::Flags{flag::kSeen, 0},
       ids({102, 104, 999}),
       {msg(102, 2)},
       {},
       {{102, flag::kSeen | flag::kFlagged}, {104, flag::kSeen}},
       {}},
      {"a message without any uid is reported without one",
       OpKind::Flags{flag::kFlagged, flag::kSeen},
       ids({104}),
       {msg(104, std::nullopt)},
       {},
       {{104, flag::kFlagged}},
       {}},
      {"gmail All Mail to a label adds the label and keeps All Mail",
       OpKind::Move{kAll, kLabel},
       ids({201, 202}),
       {msg(201, 11)},
       {{201, {{20, 11}, {21, std::nullopt}, {23, 50}}}, {202, {{20, 12}, {21, 40}}}},
       {},
       {}},
      {"gmail All Mail to Trash removes the All Mail link",
       OpKind::Move{kAll, kGmailTrash},
       ids({201}),
       {msg(201, 11)},
       {{201, {{22, std::nullopt}, {23, 50}}}},
       {},
       {}},
      {"a folder of role all on an imap account is a plain move",
       OpKind::Move{kImapAll, kFolder},
       ids({107}),
       {msg(107, 8)},
       {{107, {{13, std::nullopt}}}},
       {},
       {}},
      {"emptying deletes unfiled messages and only unlinks the others",
       OpKind::Empty{kTrash},
       ids({105, 106, 101}),
       {msg(105, 5), msg(106, 7)},
       {{105, {{13, 6}}}, {101, {{10, 1}}}},
       {},
       {106}},
  };
  // The loop variable hides the fixture's c(), which is why the body calls it through this.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the seeded rows.
    ASSERT_TRUE(this->c().execute_batch("BEGIN"));
    auto got = apply_local(this->c(), c.kind, c.ids);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    for (const auto& [id, want] : c.want_links) EXPECT_EQ(links(id), want) << "message " << id;
    for (const auto& [id, want] : c.want_flags) EXPECT_EQ(flags(id), want) << "message " << id;
    for (int64_t id : c.want_gone) {
      EXPECT_EQ(flags(id), std::nullopt) << "message " << id;
      EXPECT_TRUE(links(id).empty());
      EXPECT_FALSE(indexed(id));
    }
    // Undoes the case's changes so that the next one sees the seed again. A failed ASSERT leaves
    // the whole test before this point, so no case runs on top of a half-finished one.
    ASSERT_TRUE(this->c().execute_batch("ROLLBACK"));
  }
}

TEST_F(OpsTest, EmptyKeepsTheIndexOfMessagesFiledElsewhere) {
  // 105 also has a link to the folder and only loses its Trash link; 106 is in Trash alone and is
  // deleted.
  ASSERT_TRUE(apply_local(c(), OpKind::Empty{kTrash}, ids({105, 106})));
  EXPECT_TRUE(indexed(105));
  EXPECT_FALSE(indexed(106));
}

// The codec works on plain values, so these tests run without the database fixture.
TEST(OpsCodec, EncodeAndDecodeRoundTrip) {
  // UID 0 and an unknown UID must stay distinct: "-3:0" keeps the zero, while "2:" has nothing
  // after the colon. The last entry holds the largest id and the largest UID that fit.
  const std::vector<std::pair<std::vector<OpMessage>, std::string>> cases = {
      {{}, ""},
      {{msg(1, 5)}, "1:5"},
      {{msg(1, 5), msg(2, std::nullopt), msg(-3, 0)}, "1:5,2:,-3:0"},
      {{msg(std::numeric_limits<int64_t>::max(), std::numeric_limits<uint32_t>::max())},
       "9223372036854775807:4294967295"},
  };
  for (const auto& [list, text] : cases) {
    EXPECT_EQ(encode(list), text);
    EXPECT_EQ(decode(text), list) << text;
  }
}

TEST(OpsCodec, DecodeDropsBadPiecesAndKeepsPairsWithBadUids) {
  struct Case {
    const char* text;
    std::vector<OpMessage> want;
  };
  // The cases follow two rules. A piece whose id cannot be read is dropped whole; a piece with a
  // good id and an unreadable UID keeps the message and loses only the UID. The limits are tested
  // one step beyond: 4294967296 for UIDs and 9223372036854775808 for ids.
  const Case cases[] = {
      {"", {}},
      {"7", {}},                                 // no colon
      {"x:5,8:6", {msg(8, 6)}},                  // id not numeric
      {":5", {}},                                // empty id
      {"1:5,,2:6,", {msg(1, 5), msg(2, 6)}},     // empty pieces
      {"+7:+8", {msg(7, 8)}},                    // explicit plus signs
      {"-3:9", {msg(-3, 9)}},                    // negative id
      {"+-3:9,--3:9,+:1", {}},                   // a sign must be followed by digits
      {" 1:5,1 :5", {}},                         // no spaces
      {"4:-1", {msg(4, std::nullopt)}},          // negative uid
      {"4:4294967296", {msg(4, std::nullopt)}},  // uid wider than 32 bits
      {"4:1x", {msg(4, std::nullopt)}},          // uid not numeric
      {"4:+", {msg(4, std::nullopt)}},           // a sign alone
      {"1:2:3", {msg(1, std::nullopt)}},         // cut at the first colon only
      {"9223372036854775808:1", {}},             // id wider than 64 bits
      {"-9223372036854775808:1", {msg(std::numeric_limits<int64_t>::min(), 1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.want) << c.text;
}

TEST_F(OpsTest, InsertOpStoresEachKindAndReadsItBack) {
  using Columns =
      std::tuple<std::string, std::string, std::optional<int64_t>, std::optional<int64_t>, int64_t,
                 int64_t, std::string, int64_t, int64_t, int64_t>;
  struct Case {
    OpKind kind;
    std::vector<OpMessage> messages;
    Columns want;
  };
  // The masks appear as numbers in the expected columns: seen 1 and flagged 2 combine to 3, and
  // deleted is 16. The final 1 is the result of the comparison on the created column.
  const Case cases[] = {
      {OpKind::Flags{flag::kSeen | flag::kFlagged, flag::kDeleted},
       {msg(101, 1), msg(104, std::nullopt)},
       {"flags", "101:1,104:", std::nullopt, std::nullopt, 3, 16, "pending", 0, 0, 1}},
      {OpKind::Move{kInbox, kArchive},
       {msg(101, 1)},
       {"move", "101:1", 10, 11, 0, 0, "pending", 0, 0, 1}},
      {OpKind::Empty{kTrash}, {}, {"empty", "", 12, std::nullopt, 0, 0, "pending", 0, 0, 1}},
  };
  for (const auto& k : cases) {
    auto id = insert_op(c(), kImap, k.kind, k.messages);
    ASSERT_TRUE(id) << id.error().text();
    // The creation time depends on when the test runs, so the query compares it with a fixed lower
    // bound instead of returning it.
    auto row = c().query_one<Columns>(
        "SELECT kind, messages, from_mailbox, to_mailbox, add_flags, remove_flags, state, "
        "attempts, tried, created > 1700000000 FROM op WHERE id = ?1",
        *id);
    EXPECT_EQ(row.value(), k.want);
    auto read = op(c(), *id).value();
    ASSERT_TRUE(read);
    // Zero attempts and an unset tried mark come from the table's defaults, which insert_op relies
    // on.
    EXPECT_EQ(read->first, (Op{*id, kImap, k.kind, k.messages, 0, false}));
    EXPECT_EQ(read->second, "pending");
  }
  // An id without a row gives an empty result, not an error.
  EXPECT_EQ(op(c(), 424242).value(), std::nullopt);
}

TEST_F(OpsTest, OpRowReadsUnknownKindsAsFlagsAndFailsOnMissingColumns) {
  // Writes rows directly, including ones insert_op does not produce. The message text "5:,x" holds
  // one readable piece without a UID and one without a colon; the masks are add 4 and remove 1.
  auto raw = [&](const char* kind, std::optional<int64_t> from, std::optional<int64_t> to) {
    EXPECT_TRUE(
        c().execute("INSERT INTO op (account_id, kind, messages, from_mailbox, "
                    "to_mailbox, add_flags, remove_flags, created) VALUES (1, ?1, "
                    "'5:,x', ?2, ?3, 4, 1, 0)",
                    kind, from, to));
    return c().last_insert_rowid();
  };
  // Both mailbox columns are filled, to show that an unknown kind ignores them and uses the masks.
  OpId odd = raw("label", 10, 11);
  auto read = op(c(), odd).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first.kind, OpKind(OpKind::Flags{flag::kAnswered, flag::kSeen}));
  EXPECT_EQ(read->first.messages, (std::vector<OpMessage>{msg(5, std::nullopt)}));

  struct Case {
    const char* kind;
    std::optional<int64_t> from, to;
  };
  // Each row lacks one column its kind needs. The last has a destination only, which does not
  // help, because an emptying reads its mailbox from from_mailbox.
  const Case broken[] = {
      {"move", 10, std::nullopt}, {"move", std::nullopt, 11}, {"empty", std::nullopt, 11}};
  for (const auto& b : broken) {
    auto bad = op(c(), raw(b.kind, b.from, b.to));
    ASSERT_FALSE(bad) << b.kind;
    EXPECT_EQ(bad.error().kind(), Error::Kind::Database);
  }
}

TEST_F(OpsTest, ClaimTakesTheLowestPendingOpOfTheAccountOnly) {
  // Queued first, so it has the lowest id in the table. A claim that ignored the account would
  // take this one.
  OpId other = insert_op(c(), kOther, OpKind::Flags{flag::kSeen, 0}, {}).value();
  // Has a lower id than the two operations below and the same account, so only its state keeps it
  // from being claimed.
  OpId done = insert_op(c(), kImap, OpKind::Flags{flag::kSeen, 0}, {}).value();
  ASSERT_TRUE(finish_op(c(), done));
  std::vector<OpMessage> one = {msg(101, 1)};
  OpId first = insert_op(c(), kImap, OpKind::Move{kInbox, kArchive}, one).value();
  OpId second = insert_op(c(), kImap, OpKind::Empty{kTrash}, {}).value();

  auto claimed = claim_op(c(), kImap).value();
  ASSERT_TRUE(claimed);
  // The returned operation already shows tried as true, although the row was inserted with it
  // unset. Claiming does not raise the attempt count.
  EXPECT_EQ(*claimed, (Op{first, kImap, OpKind::Move{kInbox, kArchive}, one, 0, true}));
  EXPECT_EQ(state(first), "sending");
  EXPECT_EQ(state(second), "pending");
  // The first operation is still in "sending", so the next claim passes over it and takes the
  // second.
  EXPECT_EQ(claim_op(c(), kImap).value()->id, second);
  // With both operations in "sending", nothing is left to claim, and the result is empty rather
  // than an error.
  EXPECT_EQ(claim_op(c(), kImap).value(), std::nullopt);

  EXPECT_EQ(state(other), "pending");
  EXPECT_FALSE(op(c(), other).value()->first.tried);
  EXPECT_EQ(state(done), "done");
}

TEST_F(OpsTest, StateTransitions) {
  using After = std::tuple<std::string, uint32_t, bool, std::optional<std::string>>;
  struct Case {
    const char* name;
    // Run on a freshly inserted operation, whose id is passed in; the row is then compared with
    // the expected state.
    std::function<void(OpId)> steps;
    After want;  // state, attempts, tried, error
  };
  // A failed ASSERT in here leaves only the lambda, so the case goes on to the final comparison.
  auto claim = [&] { ASSERT_TRUE(claim_op(c(), kImap).value()); };
  const std::vector<Case> cases = {
      {"new", [](OpId) {}, {"pending", 0, false, std::nullopt}},
      {"claimed", [&](OpId) { claim(); }, {"sending", 0, true, std::nullopt}},
      {"finished",
       [&](OpId id) {
         claim();
         ASSERT_TRUE(finish_op(c(), id));
       },
       {"done", 0, true, std::nullopt}},
      {"failed once",
       [&](OpId id) {
         claim();
         ASSERT_TRUE(fail_attempt(c(), id, "NO [TRYCREATE]", false));
       },
       {"pending", 1, true, "NO [TRYCREATE]"}},
      {"failed twice then gave up",
       [&](OpId id) {
         claim();
         // Giving up is off, so the operation returns to "pending" with its first error stored.
         ASSERT_TRUE(fail_attempt(c(), id, "first", false));
         // The operation is claimed again, as a worker would do on its next try. Two failures make
         // the count 2, and the second error replaces the first.
         claim();
         ASSERT_TRUE(fail_attempt(c(), id, "second", true));
       },
       {"failed", 2, true, "second"}},
      {"released after a stopped worker",
       [&](OpId) {
         // Released without a failure being counted: attempts stay at 0 and no error is stored,
         // but the tried mark remains.
         claim();
         ASSERT_TRUE(release_claims(c(), kImap));
       },
       {"pending", 0, true, std::nullopt}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // claim_op picks the lowest pending id, so an operation left over from an earlier case could
    // be claimed instead of this one.
    ASSERT_TRUE(c().execute("DELETE FROM op"));
    // The message list is empty because state changes do not depend on it.
    OpId id = insert_op(c(), kImap, OpKind::Flags{flag::kSeen, 0}, {}).value();
    k.steps(id);
    auto got =
        c().query_one<After>("SELECT state, attempts, tried, error FROM op WHERE id = ?1", id);
    EXPECT_EQ(got.value(), k.want);
  }
}

TEST_F(OpsTest, ReleaseAndCancelTouchOnlyTheirRows) {
  OpId done = insert_op(c(), kImap, OpKind::Flags{flag::kSeen, 0}, {}).value();
  // Claims the only operation queued so far. Doing this before the next insert ensures that the
  // finished one is this one.
  ASSERT_TRUE(claim_op(c(), kImap).value());
  ASSERT_TRUE(finish_op(c(), done));
  OpId mine = insert_op(c(), kImap, OpKind::Flags{flag::kSeen, 0}, {}).value();
  OpId theirs = insert_op(c(), kOther, OpKind::Flags{flag::kSeen, 0}, {}).value();
  ASSERT_TRUE(claim_op(c(), kImap).value());
  ASSERT_TRUE(claim_op(c(), kOther).value());

  ASSERT_TRUE(release_claims(c(), kImap));
  EXPECT_EQ(state(done), "done");
  EXPECT_EQ(state(mine), "pending");
  // The other account's claim is in the same state as the released one, so only the account
  // condition can have kept it.
  EXPECT_EQ(state(theirs), "sending");

  ASSERT_TRUE(cancel_op(c(), mine));
  EXPECT_EQ(op(c(), mine).value(), std::nullopt);
  // The finished operation and the other account's remain; cancelling removed exactly one row.
  EXPECT_EQ(op_count(), 2);
}

TEST_F(OpsTest, PendingReadersSeeOnlyPendingAndSendingOps) {
  std::vector<OpMessage> from_inbox = {msg(101, 1), msg(104, std::nullopt)};
  std::vector<OpMessage> from_archive = {msg(103, 3)};
  std::vector<OpMessage> flagged = {msg(102, 2)};
  // UID 4 and message 105 appear in no other operation of this test, so either would show up in
  // the results below if finished operations were read.
  std::vector<OpMessage> finished = {msg(105, 4)};
  OpId done = insert_op(c(), kImap, OpKind::Move{kInbox, kTrash}, finished).value();
  // Claimed before the others are queued, so that the claim is sure to take this operation.
  ASSERT_TRUE(claim_op(c(), kImap).value());
  ASSERT_TRUE(finish_op(c(), done));
  OpId a = insert_op(c(), kImap, OpKind::Move{kInbox, kArchive}, from_inbox).value();
  OpId b = insert_op(c(), kImap, OpKind::Move{kArchive, kInbox}, from_archive).value();
  OpId d = insert_op(c(), kImap, OpKind::Flags{flag::kSeen, 0}, flagged).value();
  ASSERT_TRUE(claim_op(c(), kImap).value());  // a is now sending

  // The first entry is already in "sending" and still comes first, as the order depends on the id
  // and not on the state.
  auto pending = pending_ops(c(), kImap).value();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].id, a);
  EXPECT_EQ(pending[1].id, b);
  EXPECT_EQ(pending[2].id, d);
  EXPECT_TRUE(has_pending_ops(c(), kImap).value());
  EXPECT_FALSE(has_pending_ops(c(), kOther).value());

  // 105 is absent because its operation is done; the messages of the claimed move are present.
  EXPECT_EQ(pending_messages(c(), kImap).value(),
            (std::unordered_set<MessageId>{MessageId{101}, MessageId{104}, MessageId{103},
                                           MessageId{102}}));
  // The pending move out of the inbox names two messages, but 104 has no UID, so only UID 1 is
  // returned. The move into the inbox adds nothing.
  EXPECT_EQ(pending_move_uids(c(), kImap, kInbox).value(), (std::unordered_set<uint32_t>{1}));
  EXPECT_EQ(pending_move_uids(c(), kImap, kArchive).value(), (std::unordered_set<uint32_t>{3}));
  // Trash was only ever a destination here, and that move is done.
  EXPECT_TRUE(pending_move_uids(c(), kImap, kTrash).value().empty());
  EXPECT_TRUE(pending_messages(c(), kOther).value().empty());
}

TEST_F(OpsTest, QueueWritesOneOpPerChangeAndNothingForNoChange) {
  // 103 is in the archive, not in the inbox, so it is left out of the recorded messages.
  auto archived = queue(c(), kImap, OpKind::Move{kInbox, kArchive}, ids({101, 102, 103}));
  ASSERT_TRUE(archived) << archived.error().text();
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ(op(c(), archived->front()).value()->first.messages,
            (std::vector<OpMessage>{msg(101, 1), msg(102, 2)}));

  // 104 is already read, so no group is formed and nothing is queued.
  EXPECT_EQ(queue(c(), kImap, OpKind::Flags{flag::kSeen, 0}, ids({104})).value(),
            std::vector<OpId>{});
  // 103 has no link to the inbox, so the move touches nothing.
  EXPECT_EQ(queue(c(), kImap, OpKind::Move{kInbox, kTrash}, ids({103})).value(),
            std::vector<OpId>{});
  // Still only the archive move: neither of the two calls above added a row.
  EXPECT_EQ(op_count(), 1);

  // One bit set on messages in different states is still one operation.
  auto read = queue(c(), kImap, OpKind::Flags{flag::kSeen, 0}, ids({101, 102, 103, 104}));
  ASSERT_EQ(read.value().size(), 1u);
  auto queued = op(c(), read->front()).value()->first;
  EXPECT_EQ(queued.kind, OpKind(OpKind::Flags{flag::kSeen, 0}));
  // Three of the four ids: 104 was already read and takes no part.
  EXPECT_EQ(queued.messages.size(), 3u);

  // Emptying queues even when the store held nothing of the mailbox.
  auto emptied = queue(c(), kImap, OpKind::Empty{kFolder}, {});
  ASSERT_EQ(emptied.value().size(), 1u);
  auto empty_op = op(c(), emptied->front()).value()->first;
  EXPECT_EQ(empty_op.kind, OpKind(OpKind::Empty{kFolder}));
  EXPECT_TRUE(empty_op.messages.empty());
}

// Reverting a flag change must give each message back the flags it had, not clear bits that
// were already set before the action.
TEST_F(OpsTest, RevertingQueuedFlagChangesRestoresEachMessageExactly) {
  // 101: nothing; 102: flagged; 104: seen.
  auto queued = queue(c(), kImap, OpKind::Flags{flag::kSeen | flag::kFlagged, flag::kAnswered},
                      ids({101, 102, 104}));
  ASSERT_TRUE(queued) << queued.error().text();
  // Three messages with three different starting states give three groups, and so three
  // operations.
  ASSERT_EQ(queued->size(), 3u);
  std::vector<OpKind> kinds;
  for (OpId id : *queued) kinds.push_back(op(c(), id).value()->first.kind);
  // The recorded changes follow from the flags before the action: 101 goes from 0 to 3 and gains
  // both bits, 102 from 2 to 3 and gains seen, 104 from 1 to 3 and gains flagged. None had the
  // answered bit, so no removal is recorded.
  EXPECT_EQ(kinds,
            (std::vector<OpKind>{OpKind::Flags{flag::kSeen | flag::kFlagged, 0},
                                 OpKind::Flags{flag::kSeen, 0}, OpKind::Flags{flag::kFlagged, 0}}));
  for (int64_t id : {101, 102, 104}) EXPECT_EQ(flags(id), flag::kSeen | flag::kFlagged);

  // Had the requested change been stored as one operation, reverting it would also clear the
  // flagged bit that 102 had from the start.
  for (OpId id : *queued) ASSERT_TRUE(revert_local(c(), op(c(), id).value()->first));
  EXPECT_EQ(flags(101), 0u);
  EXPECT_EQ(flags(102), flag::kFlagged);
  EXPECT_EQ(flags(104), flag::kSeen);
}

TEST_F(OpsTest, RevertingAMoveRestoresTheSourceWithItsUid) {
  auto archived = queue(c(), kImap, OpKind::Move{kInbox, kArchive}, ids({101, 104})).value();
  ASSERT_TRUE(revert_local(c(), op(c(), archived.front()).value()->first));
  // The local move removed the link holding UID 1, so the value can only come from the queued
  // operation.
  EXPECT_EQ(links(101), (Links{{10, 1}}));
  EXPECT_EQ(links(104), (Links{{10, std::nullopt}}));
}

TEST_F(OpsTest, RevertingAMoveIntoAllMailKeepsTheAllMailLink) {
  // A Gmail archive from the inbox: All Mail already holds the message.
  auto archived = queue(c(), kGmail, OpKind::Move{kGmailInbox, kAll}, ids({201})).value();
  // The move found an All Mail link already there and left it alone, UID 11 included; only the
  // inbox link was removed.
  EXPECT_EQ(links(201), (Links{{20, 11}}));
  ASSERT_TRUE(revert_local(c(), op(c(), archived.front()).value()->first));
  // The inbox link is back with its recorded UID 50, and the destination link was not deleted
  // because its role is "all".
  EXPECT_EQ(links(201), (Links{{20, 11}, {23, 50}}));

  // A label added from All Mail: the revert drops only the label.
  auto labelled = queue(c(), kGmail, OpKind::Move{kAll, kLabel}, ids({201})).value();
  ASSERT_TRUE(revert_local(c(), op(c(), labelled.front()).value()->first));
  // The All Mail link was never removed by the label addition. The revert meets it again and
  // writes the same UID 11 over it.
  EXPECT_EQ(links(201), (Links{{20, 11}, {23, 50}}));
}

// A move whose messages were deleted since (Trash emptied before the replay gave up) or whose
// source folder is gone must still revert, or the failing operation could never be given up.
TEST_F(OpsTest, RevertingAMoveSkipsWhatNoLongerExists) {
  auto trashed = queue(c(), kImap, OpKind::Move{kInbox, kTrash}, ids({101, 102})).value();
  // After the move, Trash is the only mailbox holding 101, so emptying it deletes the message and
  // not just a link.
  ASSERT_TRUE(queue(c(), kImap, OpKind::Empty{kTrash}, ids({101})));
  auto reverted = revert_local(c(), op(c(), trashed.front()).value()->first);
  ASSERT_TRUE(reverted) << reverted.error().text();
  EXPECT_EQ(flags(101), std::nullopt);
  EXPECT_TRUE(links(101).empty());
  // The missing 101 did not stop the loop: 102 comes after it and still gets its inbox link back.
  EXPECT_EQ(links(102), (Links{{10, 2}}));

  auto archived = queue(c(), kImap, OpKind::Move{kFolder, kArchive}, ids({105})).value();
  ASSERT_TRUE(c().execute("DELETE FROM mailbox WHERE id = ?1", kFolder));
  reverted = revert_local(c(), op(c(), archived.front()).value()->first);
  ASSERT_TRUE(reverted) << reverted.error().text();
  // With its source folder gone, 105 stays in the archive, where the move put it, without a UID.
  // Its Trash link was not part of the move.
  EXPECT_EQ(links(105), (Links{{11, std::nullopt}, {12, 5}}));
}

TEST_F(OpsTest, RevertingAnEmptyForgetsOnlyTheSyncState) {
  // All three sync columns are filled first, so that the check below can tell the cleared ones
  // from the one left alone.
  ASSERT_TRUE(
      c().execute("UPDATE mailbox SET uidvalidity = 7, highest_modseq = 9, delta_link = "
                  "'https://graph/delta' WHERE id = ?1",
                  kTrash));
  auto emptied = queue(c(), kImap, OpKind::Empty{kTrash}, ids({105, 106})).value();
  ASSERT_TRUE(revert_local(c(), op(c(), emptied.front()).value()->first));
  using Sync =
      std::tuple<std::optional<int64_t>, std::optional<int64_t>, std::optional<std::string>>;
  // Only uidvalidity and delta_link are cleared; highest_modseq keeps its 9.
  EXPECT_EQ(c().query_one<Sync>("SELECT uidvalidity, highest_modseq, delta_link FROM mailbox "
                                "WHERE id = ?1",
                                kTrash)
                .value(),
            (Sync{std::nullopt, 9, std::nullopt}));
  // The revert brings back neither the Trash link of 105 nor the deleted 106; both are left to the
  // next sync of the mailbox.
  EXPECT_EQ(links(105), (Links{{13, 6}}));
  EXPECT_EQ(flags(106), std::nullopt);
}

TEST_F(OpsTest, AFailedWriteLeavesNeitherChangeNorOperation) {
  auto result = store_->write([](Connection& conn) -> Result<void> {
    // The queueing itself succeeds, so the local move and its operation are both written before
    // the error is returned.
    VOREL_TRY(queue(conn, kImap, OpKind::Move{kInbox, kArchive}, ids({101})));
    // An error from the callback makes the store drop the whole transaction.
    return std::unexpected(Error::other("stop"));
  });
  ASSERT_FALSE(result);
  // Read through the fixture's own connection, not the one that wrote, so only committed data
  // would be seen.
  EXPECT_EQ(links(101), (Links{{10, 1}}));
  EXPECT_EQ(op_count(), 0);
}

}  // namespace
}  // namespace vorel::store::ops
