// The thread actions' statements. Every function runs inside the caller's transaction; none opens
// one.
#include "core/data/store/mail/actions.h"

#include <string_view>

#include <fmt/format.h>

#include "core/data/store/db/sql_model.h"

namespace vorel::store::actions {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;
using model::ThreadId;

// CROSS JOIN starts from the thread's few messages: left to itself SQLite walks every link of the
// mailbox, tens of milliseconds for each archive from a large inbox.
constexpr std::string_view kThreadMessagesIn =
    "SELECT m.id FROM message m CROSS JOIN message_mailbox mm ON mm.message_id = m.id WHERE "
    "m.thread_id = ?1 AND mm.mailbox_id = ?2";

// The flag's value is formatted into the text once, at static initialisation, so this is a
// std::string and not a constexpr view. Masking a single bit keeps the other flags out of the
// test.
const std::string kUnreadInThread = fmt::format(
    "SELECT id FROM message WHERE thread_id = ?1 AND (flags & {}) = 0", model::flag::kSeen);
// Newest means the highest id; the message date is not consulted.
constexpr std::string_view kNewestInThread =
    "SELECT id FROM message WHERE thread_id = ?1 ORDER BY id DESC LIMIT 1";
// Messages filed in Sent or Drafts are the user's own: they sort after every other message.
constexpr std::string_view kNewestReceivedInThread =
    "SELECT m.id FROM message m WHERE m.thread_id = ?1 ORDER BY EXISTS (SELECT 1 FROM "
    "message_mailbox mm JOIN mailbox b ON b.id = mm.mailbox_id WHERE mm.message_id = m.id AND "
    "b.role IN ('sent', 'drafts')), m.id DESC LIMIT 1";
const std::string kFlaggedInThread = fmt::format(
    "SELECT id FROM message WHERE thread_id = ?1 AND (flags & {}) != 0", model::flag::kFlagged);

}  // namespace

// An unknown thread gives an empty optional, not an error.
Result<std::optional<AccountId>> thread_account(Connection& conn, ThreadId thread) {
  return conn.query_row<AccountId>("SELECT account_id FROM thread WHERE id = ?1", thread);
}

Result<std::optional<AccountId>> mailbox_owner(Connection& conn, MailboxId mailbox) {
  return conn.query_row<AccountId>("SELECT account_id FROM mailbox WHERE id = ?1", mailbox);
}

// Unlike mailbox_owner, the result has no room for a missing mailbox, so use this one where the
// mailbox is known to exist.
Result<AccountId> mailbox_account(Connection& conn, MailboxId mailbox) {
  return conn.query_one<AccountId>("SELECT account_id FROM mailbox WHERE id = ?1", mailbox);
}

// Labels have a NULL role, which never equals the one asked for, so they cannot be returned here.
Result<std::optional<MailboxId>> role_mailbox(Connection& conn, AccountId account,
                                              model::MailboxRole role) {
  return conn.query_row<MailboxId>("SELECT id FROM mailbox WHERE account_id = ?1 AND role = ?2",
                                   account, role);
}

// Can be called repeatedly: if the account already has a mailbox with this remote id, only its
// role changes, and its id and the links to its messages stay as they are.
Result<MailboxId> add_snoozed_mailbox(Connection& conn, AccountId account) {
  VOREL_TRY(conn.execute(
      "INSERT INTO mailbox (account_id, remote_id, name, role, delimiter, selectable) VALUES (?1, "
      "'Snoozed', 'Snoozed', 'snoozed', NULL, 1) ON CONFLICT (account_id, remote_id) DO UPDATE "
      "SET role = 'snoozed'",
      account));
  // The id is read back by key because the statement may have updated an existing row, in which
  // case SQLite's last insert id would not be this row's.
  return conn.query_one<MailboxId>(
      "SELECT id FROM mailbox WHERE account_id = ?1 AND remote_id = 'Snoozed'", account);
}

// IS yields false for a NULL role, where = would yield NULL and leave no bool to read.
Result<bool> is_snoozed_mailbox(Connection& conn, MailboxId mailbox) {
  return conn.query_one<bool>("SELECT role IS 'snoozed' FROM mailbox WHERE id = ?1", mailbox);
}

// EXISTS produces a row even when nothing matches, so an unknown mailbox or one of another account
// is simply false.
Result<bool> is_label(Connection& conn, MailboxId label, AccountId account) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM mailbox WHERE id = ?1 AND "
      "account_id = ?2 AND role IS NULL AND selectable)",
      label, account);
}

Result<std::vector<MessageId>> thread_messages_in(Connection& conn, ThreadId thread,
                                                  MailboxId mailbox) {
  return conn.query_all<MessageId>(kThreadMessagesIn, thread, mailbox);
}

Result<std::vector<MessageId>> unread_in_thread(Connection& conn, ThreadId thread) {
  return conn.query_all<MessageId>(kUnreadInThread, thread);
}

Result<std::vector<MessageId>> newest_in_thread(Connection& conn, ThreadId thread) {
  return conn.query_all<MessageId>(kNewestInThread, thread);
}

// EXISTS sorts 0 before 1, so received messages come first, highest id leading. With 7 and 8
// received and 9 in Sent, the result is 8; if 9 is the only message, it is 9.
Result<std::vector<MessageId>> newest_received_in_thread(Connection& conn, ThreadId thread) {
  return conn.query_all<MessageId>(kNewestReceivedInThread, thread);
}

Result<std::vector<MessageId>> flagged_in_thread(Connection& conn, ThreadId thread) {
  return conn.query_all<MessageId>(kFlaggedInThread, thread);
}

Result<std::vector<MessageId>> mailbox_messages(Connection& conn, MailboxId mailbox) {
  return conn.query_all<MessageId>("SELECT message_id FROM message_mailbox WHERE mailbox_id = ?1",
                                   mailbox);
}

// The account condition makes a message of another account count as not found, even if the link
// exists.
Result<bool> in_mailbox(Connection& conn, MessageId message, MailboxId mailbox, AccountId account) {
  VOREL_ASSIGN(auto found, conn.query_row<int64_t>(
                               "SELECT 1 FROM message_mailbox mm JOIN message m ON m.id = "
                               "mm.message_id WHERE mm.message_id = ?1 AND mm.mailbox_id = ?2 "
                               "AND m.account_id = ?3",
                               message, mailbox, account));
  return found.has_value();
}

Result<void> replace_snooze(Connection& conn, AccountId account, ThreadId thread, int64_t wake_at,
                            ops::OpId op) {
  // Must run before the insert, since afterwards it could remove the new row as well. Snoozes in
  // any other state are kept.
  VOREL_TRY(conn.execute("DELETE FROM snooze WHERE thread_id = ?1 AND state = 'sleeping'", thread));
  VOREL_TRY(conn.execute(
      "INSERT INTO snooze (account_id, thread_id, wake_at, op_id) VALUES (?1, ?2, ?3, ?4)", account,
      thread, wake_at, op));
  return {};
}

// Matches on the operation that made the snooze. If operation 8 has since replaced the snooze of
// operation 7, forgetting 7 deletes nothing and still succeeds.
Result<void> forget_snooze(Connection& conn, ops::OpId op) {
  VOREL_TRY(conn.execute("DELETE FROM snooze WHERE state = 'sleeping' AND op_id = ?1", op));
  return {};
}

// Returns every label of the account, by the same conditions as is_label, and not just those on
// the thread. A label counts as applied as soon as one message of the thread carries it.
Result<std::vector<Label>> thread_labels(Connection& conn, AccountId account, ThreadId thread) {
  return conn.query_map(
      "SELECT b.id, b.name, EXISTS (SELECT 1 FROM message m CROSS JOIN message_mailbox mm ON "
      "mm.message_id = m.id WHERE mm.mailbox_id = b.id AND m.thread_id = ?2) FROM mailbox b WHERE "
      "b.account_id = ?1 AND b.role IS NULL AND b.selectable ORDER BY b.name COLLATE NOCASE",
      [](const Row& row) -> Result<Label> {
        Label l;
        // The column numbers follow the SELECT list: id, name, then the EXISTS result.
        VOREL_ASSIGN(l.id, row.get<MailboxId>(0));
        VOREL_ASSIGN(l.name, row.get<std::string>(1));
        VOREL_ASSIGN(l.applied, row.get<bool>(2));
        return l;
      },
      account, thread);
}

}  // namespace vorel::store::actions
