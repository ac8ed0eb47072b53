// The statements behind the thread actions: which messages of a thread an action concerns, the
// mailboxes it moves them between, the snooze rows a snooze leaves behind and the label picker's
// choices. Plain functions over a connection; callers own the transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/mail/ops.h"

namespace vorel::store::actions {

// One choice of the label picker.
struct Label {
  model::MailboxId id;
  std::string name;
  bool applied = false;  // some message of the thread carries it
  bool operator==(const Label&) const = default;
};

// The thread's account; none when there is no such thread.
Result<std::optional<model::AccountId>> thread_account(Connection& conn, model::ThreadId thread);
// The mailbox's account; none when there is no such mailbox.
Result<std::optional<model::AccountId>> mailbox_owner(Connection& conn, model::MailboxId mailbox);
// The mailbox's account; no such mailbox is the database failure "query returned no rows".
Result<model::AccountId> mailbox_account(Connection& conn, model::MailboxId mailbox);

// The account's first mailbox with the role, or none.
Result<std::optional<model::MailboxId>> role_mailbox(Connection& conn, model::AccountId account,
                                                     model::MailboxRole role);
// The account's local "Snoozed" mailbox, created (or given the role "snoozed") when missing.
Result<model::MailboxId> add_snoozed_mailbox(Connection& conn, model::AccountId account);
// True when the mailbox has the role "snoozed"; an unknown mailbox fails with the database error.
Result<bool> is_snoozed_mailbox(Connection& conn, model::MailboxId mailbox);
// True when the mailbox is a selectable, role-less mailbox of the account.
Result<bool> is_label(Connection& conn, model::MailboxId label, model::AccountId account);

// The thread's messages linked to the mailbox.
Result<std::vector<model::MessageId>> thread_messages_in(Connection& conn, model::ThreadId thread,
                                                         model::MailboxId mailbox);
// The thread's messages without the Seen bit.
Result<std::vector<model::MessageId>> unread_in_thread(Connection& conn, model::ThreadId thread);
// The thread's newest message, as a list of at most one.
Result<std::vector<model::MessageId>> newest_in_thread(Connection& conn, model::ThreadId thread);
// The thread's newest message that is not the user's own (filed in Sent or Drafts); the newest
// of all when every message is the user's own. A list of at most one.
Result<std::vector<model::MessageId>> newest_received_in_thread(Connection& conn,
                                                                model::ThreadId thread);
// The thread's messages with the Flagged bit.
Result<std::vector<model::MessageId>> flagged_in_thread(Connection& conn, model::ThreadId thread);
// Every message linked to the mailbox.
Result<std::vector<model::MessageId>> mailbox_messages(Connection& conn, model::MailboxId mailbox);
// True when the message is the account's and linked to the mailbox.
Result<bool> in_mailbox(Connection& conn, model::MessageId message, model::MailboxId mailbox,
                        model::AccountId account);

// Replaces the thread's sleeping snooze by one waking at wake_at, made by operation op.
Result<void> replace_snooze(Connection& conn, model::AccountId account, model::ThreadId thread,
                            int64_t wake_at, ops::OpId op);
// Deletes the sleeping snooze that operation op made, if any.
Result<void> forget_snooze(Connection& conn, ops::OpId op);

// The account's labels by name ignoring case, each marked when a message of the thread carries
// it.
Result<std::vector<Label>> thread_labels(Connection& conn, model::AccountId account,
                                         model::ThreadId thread);

}  // namespace vorel::store::actions
