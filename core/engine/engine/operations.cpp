// The engine's synchronous operations for the bridge and the agent server: each local change is
// one store transaction on the caller's thread, announced after the commit and followed by a
// wake-up of the workers that carry it to the servers. None of them waits for a server.
#include "core/engine/engine/engine.h"

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "core/content/compose/build.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/agents/ai.h"
#include "core/data/store/mail/reminders.h"
#include "core/data/store/search/lists.h"
#include "core/engine/engine/internal.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::engine {
namespace {

using actions::Queued;
using store::Connection;
using store::ops::OpId;

// The undo tokens of the queued operations, in the order they were queued.
std::vector<OpId> tokens_of(const std::vector<Queued>& queued) {
  std::vector<OpId> tokens;
  tokens.reserve(queued.size());
  for (const Queued& q : queued) tokens.push_back(q.op);
  return tokens;
}

void append(std::vector<Queued>& to, const std::vector<Queued>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The actions that take a thread out of the list it is in; a fired no-reply reminder would
// otherwise keep pulling the thread back into the inbox.
bool leaves_list(const actions::Action& action) {
  using A = actions::Action;
  return std::holds_alternative<A::Archive>(action.value) ||
         std::holds_alternative<A::Trash>(action.value) ||
         std::holds_alternative<A::MoveTo>(action.value) ||
         std::holds_alternative<A::Snooze>(action.value);
}

// Adds the threads of the operation's messages to `into`; false when they cannot be told (an
// emptied mailbox, a message gone).
Result<bool> op_threads(Connection& c, OpId token, std::vector<model::ThreadId>& into) {
  VOREL_ASSIGN(auto found, store::ops::op(c, token));
  if (!found) return true;  // nothing to undo, nothing changes
  const store::ops::Op& op = found->first;
  if (std::holds_alternative<store::ops::OpKind::Empty>(op.kind.value)) return false;
  for (const auto& message : op.messages) {
    VOREL_ASSIGN(auto thread, store::ai::thread_of(c, message.first));
    if (!thread) return false;
    if (std::ranges::find(into, *thread) == into.end()) into.push_back(*thread);
  }
  return true;
}

}  // namespace

Result<std::vector<OpId>> Engine::perform(std::span<const model::ThreadId> threads,
                                          const actions::Action& action,
                                          const actions::Context& context) {
  struct Done {
    std::vector<Queued> queued;
    size_t cleared = 0;
  };
  auto apply = [&](Connection& c) -> Result<Done> {
    Done done;
    for (model::ThreadId thread : threads) {
      VOREL_ASSIGN(auto queued, actions::perform(c, thread, action, context));
      append(done.queued, queued);
      if (!leaves_list(action)) continue;
      VOREL_ASSIGN(size_t cleared, store::reminders::clear_fired_reminders(c, thread));
      done.cleared += cleared;
    }
    return done;
  };
  VOREL_ASSIGN(Done done, vorel_.store().write(apply));
  if (!done.queued.empty() || done.cleared > 0)
    emit(event::ListsChanged{std::vector<model::ThreadId>(threads.begin(), threads.end())});
  wake_all(done.queued);
  return tokens_of(done.queued);
}

Result<void> Engine::undo(std::span<const OpId> tokens) {
  struct Undone {
    std::vector<Queued> queued;
    std::vector<model::ThreadId> threads;
    bool known = true;  // whether `threads` holds every thread the undo touched
  };
  auto apply = [&](Connection& c) -> Result<Undone> {
    Undone undone;
    for (OpId token : tokens) {
      if (undone.known) {
        VOREL_ASSIGN(undone.known, op_threads(c, token, undone.threads));
      }
      VOREL_ASSIGN(auto queued, actions::undo(c, token));
      append(undone.queued, queued);
    }
    return undone;
  };
  VOREL_ASSIGN(Undone undone, vorel_.store().write(apply));
  if (!undone.known) undone.threads.clear();
  emit(event::ListsChanged{std::move(undone.threads)});
  wake_all(undone.queued);
  return {};
}

Result<void> Engine::empty(std::span<const model::MailboxId> mailboxes) {
  auto apply = [&](Connection& c) -> Result<std::vector<Queued>> {
    std::vector<Queued> all;
    for (model::MailboxId mailbox : mailboxes) {
      VOREL_ASSIGN(Queued queued, actions::empty(c, mailbox));
      all.push_back(queued);
    }
    return all;
  };
  VOREL_ASSIGN(auto queued, vorel_.store().write(apply));
  emit(event::ListsChanged{});
  wake_all(queued);
  return {};
}

Result<std::vector<OpId>> Engine::mark_all_read(std::string_view query) {
  auto apply = [&, now = clock().unix_now()](Connection& c) -> Result<std::vector<Queued>> {
    // A message listed through two mailboxes comes twice; the second finds it read already.
    VOREL_ASSIGN(auto messages, search::query_messages(c, query, now, calendar::tz::here()));
    return actions::mark_read(c, messages);
  };
  VOREL_ASSIGN(auto queued, vorel_.store().write(apply));
  if (!queued.empty()) emit(event::ListsChanged{});
  wake_all(queued);
  return tokens_of(queued);
}

Result<int64_t> Engine::save_draft(const model::Compose& draft) {
  const int64_t now = clock().unix_now();
  auto apply = [&](Connection& c) { return store::outbox::save_draft(c, draft, now); };
  VOREL_ASSIGN(int64_t id, vorel_.store().write(apply));
  // The worker mirrors the draft to the server's Drafts mailbox.
  if (draft.account_id) wake(*draft.account_id);
  return id;
}

Result<void> Engine::discard_draft(int64_t draft_id) {
  auto apply = [&](Connection& c) -> Result<std::optional<model::AccountId>> {
    VOREL_TRY(store::outbox::discard_draft(c, draft_id));
    // No row here means no draft: that fails, and the transaction with it.
    return store::outbox::draft_account(c, draft_id);
  };
  VOREL_ASSIGN(auto account, vorel_.store().write(apply));
  if (account) wake(*account);
  return {};
}

Result<int64_t> Engine::send(const model::Compose& draft, std::optional<int64_t> send_at,
                             std::optional<int64_t> remind_at) {
  if (!draft.account_id) return std::unexpected(Error::other("Choose an account to send from."));
  model::AccountId account_id = *draft.account_id;
  auto read_account = [&](Connection& c) { return store::accounts::account(c, account_id); };
  VOREL_ASSIGN(model::Account account, vorel_.store().read(read_account));
  VOREL_ASSIGN(compose::Built built, compose::build(account, draft, true));
  VOREL_ASSIGN(std::string blob, vorel_.blobs().put(built.raw));

  // Every send waits at least the undo window, during which cancel_send can stop it.
  constexpr int64_t kUndoWindow = 10;
  int64_t now = clock().unix_now();
  // Compared without subtracting, so that no send time overflows; now is never negative.
  int64_t delay = send_at && *send_at > now + kUndoWindow ? *send_at - now : kUndoWindow;
  auto queue = [&](Connection& c) -> Result<int64_t> {
    VOREL_ASSIGN(int64_t draft_id, store::outbox::save_draft(c, draft, now));
    // A message on its way out is not uploaded as a draft.
    VOREL_TRY(store::outbox::set_draft_clean(c, draft_id));
    if (remind_at)
      VOREL_TRY(
          store::reminders::add_reminder(c, account_id, built.message_id, now + delay, *remind_at));
    return store::outbox::queue_outbox(c, account_id, draft_id, blob, built.message_id,
                                       built.sender, built.recipients, draft.replying_to, delay,
                                       now);
  };
  VOREL_ASSIGN(int64_t outbox_id, vorel_.store().write(queue));
  wake(account_id);
  return outbox_id;
}

Result<std::optional<model::Compose>> Engine::cancel_send(int64_t outbox_id) {
  auto take_back = [&](Connection& c) { return store::outbox::cancel_send(c, outbox_id); };
  VOREL_ASSIGN(auto draft_id, vorel_.store().write(take_back));
  if (!draft_id) return std::optional<model::Compose>();
  auto read_draft = [&](Connection& c) { return store::outbox::draft(c, *draft_id); };
  return vorel_.store().read(read_draft);
}

void Engine::add_account(const model::Account& account) {
  bool running = false;
  {
    std::lock_guard lock(wakes_mutex_);
    running = wakes_.contains(account.id);
  }
  // A running worker reloads the row itself and reconnects when the settings changed.
  if (running)
    wake(account.id);
  else
    spawn(account);
}

Result<void> Engine::remove_account(model::AccountId id) {
  auto read_account = [&](Connection& c) { return store::accounts::account(c, id); };
  VOREL_ASSIGN(model::Account account, vorel_.store().read(read_account));
  auto remove = [&](Connection& c) { return store::accounts::delete_account(c, id); };
  VOREL_TRY(vorel_.store().write(remove));
  // The worker finds its row gone and ends.
  wake(id);
  emit(event::ListsChanged{});
  collect_blobs_later();
  // Both entries go even when the first cannot be deleted; the first failure is the one shown.
  secrets::Store& store = *context().secrets;
  auto password = secrets::delete_password(store, account.secret_ref);
  auto smtp_password = secrets::delete_password(store, secrets::smtp_ref(account.secret_ref));
  if (!password) return password;
  return smtp_password;
}

void Engine::focus_mailbox(std::optional<model::MailboxId> mailbox) {
  vorel_.focus()->set(mailbox);
  if (!mailbox) return;
  auto read_mailbox = [&](Connection& c) { return store::accounts::mailbox(c, *mailbox); };
  auto row = vorel_.store().read(read_mailbox);
  // A mailbox synced before shows its mail already; the next round gets to it in its turn.
  if (!row || row->synced) return;
  std::lock_guard lock(wakes_mutex_);
  auto it = wakes_.find(row->account_id);
  if (it == wakes_.end()) return;
  Wake& wake = *it->second;
  {
    std::lock_guard set_lock(wake.mutex);
    wake.mailboxes.insert(row->id);
  }
  wake.notify.notify();
}

void Engine::settings_changed(model::AccountId account) {
  wake(account);
  emit(event::ListsChanged{});
}

void Engine::collect_blobs_later() {
  // Blobs younger than an hour may belong to a message being stored right now.
  asio::post(pool(), [vorel = vorel_] { (void)vorel.collect_blobs(std::chrono::seconds(3600)); });
}

}  // namespace vorel::engine
