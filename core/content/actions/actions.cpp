// The thread actions over the store's writer connection: each finds the messages concerned,
// changes them locally through the operation queue and returns the queued operations, whose ids
// the front end keeps as undo tokens.
#include "core/content/actions/actions.h"

#include <cassert>
#include <map>
#include <string_view>
#include <utility>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/actions.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/store/mail/sections.h"

namespace vorel::actions {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MailboxRole;
using model::MessageId;
using store::Connection;
using store::ops::OpKind;

constexpr std::string_view kNoInbox = "This account has no inbox.";
constexpr std::string_view kNoArchive = "This account has no Archive folder.";
constexpr std::string_view kNoTrash = "This account has no Trash folder.";
constexpr std::string_view kNoAllMail = "This account has no All Mail folder.";
constexpr std::string_view kLabelsGmailOnly = "Labels are a Gmail feature. Use Move (v) instead.";
constexpr std::string_view kForeignMailbox = "That mailbox belongs to another account.";
// A move into Snoozed would leave the thread there with no wake-up.
constexpr std::string_view kSnoozedByMove =
    "Snoozed holds snoozed mail only. Use Snooze (h) instead.";

Error plain(std::string_view message) { return Error::other(std::string(message)); }

// A mailbox the action names must be the thread account's own: moving mail across accounts
// would queue an operation the account's server can never carry out.
Result<void> check_owned(Connection& conn, MailboxId mailbox, AccountId account) {
  VOREL_ASSIGN(auto owner, store::actions::mailbox_owner(conn, mailbox));
  if (!owner) return std::unexpected(Error::not_found("mailbox " + mailbox.to_string()));
  if (*owner != account) return std::unexpected(plain(kForeignMailbox));
  return {};
}

Result<MailboxId> inbox_of(Connection& conn, AccountId account) {
  VOREL_ASSIGN(auto inbox, role_mailbox(conn, account, MailboxRole::Inbox));
  if (!inbox) return std::unexpected(plain(kNoInbox));
  return *inbox;
}

Result<MailboxId> source_mailbox(Connection& conn, AccountId account, const Context& context) {
  if (std::holds_alternative<Context::Inbox>(context.value)) return inbox_of(conn, account);
  if (auto* r = std::get_if<Context::Role>(&context.value)) {
    VOREL_ASSIGN(auto found, role_mailbox(conn, account, r->role));
    if (found) return *found;
    return inbox_of(conn, account);
  }
  // Unchecked: the list only selects the thread's messages in it, and a mailbox that is not the
  // account's holds none of them, so nothing moves. A target mailbox is checked (check_owned).
  return std::get<Context::Mailbox>(context.value).id;
}

Result<MailboxId> target_mailbox(Connection& conn, AccountId account, const Action& action) {
  if (std::holds_alternative<Action::Archive>(action.value)) return archive_mailbox(conn, account);
  if (std::holds_alternative<Action::Trash>(action.value)) {
    VOREL_ASSIGN(auto trash, role_mailbox(conn, account, MailboxRole::Trash));
    if (!trash) return std::unexpected(plain(kNoTrash));
    return *trash;
  }
  if (auto* m = std::get_if<Action::MoveTo>(&action.value)) {
    VOREL_TRY(check_owned(conn, m->mailbox, account));
    return m->mailbox;
  }
  return snoozed_mailbox(conn, account);
}

// The messages of a thread a flag action concerns.
using Selection = Result<std::vector<MessageId>> (*)(Connection&, model::ThreadId);

// The selection of a flag action, or none when the action is not one.
std::optional<std::pair<Selection, OpKind::Flags>> flag_change(const Action& action) {
  using model::flag::kFlagged;
  using model::flag::kSeen;
  using Change = std::pair<Selection, OpKind::Flags>;
  if (std::holds_alternative<Action::MarkRead>(action.value))
    return Change{store::actions::unread_in_thread, {kSeen, 0}};
  // Marking the user's own sent reply unread would make the conversation bold in the inbox while
  // no inbox message, and so no inbox count, is unread: the newest message received is marked.
  if (std::holds_alternative<Action::MarkUnread>(action.value))
    return Change{store::actions::newest_received_in_thread, {0, kSeen}};
  if (std::holds_alternative<Action::Flag>(action.value))
    return Change{store::actions::newest_in_thread, {kFlagged, 0}};
  if (std::holds_alternative<Action::Unflag>(action.value))
    return Change{store::actions::flagged_in_thread, {0, kFlagged}};
  return std::nullopt;
}

Result<std::vector<Queued>> perform_label(Connection& conn, model::ThreadId thread,
                                          AccountId account, MailboxId label, bool add) {
  VOREL_ASSIGN(model::Account acc, store::accounts::account(conn, account));
  if (acc.kind != model::AccountKind::Gmail) return std::unexpected(plain(kLabelsGmailOnly));
  VOREL_TRY(check_label(conn, label, account));
  VOREL_ASSIGN(auto all, role_mailbox(conn, account, MailboxRole::All));
  if (!all) return std::unexpected(plain(kNoAllMail));
  OpKind::Move move = add ? OpKind::Move{*all, label} : OpKind::Move{label, *all};
  VOREL_ASSIGN(auto messages, store::actions::thread_messages_in(conn, thread, move.from));
  return actions::queue(conn, account, move, messages);
}

Result<std::vector<Queued>> perform_move(Connection& conn, model::ThreadId thread,
                                         AccountId account, const Action& action,
                                         const Context& context) {
  VOREL_ASSIGN(MailboxId source, source_mailbox(conn, account, context));
  VOREL_ASSIGN(MailboxId target, target_mailbox(conn, account, action));
  if (source == target) return std::vector<Queued>{};
  const auto* snooze = std::get_if<Action::Snooze>(&action.value);
  if (!snooze) {
    VOREL_ASSIGN(bool into_snoozed, store::actions::is_snoozed_mailbox(conn, target));
    if (into_snoozed) return std::unexpected(plain(kSnoozedByMove));
  }
  VOREL_ASSIGN(auto messages, store::actions::thread_messages_in(conn, thread, source));
  VOREL_ASSIGN(auto queued, actions::queue(conn, account, OpKind::Move{source, target}, messages));
  if (!snooze || queued.empty()) return queued;
  // One sleeping snooze per thread: a later snooze replaces the wake time. The row names its
  // operation, so that undoing this snooze never cancels a later one.
  VOREL_TRY(
      store::actions::replace_snooze(conn, account, thread, snooze->wake_at, queued.front().op));
  return queued;
}

OpKind inverse(const OpKind& kind) {
  if (auto* f = std::get_if<OpKind::Flags>(&kind.value)) return OpKind::Flags{f->remove, f->add};
  const auto& m = std::get<OpKind::Move>(kind.value);
  return OpKind::Move{m.to, m.from};
}

std::vector<MessageId> message_ids(const store::ops::Op& op) {
  std::vector<MessageId> out;
  out.reserve(op.messages.size());
  for (const auto& m : op.messages) out.push_back(m.first);
  return out;
}

void append(std::vector<Queued>& to, std::vector<Queued> more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

Result<std::vector<Queued>> queue(Connection& conn, AccountId account, const OpKind& kind,
                                  std::span<const MessageId> messages) {
  VOREL_ASSIGN(auto op_ids, store::ops::queue(conn, account, kind, messages));
  std::vector<Queued> out;
  out.reserve(op_ids.size());
  for (store::ops::OpId id : op_ids) out.push_back(Queued{account, id});
  return out;
}

Result<AccountId> thread_account(Connection& conn, model::ThreadId thread) {
  VOREL_ASSIGN(auto account, store::actions::thread_account(conn, thread));
  if (!account) return std::unexpected(Error::not_found("thread " + thread.to_string()));
  return *account;
}

Result<std::optional<MailboxId>> role_mailbox(Connection& conn, AccountId account,
                                              MailboxRole role) {
  return store::actions::role_mailbox(conn, account, role);
}

Result<MailboxId> archive_mailbox(Connection& conn, AccountId account) {
  VOREL_ASSIGN(auto archive, role_mailbox(conn, account, MailboxRole::Archive));
  VOREL_ASSIGN(auto all, role_mailbox(conn, account, MailboxRole::All));
  if (archive) return *archive;
  if (all) return *all;
  return std::unexpected(plain(kNoArchive));
}

Result<MailboxId> snoozed_mailbox(Connection& conn, AccountId account) {
  VOREL_ASSIGN(auto snoozed, role_mailbox(conn, account, MailboxRole::Snoozed));
  if (snoozed) return *snoozed;
  return store::actions::add_snoozed_mailbox(conn, account);
}

Result<void> check_label(Connection& conn, MailboxId label, AccountId account) {
  VOREL_ASSIGN(bool is_label, store::actions::is_label(conn, label, account));
  if (!is_label)
    return std::unexpected(
        Error::other("Mailbox " + label.to_string() + " isn't a label of this account."));
  return {};
}

Result<void> forget_snooze(Connection& conn, const store::ops::Op& op) {
  if (!std::holds_alternative<OpKind::Move>(op.kind.value)) return {};
  return store::actions::forget_snooze(conn, op.id);
}

Result<std::vector<Queued>> perform(Connection& conn, model::ThreadId thread, const Action& action,
                                    const Context& context) {
  VOREL_ASSIGN(AccountId account, thread_account(conn, thread));
  if (auto change = flag_change(action)) {
    VOREL_ASSIGN(auto messages, change->first(conn, thread));
    return actions::queue(conn, account, change->second, messages);
  }
  if (auto* add = std::get_if<Action::AddLabel>(&action.value))
    return perform_label(conn, thread, account, add->label, true);
  if (auto* remove = std::get_if<Action::RemoveLabel>(&action.value))
    return perform_label(conn, thread, account, remove->label, false);
  return perform_move(conn, thread, account, action, context);
}

Result<std::vector<Queued>> undo(Connection& conn, store::ops::OpId id) {
  VOREL_ASSIGN(auto found, store::ops::op(conn, id));
  if (!found) return std::vector<Queued>{};
  const auto& [op, state] = *found;
  if (state == "pending" && !op.tried) {
    // Nothing reached the server: withdraw the operation as if it never was.
    VOREL_TRY(store::ops::revert_local(conn, op));
    VOREL_TRY(store::ops::cancel_op(conn, id));
    VOREL_TRY(forget_snooze(conn, op));
    return std::vector<Queued>{};
  }
  if (state != "pending" && state != "sending" && state != "done") return std::vector<Queued>{};
  // Mail that an empty deleted on the server cannot be brought back.
  if (std::holds_alternative<OpKind::Empty>(op.kind.value)) return std::vector<Queued>{};
  VOREL_TRY(forget_snooze(conn, op));
  return actions::queue(conn, op.account_id, inverse(op.kind), message_ids(op));
}

Result<std::optional<std::vector<Queued>>> wake(Connection& conn, int64_t snooze_id,
                                                model::ThreadId thread) {
  using Woken = std::optional<std::vector<Queued>>;
  VOREL_ASSIGN(bool holds, store::sections::snooze_holds(conn, snooze_id));
  // Recorded either way, so that a snooze the user already undid by hand never fires again.
  VOREL_TRY(store::sections::snooze_woken(conn, snooze_id));
  if (!holds) return Woken();
  VOREL_ASSIGN(AccountId account, thread_account(conn, thread));
  VOREL_ASSIGN(auto inbox, role_mailbox(conn, account, MailboxRole::Inbox));
  std::vector<Queued> queued;
  if (inbox) {
    VOREL_ASSIGN(auto moved, perform(conn, thread, Action::MoveTo{*inbox},
                                     Context::Role{MailboxRole::Snoozed}));
    append(queued, std::move(moved));
  }
  VOREL_ASSIGN(auto unread, perform(conn, thread, Action::MarkUnread{}, Context::Inbox{}));
  append(queued, std::move(unread));
  return Woken(std::move(queued));
}

Result<Queued> empty(Connection& conn, MailboxId mailbox) {
  VOREL_ASSIGN(AccountId account, store::actions::mailbox_account(conn, mailbox));
  VOREL_ASSIGN(auto messages, store::actions::mailbox_messages(conn, mailbox));
  VOREL_ASSIGN(auto queued, actions::queue(conn, account, OpKind::Empty{mailbox}, messages));
  // The queue writes an empty even when nothing was stored locally, and never more than one.
  assert(queued.size() == 1);
  return queued.front();
}

Result<std::vector<Queued>> mark_read(Connection& conn, std::span<const MessageId> messages) {
  std::map<AccountId, std::vector<MessageId>> by_account;
  for (MessageId id : messages) {
    VOREL_ASSIGN(AccountId account, store::lookups::message_account(conn, id));
    by_account[account].push_back(id);
  }
  std::vector<Queued> queued;
  for (const auto& [account, ids] : by_account) {
    VOREL_ASSIGN(auto more,
                 actions::queue(conn, account, OpKind::Flags{model::flag::kSeen, 0}, ids));
    append(queued, std::move(more));
  }
  return queued;
}

Result<std::vector<Queued>> archive_messages(Connection& conn, AccountId account,
                                             std::span<const MessageId> messages) {
  VOREL_ASSIGN(auto inbox, role_mailbox(conn, account, MailboxRole::Inbox));
  if (!inbox) return std::vector<Queued>{};
  VOREL_ASSIGN(MailboxId archive, archive_mailbox(conn, account));
  std::vector<MessageId> in_inbox;
  for (MessageId id : messages) {
    VOREL_ASSIGN(bool found, store::actions::in_mailbox(conn, id, *inbox, account));
    if (found) in_inbox.push_back(id);
  }
  return actions::queue(conn, account, OpKind::Move{*inbox, archive}, in_inbox);
}

Result<std::vector<Label>> labels(Connection& conn, model::ThreadId thread) {
  VOREL_ASSIGN(AccountId account, thread_account(conn, thread));
  VOREL_ASSIGN(model::Account acc, store::accounts::account(conn, account));
  if (acc.kind != model::AccountKind::Gmail) return std::unexpected(plain(kLabelsGmailOnly));
  return store::actions::thread_labels(conn, account, thread);
}

}  // namespace vorel::actions
