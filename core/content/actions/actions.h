// What the user does to a conversation (archive, trash, read state, flag, move, Gmail labels,
// snooze), applied to the local rows at once and queued for the account's worker, plus undo,
// snooze wake-ups, emptying folders and bulk mark-read. Every function runs inside a write
// transaction its caller opened; nothing here talks to a server, commits or sends events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/mail/actions.h"
#include "core/data/store/mail/ops.h"

namespace vorel::actions {

// What to do to one thread.
struct Action {
  struct Archive {
    bool operator==(const Archive&) const = default;
  };
  struct Trash {
    bool operator==(const Trash&) const = default;
  };
  struct MarkRead {
    bool operator==(const MarkRead&) const = default;
  };
  struct MarkUnread {
    bool operator==(const MarkUnread&) const = default;
  };
  struct Flag {
    bool operator==(const Flag&) const = default;
  };
  struct Unflag {
    bool operator==(const Unflag&) const = default;
  };
  struct MoveTo {
    model::MailboxId mailbox;
    bool operator==(const MoveTo&) const = default;
  };
  // Gmail only: the label is a selectable mailbox without a role.
  struct AddLabel {
    model::MailboxId label;
    bool operator==(const AddLabel&) const = default;
  };
  struct RemoveLabel {
    model::MailboxId label;
    bool operator==(const RemoveLabel&) const = default;
  };
  struct Snooze {
    int64_t wake_at = 0;  // unix seconds
    bool operator==(const Snooze&) const = default;
  };

  Action(Archive a) : value(a) {}
  Action(Trash a) : value(a) {}
  Action(MarkRead a) : value(a) {}
  Action(MarkUnread a) : value(a) {}
  Action(Flag a) : value(a) {}
  Action(Unflag a) : value(a) {}
  Action(MoveTo a) : value(a) {}
  Action(AddLabel a) : value(a) {}
  Action(RemoveLabel a) : value(a) {}
  Action(Snooze a) : value(a) {}

  std::variant<Archive, Trash, MarkRead, MarkUnread, Flag, Unflag, MoveTo, AddLabel, RemoveLabel,
               Snooze>
      value;
  bool operator==(const Action&) const = default;
};
using ThreadAction = Action;

// The list an action is taken from; it names the source mailbox of the moving actions
// (Archive, Trash, MoveTo, Snooze) and is ignored by the others.
struct Context {
  struct Inbox {
    bool operator==(const Inbox&) const = default;
  };
  // A role across accounts; an account without that role falls back to its inbox.
  struct Role {
    model::MailboxRole role = model::MailboxRole::Inbox;
    bool operator==(const Role&) const = default;
  };
  struct Mailbox {
    model::MailboxId id;
    bool operator==(const Mailbox&) const = default;
  };

  Context(Inbox c) : value(c) {}
  Context(Role c) : value(c) {}
  Context(Mailbox c) : value(c) {}

  std::variant<Inbox, Role, Mailbox> value;
  bool operator==(const Context&) const = default;
};

// One queued operation: its account, whose worker the caller wakes, and its id, which is the
// undo token.
struct Queued {
  model::AccountId account;
  store::ops::OpId op = 0;
  bool operator==(const Queued&) const = default;
};

// One choice of the label picker.
using Label = store::actions::Label;

// The functions below that queue return every operation they queued, empty when nothing
// changed. The actions themselves change one flag bit at a time and so queue at most one
// operation; only the undo of a flag change of several bits, made differently to different
// messages, can queue one operation per distinct change. Undoing an action means undoing every
// token it returned.

// Applies the action to the thread's local rows and queues it. The source of a moving action
// comes from the context; it and any target must be mailboxes of the thread's account. Moving
// into the mailbox the list shows changes nothing, as does a Snooze of a thread with no message
// in the list's mailbox. Fails with NotFound "thread {id}" for an unknown thread and with the
// user's message for a missing folder, a foreign mailbox, a label action off Gmail or a move
// into Snoozed (only Snooze, which records the wake-up, puts mail there).
Result<std::vector<Queued>> perform(store::Connection& conn, model::ThreadId thread,
                                    const Action& action, const Context& context);

// Takes an operation back. Never tried: its local change is reverted and the row deleted
// (nothing returned). Tried, sending or done: the inverse is applied and queued. Failed, gone,
// or an empty that already reached the server: nothing. Undoing a snooze also cancels the
// wake-up that snooze recorded, while it sleeps; a later snooze of the thread stays.
Result<std::vector<Queued>> undo(store::Connection& conn, store::ops::OpId id);

// Marks the snooze woken in any case. None when its thread has left the Snoozed mailbox;
// otherwise the thread moves back to the inbox and its newest message turns unread, and what
// those queued is returned (possibly nothing).
Result<std::optional<std::vector<Queued>>> wake(store::Connection& conn, int64_t snooze_id,
                                                model::ThreadId thread);

// Removes the mailbox's messages locally (messages in no other mailbox are deleted) and always
// queues the server-side empty, since the server folder may hold mail never stored here. An
// unknown mailbox fails with the database error.
Result<Queued> empty(store::Connection& conn, model::MailboxId mailbox);

// Marks the messages read, one operation per account whose messages changed, in ascending
// account order. An unknown message fails with the database error.
Result<std::vector<Queued>> mark_read(store::Connection& conn,
                                      std::span<const model::MessageId> messages);

// Moves those of the messages that are in the account's inbox into its archive mailbox.
// Nothing when the account has no inbox; fails when it has no archive.
Result<std::vector<Queued>> archive_messages(store::Connection& conn, model::AccountId account,
                                             std::span<const model::MessageId> messages);

// The Gmail account's labels by name ignoring case, each marked when the thread carries it.
Result<std::vector<Label>> labels(store::Connection& conn, model::ThreadId thread);

// --- Building blocks, shared with the replay and the calendar filing --------------------------

// Applies the kind locally and queues what changed (store::ops::queue).
Result<std::vector<Queued>> queue(store::Connection& conn, model::AccountId account,
                                  const store::ops::OpKind& kind,
                                  std::span<const model::MessageId> messages);
// The thread's account; NotFound "thread {id}".
Result<model::AccountId> thread_account(store::Connection& conn, model::ThreadId thread);
// The account's first mailbox with the role, or none.
Result<std::optional<model::MailboxId>> role_mailbox(store::Connection& conn,
                                                     model::AccountId account,
                                                     model::MailboxRole role);
// The role "archive" mailbox, else All Mail; "This account has no Archive folder." otherwise.
Result<model::MailboxId> archive_mailbox(store::Connection& conn, model::AccountId account);
// The role "snoozed" mailbox, created as a local "Snoozed" row when the account has none.
Result<model::MailboxId> snoozed_mailbox(store::Connection& conn, model::AccountId account);
// Succeeds when the mailbox is a selectable, role-less mailbox of the account; otherwise fails
// with "Mailbox {id} isn't a label of this account."
Result<void> check_label(store::Connection& conn, model::MailboxId label, model::AccountId account);
// Deletes the sleeping snooze that the operation made, if any; a later snooze of the same
// thread stays.
Result<void> forget_snooze(store::Connection& conn, const store::ops::Op& op);

}  // namespace vorel::actions
