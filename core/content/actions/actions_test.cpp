// Tests of the thread actions over a real, migrated store holding a Gmail account (All Mail and
// labels, no archive) and a plain IMAP account (Archive, Trash, Snoozed): local links, flags and
// snoozes, the queued operations, undo in every operation state, wake-ups, empty and mark-read.
#include "core/content/actions/actions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/temp_dir.h"

namespace vorel::actions {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MailboxRole;
using model::MessageId;
using model::ThreadId;
namespace flag = model::flag;
using store::Connection;
using Links = std::vector<std::pair<int64_t, std::optional<int64_t>>>;  // mailbox, uid
// kind, messages, from_mailbox, to_mailbox, add_flags, remove_flags
using OpRow = std::tuple<std::string, std::string, std::optional<int64_t>, std::optional<int64_t>,
                         int64_t, int64_t>;

// The Gmail account has the lower id, which MarkReadGroupsByAccount relies on when it expects that
// account's operation first.
constexpr AccountId kGmail{1}, kImap{2};
// Gmail: no archive; 13 and 14 are labels, 16 a non-selectable parent.
constexpr int64_t kGInbox = 10, kAll = 11, kGTrash = 12, kWork = 13, kAlpha = 14, kParent = 16;
constexpr int64_t kInbox = 20, kArchive = 21, kTrash = 22, kSnoozed = 23, kProjects = 24,
                  kSent = 25;
constexpr int64_t kSeen = flag::kSeen, kFlagged = flag::kFlagged;

// The row expected for a queued move. The messages are written as "id:uid" pairs joined by commas,
// with the UIDs of the source mailbox; a link without a UID leaves the part after the colon empty,
// as in "2001:,2002:".
OpRow move_op(int64_t from, int64_t to, std::string messages) {
  return {"move", std::move(messages), from, to, 0, 0};
}
// A flag change names no mailbox, so both mailbox columns are null.
OpRow flags_op(int64_t add, int64_t remove, std::string messages) {
  return {"flags", std::move(messages), std::nullopt, std::nullopt, add, remove};
}

// Threads and messages:
//   1 (gmail): 1001 seen, inbox uid 51 + All uid 11; 1002 unseen, inbox uid 52 + All uid 12.
//   4 (gmail): 1101 in All uid 21 and label Work uid 5.
//   2 (imap):  2001 seen+flagged, inbox uid 1; 2002 flagged, inbox uid 2; 2003 seen, Sent uid 9
//              (the newest: the user's own reply).
//   3 (imap):  3001 seen, Snoozed uid 30, with sleeping snooze 1 waking at 1000.
//   5 (imap):  2004 in Trash uid 40; 2005 in Trash uid 41 and Projects uid 6.
class ActionsTest : public ::testing::Test {
 protected:
  // Builds the rows pictured above. The store is opened first, because the test's own connection
  // is opened without the create flag and needs the database file to be there. Accounts, mailboxes
  // and threads go in before the messages and the snooze that name their ids.
  void SetUp() override {
    store_.emplace(store::Store::open(dir_ / "vorel.sqlite").value());
    conn_.emplace(Connection::open(dir_ / "vorel.sqlite", SQLITE_OPEN_READWRITE).value());
    ASSERT_TRUE(store::configure(c(), 2048));
    account(kGmail, "gmail");
    account(kImap, "imap");
    mailbox(kGInbox, kGmail, "INBOX", "inbox");
    mailbox(kAll, kGmail, "[Gmail]/All Mail", "all");
    mailbox(kGTrash, kGmail, "[Gmail]/Trash", "trash");
    mailbox(kWork, kGmail, "Work", std::nullopt);
    mailbox(kAlpha, kGmail, "alpha", std::nullopt);
    mailbox(kParent, kGmail, "[Gmail]", std::nullopt, false);
    mailbox(kInbox, kImap, "INBOX", "inbox");
    mailbox(kArchive, kImap, "Archive", "archive");
    mailbox(kTrash, kImap, "Trash", "trash");
    mailbox(kSnoozed, kImap, "Snoozed", "snoozed");
    mailbox(kProjects, kImap, "Projects", std::nullopt);
    mailbox(kSent, kImap, "Sent", "sent");
    for (auto [thread, acc] :
         {std::pair{1, kGmail}, {4, kGmail}, {2, kImap}, {3, kImap}, {5, kImap}})
      ASSERT_TRUE(c().execute("INSERT INTO thread (id, account_id) VALUES (?1, ?2)", thread, acc));
    message(1001, kGmail, 1, kSeen, {{kGInbox, 51}, {kAll, 11}});
    message(1002, kGmail, 1, 0, {{kGInbox, 52}, {kAll, 12}});
    message(1101, kGmail, 4, 0, {{kAll, 21}, {kWork, 5}});
    message(2001, kImap, 2, kSeen | kFlagged, {{kInbox, 1}});
    message(2002, kImap, 2, kFlagged, {{kInbox, 2}});
    message(2003, kImap, 2, kSeen, {{kSent, 9}});
    message(3001, kImap, 3, kSeen, {{kSnoozed, 30}});
    message(2004, kImap, 5, 0, {{kTrash, 40}});
    message(2005, kImap, 5, 0, {{kTrash, 41}, {kProjects, 6}});
    // This snooze names no operation, so undoing one that a test queues must leave it alone. Its
    // state is left to the column's default, which the tests read back as "sleeping".
    ASSERT_TRUE(c().execute(
        "INSERT INTO snooze (id, account_id, thread_id, wake_at) VALUES (1, ?1, 3, 1000)", kImap));
  }

  Connection& c() { return *conn_; }

  void account(AccountId id, const char* kind) {
    std::string name = "a" + id.to_string();
    ASSERT_TRUE(
        c().execute("INSERT INTO account (id, kind, address, username, secret_ref, created) "
                    "VALUES (?1, ?2, ?3, ?3, ?3, 0)",
                    id, kind, name));
  }
  // The name serves as the remote id too. Without a role the column is null, which together with
  // selectable makes the mailbox a label on Gmail.
  void mailbox(int64_t id, AccountId account, const char* name, std::optional<std::string> role,
               bool selectable = true) {
    ASSERT_TRUE(
        c().execute("INSERT INTO mailbox (id, account_id, remote_id, name, role, selectable) "
                    "VALUES (?1, ?2, ?3, ?3, ?4, ?5)",
                    id, account, name, role, selectable));
  }
  // Each message gets the date 0, so the date cannot tell which one of a thread is newest. The
  // tests expect the highest id to win, such as 2003 in thread 2.
  void message(int64_t id, AccountId account, int64_t thread, int64_t flags, const Links& links) {
    ASSERT_TRUE(
        c().execute("INSERT INTO message (id, account_id, remote_id, thread_id, date, flags) "
                    "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                    id, account, "r" + std::to_string(id), thread, flags));
    for (const auto& [box, uid] : links)
      ASSERT_TRUE(c().execute(
          "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (?1, ?2, ?3)", box, id,
          uid));
  }

  // Sorted by mailbox id, so the expected links must be listed in that order too, whatever order
  // they were inserted in.
  Links links(int64_t message) {
    auto rows = c().query_all<std::tuple<int64_t, std::optional<int64_t>>>(
                       "SELECT mailbox_id, uid FROM message_mailbox WHERE message_id = ?1 "
                       "ORDER BY mailbox_id",
                       message)
                    .value();
    Links out;
    for (auto& [box, uid] : rows) out.emplace_back(box, uid);
    return out;
  }
  // None when the message row is gone, which is how the test of empty sees a deletion.
  std::optional<int64_t> flags(int64_t message) {
    return c().query_row<int64_t>("SELECT flags FROM message WHERE id = ?1", message).value();
  }
  // Sorted by id, so the rows come in the order they were queued.
  std::vector<OpRow> ops() {
    return c()
        .query_all<OpRow>(
            "SELECT kind, messages, from_mailbox, to_mailbox, add_flags, remove_flags FROM op "
            "ORDER BY id")
        .value();
  }
  // (thread, wake_at, state) of every snooze row.
  std::vector<std::tuple<int64_t, int64_t, std::string>> snoozes() {
    return c()
        .query_all<std::tuple<int64_t, int64_t, std::string>>(
            "SELECT thread_id, wake_at, state FROM snooze ORDER BY id")
        .value();
  }
  // Every row an action may touch, to prove that a refused action wrote nothing.
  std::string snapshot() {
    // Joins five tables into one string that two calls can compare. A null UID or role is replaced
    // by "-", because in SQLite joining null to text gives null, and group_concat would then leave
    // the whole row out. A table without rows gives null, which becomes an empty part before its
    // "|".
    std::string out;
    for (const char* sql :
         {"SELECT group_concat(mailbox_id || ':' || message_id || ':' || ifnull(uid, '-'), ',') "
          "FROM (SELECT * FROM message_mailbox ORDER BY 1, 2)",
          "SELECT group_concat(id || ':' || flags, ',') FROM message",
          "SELECT group_concat(id || ':' || ifnull(role, '-'), ',') FROM mailbox",
          "SELECT group_concat(id || ':' || state, ',') FROM op",
          "SELECT group_concat(id || ':' || thread_id || ':' || wake_at || ':' || state, ',') "
          "FROM snooze"})
      out += c().query_one<std::optional<std::string>>(sql).value().value_or("") + "|";
    return out;
  }
  // Stands in for the account's worker, which does not run here: it puts an operation into the
  // state and tried mark that undo decides by.
  void set_state(store::ops::OpId id, const char* state, bool tried) {
    ASSERT_TRUE(
        c().execute("UPDATE op SET state = ?2, tried = ?3 WHERE id = ?1", id, state, tried));
  }
  // The table-driven tests open a transaction for each case and roll it back at the end, so that
  // every case starts from the rows of SetUp.
  void begin() { ASSERT_TRUE(c().execute_batch("BEGIN")); }
  void rollback() { ASSERT_TRUE(c().execute_batch("ROLLBACK")); }

  // Members are destroyed in reverse order, so the connection and the store close before the
  // temporary directory goes. Keep the directory first.
  testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::optional<Connection> conn_;
};

TEST_F(ActionsTest, PerformChangesLocalRowsAndQueues) {
  // The field queued is compared with the whole operation table, while links_after and flags_after
  // name just the messages worth checking. An empty list there checks nothing.
  struct Case {
    const char* name;
    int64_t thread;
    Action action;
    Context context;
    std::vector<OpRow> queued;
    std::vector<std::pair<int64_t, Links>> links_after;
    std::vector<std::pair<int64_t, int64_t>> flags_after;
  };
  // The cases cover each way perform picks its messages. Moving actions take those linked to the
  // list's mailbox: archiving thread 2 from the inbox takes 2001 and 2002 and leaves 2003, which
  // is in Sent. Flag actions ignore the list and select by state or age, so MarkRead on thread 2
  // finds only 2002. Labels are moves between All Mail and the label. A link made by a move has no
  // UID yet, hence the nullopt entries.
  const std::vector<Case> cases = {
      {"archive imap from inbox; the reply in Sent stays",
       2,
       Action::Archive{},
       Context::Inbox{},
       {move_op(kInbox, kArchive, "2001:1,2002:2")},
       {{2001, {{kArchive, std::nullopt}}}, {2003, {{kSent, 9}}}},
       {}},
      {"archive from the archive list",
       2,
       Action::Archive{},
       Context::Role{MailboxRole::Archive},
       {},
       {{2001, {{kInbox, 1}}}},
       {}},
      {"move into the list's own mailbox",
       2,
       Action::MoveTo{MailboxId{kInbox}},
       Context::Mailbox{MailboxId{kInbox}},
       {},
       {{2001, {{kInbox, 1}}}},
       {}},
      {"gmail archive falls back to All Mail, dropping only the inbox link",
       1,
       Action::Archive{},
       Context::Inbox{},
       {move_op(kGInbox, kAll, "1001:51,1002:52")},
       {{1001, {{kAll, 11}}}, {1002, {{kAll, 12}}}},
       {}},
      {"trash from a mailbox list",
       2,
       Action::Trash{},
       Context::Mailbox{MailboxId{kInbox}},
       {move_op(kInbox, kTrash, "2001:1,2002:2")},
       {{2002, {{kTrash, std::nullopt}}}},
       {}},
      {"move from the sent role list",
       2,
       Action::MoveTo{MailboxId{kProjects}},
       Context::Role{MailboxRole::Sent},
       {move_op(kSent, kProjects, "2003:9")},
       {{2003, {{kProjects, std::nullopt}}}, {2001, {{kInbox, 1}}}},
       {}},
      {"a role the account lacks falls back to the inbox",
       2,
       Action::MoveTo{MailboxId{kProjects}},
       Context::Role{MailboxRole::Spam},
       {move_op(kInbox, kProjects, "2001:1,2002:2")},
       {},
       {}},
      {"mark read touches every unseen message",
       2,
       Action::MarkRead{},
       Context::Inbox{},
       {flags_op(kSeen, 0, "2002:2")},
       {},
       {{2001, kSeen | kFlagged}, {2002, kSeen | kFlagged}}},
      {"mark unread touches the newest message received, not the user's reply in Sent",
       2,
       Action::MarkUnread{},
       Context::Inbox{},
       {},  // 2002 is unseen already
       {},
       {{2001, kSeen | kFlagged}, {2002, kFlagged}, {2003, kSeen}}},
      {"mark unread of a thread of received mail touches its newest",
       3,
       Action::MarkUnread{},
       Context::Inbox{},
       {flags_op(0, kSeen, "3001:30")},
       {},
       {{3001, 0}}},
      {"flag touches the newest only",
       2,
       Action::Flag{},
       Context::Inbox{},
       {flags_op(kFlagged, 0, "2003:9")},
       {},
       {{2002, kFlagged}, {2003, kSeen | kFlagged}}},
      {"unflag touches every flagged message",
       2,
       Action::Unflag{},
       Context::Inbox{},
       {flags_op(0, kFlagged, "2001:1,2002:2")},
       {},
       {{2001, kSeen}, {2002, 0}}},
      {"mark read with nothing unseen", 3, Action::MarkRead{}, Context::Inbox{}, {}, {}, {}},
      {"add a label: All Mail and inbox links stay",
       1,
       Action::AddLabel{MailboxId{kWork}},
       Context::Inbox{},
       {move_op(kAll, kWork, "1001:11,1002:12")},
       {{1001, {{kGInbox, 51}, {kAll, 11}, {kWork, std::nullopt}}}},
       {}},
      {"add a label the thread already has",
       4,
       Action::AddLabel{MailboxId{kWork}},
       Context::Inbox{},
       {},
       {{1101, {{kAll, 21}, {kWork, 5}}}},
       {}},
      {"remove a label",
       4,
       Action::RemoveLabel{MailboxId{kWork}},
       Context::Inbox{},
       {move_op(kWork, kAll, "1101:5")},
       {{1101, {{kAll, 21}}}},
       {}},
      {"snooze from the inbox",
       2,
       Action::Snooze{5000},
       Context::Inbox{},
       {move_op(kInbox, kSnoozed, "2001:1,2002:2")},
       {{2001, {{kSnoozed, std::nullopt}}}},
       {}},
      {"snooze from the Snoozed list keeps the old wake time",
       3,
       Action::Snooze{9000},
       Context::Role{MailboxRole::Snoozed},
       {},
       {{3001, {{kSnoozed, 30}}}},
       {}},
      {"snooze with nothing in the list's mailbox",
       2,
       Action::Snooze{9000},
       Context::Mailbox{MailboxId{kProjects}},
       {},
       {},
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    begin();
    auto queued = perform(c(), ThreadId{k.thread}, k.action, k.context);
    ASSERT_TRUE(queued) << queued.error().text();
    // The count of returned tokens is checked apart from the table, so that an operation written
    // but not returned, which could then not be undone, is noticed.
    EXPECT_EQ(queued->size(), k.queued.size());
    // Threads 1 and 4 belong to the Gmail account, the others used here to the IMAP account.
    AccountId owner = k.thread == 1 || k.thread == 4 ? kGmail : kImap;
    for (const auto& q : *queued) EXPECT_EQ(q.account, owner);
    EXPECT_EQ(ops(), k.queued);
    for (const auto& [message, want] : k.links_after) EXPECT_EQ(links(message), want) << message;
    for (const auto& [message, want] : k.flags_after) EXPECT_EQ(flags(message), want) << message;
    rollback();
  }
}

TEST_F(ActionsTest, SnoozeLeavesExactlyOneSleepingSnooze) {
  // New mail of the snoozed thread 3 reached the inbox; snoozing it again replaces the wake time.
  message(3002, kImap, 3, 0, {{kInbox, 31}});
  // The source is the inbox, so only 3002 moves; 3001 is in Snoozed already. An operation must be
  // queued for the wake time to change, since perform_move returns before replace_snooze when
  // nothing moved.
  auto queued = perform(c(), ThreadId{3}, Action::Snooze{7000}, Context::Inbox{});
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1u);
  // The seeded row woke at 1000. One row at 7000 shows that it was replaced and no second one
  // added.
  EXPECT_EQ(snoozes(),
            (std::vector<std::tuple<int64_t, int64_t, std::string>>{{3, 7000, "sleeping"}}));

  // A Gmail account has no Snoozed mailbox until its first snooze creates one.
  ASSERT_TRUE(perform(c(), ThreadId{1}, Action::Snooze{8000}, Context::Inbox{}));
  auto snoozed = c().query_one<std::tuple<int64_t, std::string, std::string>>(
                        "SELECT id, name, role FROM mailbox WHERE account_id = ?1 AND remote_id = "
                        "'Snoozed'",
                        kGmail)
                     .value();
  EXPECT_EQ(std::get<1>(snoozed), "Snoozed");
  EXPECT_EQ(std::get<2>(snoozed), "snoozed");
  // Only the inbox link was traded for the new mailbox; the All Mail link keeps its UID 11. The
  // new mailbox's id must sort after All Mail's for this order to hold.
  EXPECT_EQ(links(1001), (Links{{kAll, 11}, {std::get<0>(snoozed), std::nullopt}}));
}

TEST_F(ActionsTest, SnoozedMailboxAdoptsAnExistingSnoozedFolder) {
  mailbox(30, kGmail, "Snoozed", std::nullopt);
  // No mailbox has the role yet, so snoozed_mailbox goes on to add_snoozed_mailbox, which must
  // take the existing folder 30 instead of making a second one of that name.
  EXPECT_EQ(snoozed_mailbox(c(), kGmail), MailboxId{30});
  // The folder has been given the role, so the next lookup by role finds it at once.
  EXPECT_EQ(role_mailbox(c(), kGmail, MailboxRole::Snoozed).value(), MailboxId{30});
}

TEST_F(ActionsTest, RefusedActionsChangeNothing) {
  struct Case {
    const char* name;
    const char* setup;  // run first, inside the rolled-back transaction
    int64_t thread;
    Action action;
    Context context;
    std::string error;
  };
  // The cases follow the order of the checks. The thread's account comes first. A label action
  // then checks the account kind, the label and All Mail. A move resolves its source, then its
  // target, and last refuses Snoozed as a target. With the source first, a Snooze from a missing
  // inbox fails before snoozed_mailbox could add a mailbox row.
  const std::vector<Case> cases = {
      {"unknown thread", "", 99, Action::MarkRead{}, Context::Inbox{}, "not found: thread 99"},
      {"labels off Gmail", "", 2, Action::AddLabel{MailboxId{kProjects}}, Context::Inbox{},
       "Labels are a Gmail feature. Use Move (v) instead."},
      {"a role mailbox is no label", "", 1, Action::AddLabel{MailboxId{kGTrash}}, Context::Inbox{},
       "Mailbox 12 isn't a label of this account."},
      {"a non-selectable parent is no label", "", 1, Action::RemoveLabel{MailboxId{kParent}},
       Context::Inbox{}, "Mailbox 16 isn't a label of this account."},
      {"another account's folder is no label", "", 1, Action::AddLabel{MailboxId{kProjects}},
       Context::Inbox{}, "Mailbox 24 isn't a label of this account."},
      {"no All Mail", "DELETE FROM mailbox WHERE id = 11", 4, Action::RemoveLabel{MailboxId{kWork}},
       Context::Inbox{}, "This account has no All Mail folder."},
      {"move into another account's mailbox", "", 1, Action::MoveTo{MailboxId{kProjects}},
       Context::Inbox{}, "That mailbox belongs to another account."},
      {"move into a mailbox that does not exist", "", 2, Action::MoveTo{MailboxId{999}},
       Context::Inbox{}, "not found: mailbox 999"},
      {"move into Snoozed, which would never wake", "", 2, Action::MoveTo{MailboxId{kSnoozed}},
       Context::Inbox{}, "Snoozed holds snoozed mail only. Use Snooze (h) instead."},
      {"move into a Snoozed folder a snooze created",
       "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES (30, 1, 'Snoozed', "
       "'Snoozed', 'snoozed')",
       1, Action::MoveTo{MailboxId{30}}, Context::Inbox{},
       "Snoozed holds snoozed mail only. Use Snooze (h) instead."},
      {"no inbox", "DELETE FROM mailbox WHERE id = 20", 2, Action::Snooze{5000}, Context::Inbox{},
       "This account has no inbox."},
      {"no archive", "DELETE FROM mailbox WHERE id = 21", 2, Action::Archive{}, Context::Inbox{},
       "This account has no Archive folder."},
      {"no trash", "DELETE FROM mailbox WHERE id = 22", 2, Action::Trash{}, Context::Inbox{},
       "This account has no Trash folder."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    begin();
    ASSERT_TRUE(c().execute_batch(k.setup));
    // Taken after the setup, so that rows the setup removed or added do not count as changes made
    // by the action.
    std::string before = snapshot();
    auto result = perform(c(), ThreadId{k.thread}, k.action, k.context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), k.error);
    EXPECT_EQ(snapshot(), before);
    rollback();
  }
}

// A list mailbox only picks which of the thread's messages move: one of another account, or one
// that is gone, holds none of them, so nothing moves and nothing is queued.
TEST_F(ActionsTest, AListMailboxWithoutTheThreadMovesNothing) {
  struct Case {
    const char* name;
    int64_t thread;
    Action action;
    int64_t list;
  };
  // The actions succeed with nothing queued, as the source mailbox is not checked for its owner.
  // The snooze case uses thread 2 on purpose: its account already has a Snoozed mailbox. On the
  // Gmail account the target is created before the messages are selected, so the snapshot would
  // show a new mailbox row.
  const std::vector<Case> cases = {
      {"archive from another account's inbox", 1, Action::Archive{}, kInbox},
      {"snooze from another account's inbox", 2, Action::Snooze{5000}, kGInbox},
      {"trash from a mailbox that does not exist", 2, Action::Trash{}, 999},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    begin();
    std::string before = snapshot();
    auto result = perform(c(), ThreadId{k.thread}, k.action, Context::Mailbox{MailboxId{k.list}});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->empty());
    // For the snooze case this also shows that no wake time was recorded: with no message moved,
    // the snooze table is left as it was.
    EXPECT_EQ(snapshot(), before);
    rollback();
  }
}

TEST_F(ActionsTest, UndoByOperationState) {
  struct Case {
    const char* state;
    bool tried;
    bool withdrawn;  // the operation is deleted and the links come back with their UIDs
    std::vector<OpRow> inverse;
  };
  // Only a pending operation that was never tried is withdrawn. Once tried, the server may have
  // seen it, so the inverse move is queued instead, from the archive back to the inbox. Its
  // messages carry no UIDs, because the archive links that the first move made have none. A failed
  // operation is left as it is.
  const std::vector<Case> cases = {
      {"pending", false, true, {}},
      {"pending", true, false, {move_op(kArchive, kInbox, "2001:,2002:")}},
      {"sending", true, false, {move_op(kArchive, kInbox, "2001:,2002:")}},
      {"done", true, false, {move_op(kArchive, kInbox, "2001:,2002:")}},
      {"failed", true, false, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.state) + (k.tried ? " tried" : ""));
    begin();
    auto queued = perform(c(), ThreadId{2}, Action::Archive{}, Context::Inbox{}).value();
    ASSERT_EQ(queued.size(), 1u);
    set_state(queued[0].op, k.state, k.tried);
    // Read after the state was set, but these rows hold neither state nor tried, so only added,
    // removed or altered operations show up as a difference.
    std::vector<OpRow> before = ops();
    auto undone = undo(c(), queued[0].op);
    ASSERT_TRUE(undone) << undone.error().text();
    ASSERT_EQ(undone->size(), k.inverse.size());
    for (const auto& q : *undone) EXPECT_EQ(q.account, kImap);
    if (k.withdrawn) {
      EXPECT_EQ(ops(), std::vector<OpRow>{});
      EXPECT_EQ(links(2001), (Links{{kInbox, 1}}));
      EXPECT_EQ(links(2002), (Links{{kInbox, 2}}));
    } else {
      // The original operation stays in the table and the inverse follows it, as it has the higher
      // id.
      std::vector<OpRow> want = before;
      want.insert(want.end(), k.inverse.begin(), k.inverse.end());
      EXPECT_EQ(ops(), want);
      // The inverse move puts the messages back; their inbox UIDs arrive with the next sync.
      Links expected =
          k.inverse.empty() ? Links{{kArchive, std::nullopt}} : Links{{kInbox, std::nullopt}};
      EXPECT_EQ(links(2001), expected);
    }
    rollback();
  }
}

TEST_F(ActionsTest, UndoRestoresEachMessagesOwnFlags) {
  // Never tried: the unseen message turns unseen again, the other keeps its seen flag.
  auto queued = perform(c(), ThreadId{1}, Action::MarkRead{}, Context::Inbox{}).value();
  // MarkRead selected only 1002, as 1001 was seen already. The operation therefore names 1002
  // alone, and undoing it cannot take the seen flag from 1001.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(flags(1002), kSeen);
  EXPECT_EQ(undo(c(), queued[0].op).value(), std::vector<Queued>{});
  EXPECT_EQ(flags(1001), kSeen);
  EXPECT_EQ(flags(1002), 0);
  EXPECT_EQ(ops(), std::vector<OpRow>{});

  // Done: the inverse goes to the server.
  queued = perform(c(), ThreadId{2}, Action::Unflag{}, Context::Inbox{}).value();
  // From here on undo takes the other path and queues the inverse, which swaps the flags to add
  // and to remove.
  set_state(queued[0].op, "done", true);
  auto undone = undo(c(), queued[0].op).value();
  ASSERT_EQ(undone.size(), 1u);
  // Unlike after a move, the UIDs 1 and 2 are still there, because a flag change leaves the
  // mailbox links alone. The original stays "done", so a second undo builds the same inverse
  // again; both messages are flagged by then, and nothing is queued.
  EXPECT_EQ(ops().back(), flags_op(kFlagged, 0, "2001:1,2002:2"));
  EXPECT_EQ(flags(2001), kSeen | kFlagged);
  EXPECT_EQ(flags(2002), kFlagged);
  // A second undo of the same token finds nothing left to change.
  EXPECT_EQ(undo(c(), queued[0].op).value(), std::vector<Queued>{});
}

// Runs both paths of undo, the withdrawal and the queued inverse, since each has its own call to
// forget_snooze.
TEST_F(ActionsTest, UndoOfASnoozeCancelsItsWakeUp) {
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "after the replay" : "before the replay");
    begin();
    auto queued = perform(c(), ThreadId{2}, Action::Snooze{5000}, Context::Inbox{}).value();
    ASSERT_EQ(queued.size(), 1u);
    // The seeded snooze of thread 3 and the new one of thread 2.
    ASSERT_EQ(snoozes().size(), 2u);
    if (sent) set_state(queued[0].op, "done", true);
    auto undone = undo(c(), queued[0].op).value();
    // Withdrawing returns no token, while the inverse move returns one.
    EXPECT_EQ(undone.size(), sent ? 1u : 0u);
    // Thread 3's own snooze is untouched.
    EXPECT_EQ(snoozes(),
              (std::vector<std::tuple<int64_t, int64_t, std::string>>{{3, 1000, "sleeping"}}));
    // The withdrawal puts the old link back with its UID 1. After the inverse move the inbox link
    // is a new one, without a UID.
    EXPECT_EQ(links(2001), (Links{{kInbox, sent ? std::nullopt : std::optional<int64_t>(1)}}));
    rollback();
  }
}

TEST_F(ActionsTest, UndoOfAnOlderSnoozeKeepsTheCurrentOne) {
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "after the replay" : "before the replay");
    begin();
    auto first = perform(c(), ThreadId{2}, Action::Snooze{5000}, Context::Inbox{}).value();
    ASSERT_EQ(first.size(), 1u);
    if (sent) set_state(first[0].op, "done", true);
    // New mail of the thread reaches the inbox, and the user snoozes the thread again.
    message(2006, kImap, 2, 0, {{kInbox, 3}});
    // The earlier messages are in Snoozed by now, so this moves only 2006. The thread's snooze row
    // is replaced: it wakes at 7000 and names the second operation.
    auto second = perform(c(), ThreadId{2}, Action::Snooze{7000}, Context::Inbox{}).value();
    ASSERT_EQ(second.size(), 1u);

    // The snooze row no longer names this operation, so forget_snooze finds nothing to delete and
    // the wake-up at 7000 stays.
    ASSERT_TRUE(undo(c(), first[0].op));
    using Snoozes = std::vector<std::tuple<int64_t, int64_t, std::string>>;
    EXPECT_EQ(snoozes(), (Snoozes{{3, 1000, "sleeping"}, {2, 7000, "sleeping"}}));
    // The first operation did not include 2006, so its undo leaves that message in Snoozed, still
    // covered by the later snooze.
    EXPECT_EQ(links(2006), (Links{{kSnoozed, std::nullopt}}));

    // This is the operation the row names, so the wake-up goes with it and only thread 3's snooze
    // is left.
    ASSERT_TRUE(undo(c(), second[0].op));
    EXPECT_EQ(snoozes(), (Snoozes{{3, 1000, "sleeping"}}));
    rollback();
  }
}

TEST_F(ActionsTest, UndoOfUnknownOrEmptyOperations) {
  // A token without an operation is no error: undo returns an empty list.
  EXPECT_EQ(undo(c(), 12345).value(), std::vector<Queued>{});

  auto emptied = empty(c(), MailboxId{kTrash}).value();
  set_state(emptied.op, "done", true);
  // An empty has no inverse to queue. The one operation counted below is the empty itself.
  EXPECT_EQ(undo(c(), emptied.op).value(), std::vector<Queued>{});
  EXPECT_EQ(ops().size(), 1u);

  // Never tried: withdrawn, and the folder is read whole at the next sync.
  ASSERT_TRUE(c().execute("UPDATE mailbox SET uidvalidity = 7 WHERE id = ?1", kGTrash));
  auto pending = empty(c(), MailboxId{kGTrash}).value();
  EXPECT_EQ(undo(c(), pending.op).value(), std::vector<Queued>{});
  // The second empty was deleted, which leaves the first.
  EXPECT_EQ(ops().size(), 1u);
  // The value 7 set above must be cleared to null by the withdrawal, not put back.
  EXPECT_EQ(c().query_one<std::optional<int64_t>>("SELECT uidvalidity FROM mailbox WHERE id = ?1",
                                                  kGTrash)
                .value(),
            std::nullopt);
}

TEST_F(ActionsTest, WakeBringsTheThreadBackUnread) {
  // Snooze 1 is the seeded one, and thread 3 still lies in the Snoozed mailbox, so the wake-up
  // takes effect.
  auto woken = wake(c(), 1, ThreadId{3});
  ASSERT_TRUE(woken) << woken.error().text();
  ASSERT_TRUE(woken->has_value());
  // The operation table was empty, so the ids are 1 for the move and 2 for the flag change; wake
  // returns the tokens in that order, for the caller to wake the worker.
  EXPECT_EQ(**woken, (std::vector<Queued>{{kImap, 1}, {kImap, 2}}));
  // The flag change has no UID for 3001, because the move ran first and its new inbox link has
  // none yet.
  EXPECT_EQ(ops(), (std::vector<OpRow>{move_op(kSnoozed, kInbox, "3001:30"),
                                       flags_op(0, kSeen, "3001:")}));
  EXPECT_EQ(links(3001), (Links{{kInbox, std::nullopt}}));
  EXPECT_EQ(flags(3001), 0);
  EXPECT_EQ(std::get<2>(snoozes().at(0)), "woken");
}

TEST_F(ActionsTest, WakeWithoutAnInboxOnlyMarksUnread) {
  ASSERT_TRUE(c().execute("DELETE FROM mailbox WHERE id = ?1", kInbox));
  // Without an inbox, wake skips the move. MarkUnread still works, although it is passed the inbox
  // as its context, because flag actions do not look at the context.
  auto woken = wake(c(), 1, ThreadId{3}).value();
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ(*woken, (std::vector<Queued>{{kImap, 1}}));
  // The message never left Snoozed, so its UID 30 is known to the flag change, unlike after a
  // move.
  EXPECT_EQ(ops(), std::vector<OpRow>{flags_op(0, kSeen, "3001:30")});
  EXPECT_EQ(links(3001), (Links{{kSnoozed, 30}}));
}

TEST_F(ActionsTest, WakeAfterTheUserMovedTheThreadOut) {
  // Moves the link of 3001 directly in the table, as if the user had filed the thread while it
  // slept.
  ASSERT_TRUE(
      c().execute("UPDATE message_mailbox SET mailbox_id = ?1 WHERE message_id = 3001", kProjects));
  auto woken = wake(c(), 1, ThreadId{3});
  ASSERT_TRUE(woken);
  // No value, rather than an empty list, tells the caller that the snooze no longer held. It is
  // marked woken all the same, so it cannot fire again.
  EXPECT_FALSE(woken->has_value());
  EXPECT_EQ(std::get<2>(snoozes().at(0)), "woken");
  EXPECT_EQ(ops(), std::vector<OpRow>{});
  EXPECT_EQ(flags(3001), kSeen);
}

TEST_F(ActionsTest, EmptyRemovesLocallyAndAlwaysQueues) {
  // Trash holds 2004 and 2005, but 2005 is in Projects as well, so one message is deleted and the
  // other just loses a link.
  auto trash = empty(c(), MailboxId{kTrash});
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->account, kImap);
  EXPECT_EQ(flags(2004), std::nullopt);             // in no other mailbox: deleted
  EXPECT_EQ(links(2005), (Links{{kProjects, 6}}));  // survives in its other folder

  // The Gmail Trash has no stored message, yet an operation with an empty message list is queued,
  // since the server folder may hold mail.
  auto nothing_stored = empty(c(), MailboxId{kGTrash});
  ASSERT_TRUE(nothing_stored);
  EXPECT_EQ(nothing_stored->account, kGmail);
  // The operation keeps the ids and UIDs it took from the folder, even that of 2004, whose message
  // row is gone. The emptied mailbox is stored as the source and there is no target.
  EXPECT_EQ(ops(), (std::vector<OpRow>{{"empty", "2004:40,2005:41", kTrash, std::nullopt, 0, 0},
                                       {"empty", "", kGTrash, std::nullopt, 0, 0}}));

  auto unknown = empty(c(), MailboxId{999});
  ASSERT_FALSE(unknown);
  // The account lookup fails first, with a database error and not the NotFound that an unknown
  // thread gets.
  EXPECT_EQ(unknown.error().kind(), Error::Kind::Database);
}

TEST_F(ActionsTest, MarkReadGroupsByAccount) {
  // The ids of the two accounts are mixed, with an IMAP message first, to show that the result
  // follows the account order and not the input.
  std::vector<MessageId> messages = {MessageId{2002}, MessageId{1002}, MessageId{2001}};
  auto queued = mark_read(c(), messages);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_EQ((*queued)[0].account, kGmail);
  EXPECT_EQ((*queued)[1].account, kImap);
  // 2001 was seen already, so the IMAP operation names only 2002.
  EXPECT_EQ(ops().at(1), flags_op(kSeen, 0, "2002:2"));
  EXPECT_EQ(flags(1002), kSeen);

  // Both unseen messages are seen now, so a second call has nothing to queue.
  EXPECT_EQ(mark_read(c(), messages).value(), std::vector<Queued>{});
  std::vector<MessageId> unknown = {MessageId{2002}, MessageId{777}};
  // The account of each message is looked up before anything is queued, so the unknown id 777
  // stops the call before 2002 is reached.
  auto failed = mark_read(c(), unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Database);
}

TEST_F(ActionsTest, ArchiveMessagesTakesOnlyTheAccountsInboxMail) {
  // Only 2001 is in the IMAP inbox: 2003 lies in Sent, and 1001 is in the inbox of the other
  // account.
  std::vector<MessageId> messages = {MessageId{2001}, MessageId{2003}, MessageId{1001}};
  auto queued = archive_messages(c(), kImap, messages);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1u);
  EXPECT_EQ(ops(), std::vector<OpRow>{move_op(kInbox, kArchive, "2001:1")});
  EXPECT_EQ(links(1001), (Links{{kGInbox, 51}, {kAll, 11}}));

  ASSERT_TRUE(c().execute("DELETE FROM mailbox WHERE id = ?1", kInbox));
  // A missing inbox is not an error here, unlike for perform with an inbox context: the function
  // returns before it looks for an archive.
  EXPECT_EQ(archive_messages(c(), kImap, messages).value(), std::vector<Queued>{});
}

TEST_F(ActionsTest, LabelsOfAGmailThread) {
  auto list = labels(c(), ThreadId{4});
  ASSERT_TRUE(list) << list.error().text();
  // "alpha" precedes "Work" only when case is ignored, as a capital sorts before a small letter by
  // byte value. Mailboxes with a role and the non-selectable parent are left out, and only Work,
  // which holds 1101, is marked.
  EXPECT_EQ(*list, (std::vector<Label>{{MailboxId{kAlpha}, "alpha", false},
                                       {MailboxId{kWork}, "Work", true}}));
  auto imap = labels(c(), ThreadId{2});
  ASSERT_FALSE(imap);
  EXPECT_EQ(imap.error().text(), "Labels are a Gmail feature. Use Move (v) instead.");
}

}  // namespace
}  // namespace vorel::actions
