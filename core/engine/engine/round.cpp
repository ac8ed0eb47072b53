// One sync round of an account: its steps in their fixed order, the connection it makes or
// reuses, the mailboxes it syncs, and the list refreshes of the mailbox sync.
#include <spdlog/spdlog.h>

#include <memory>

#include "core/base/runtime/runtime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"
#include "core/engine/engine/rescan.h"

namespace vorel::engine {
namespace {

namespace accounts = store::accounts;
namespace outbox = store::outbox;
using store::Connection;

}  // namespace

asio::awaitable<Result<std::optional<model::Mailbox>>> Steps::role_mailbox(
    model::AccountId account, model::MailboxRole role) {
  auto find = [account, role](Connection& c) { return accounts::role_mailbox(c, account, role); };
  co_return co_await vorel_.store().read_async(pool(), std::move(find));
}

asio::awaitable<Result<void>> Steps::round(const model::Account& account, Wake& wake,
                                           std::unique_ptr<sync::Provider>& link, int64_t started) {
  if (!link) {
    VOREL_CO_ASSIGN(link, co_await connect(account));
  }
  RoundState state;
  VOREL_CO_TRY(co_await wake_snoozes(account));
  VOREL_CO_TRY(co_await fire_reminders(account));
  VOREL_CO_TRY(co_await replay_ops(account, *link, state));
  VOREL_CO_TRY(co_await send_outbox(account, *link, state));
  if (!link->files_sent_mail()) {
    auto unfiled = [id = account.id](Connection& c) { return outbox::sent_copies(c, id); };
    VOREL_CO_ASSIGN(state.copies, co_await vorel_.store().read_async(pool(), std::move(unfiled)));
  }
  if (!state.sent.empty() || !state.copies.empty()) {
    VOREL_CO_ASSIGN(auto sent, co_await role_mailbox(account.id, model::MailboxRole::Sent));
    if (sent) state.sync_set.insert(sent->id);
  }
  VOREL_CO_TRY(co_await sync_drafts(account, *link));

  // Scope: a full round syncs everything and leaves the queued mailboxes for later.
  std::optional<sync::Scope> scope;
  if (wake.full.exchange(false)) {
    wake.inbox = false;
    state.full = true;
  } else {
    if (wake.inbox.exchange(false)) {
      VOREL_CO_ASSIGN(auto inbox, co_await role_mailbox(account.id, model::MailboxRole::Inbox));
      if (inbox) state.sync_set.insert(inbox->id);
    }
    {
      std::lock_guard lock(wake.mutex);
      state.sync_set.insert(wake.mailboxes.begin(), wake.mailboxes.end());
      wake.mailboxes.clear();
    }
    if (state.sync_set.empty()) co_return Result<void>{};
    scope = sync::Scope{{state.sync_set.begin(), state.sync_set.end()}};
  }

  if (state.full) emit(event::SyncStarted{account.id});
  // Lists reload at most once per progress interval while the sync runs; a change reported
  // sooner waits for the next event or for the end.
  auto last_report = clock().steady_now();
  bool pending = false;
  sync::ProgressFn progress = [&](sync::SyncEvent e) {
    bool change = std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, sync::SyncEvent::Listed>) return false;
          if constexpr (std::is_same_v<T, sync::SyncEvent::MailboxDone>)
            return v.new_count + v.removed + v.changed != 0;
          return true;
        },
        e.event);
    pending = pending || change;
    if (pending && clock().steady_now() - last_report > options_->progress_interval) {
      last_report = clock().steady_now();
      pending = false;
      emit(event::ListsChanged{});
    }
  };
  VOREL_CO_ASSIGN(sync::SessionReport report, co_await link->sync(scope, progress));
  state.new_mail = std::move(report.new_ids);
  if (report.new_count + report.removed + report.changed + report.bodies != 0)
    emit(event::ListsChanged{});
  if (state.full) emit(event::SyncFinished{account.id});

  if (!state.copies.empty() && !link->files_sent_mail())
    VOREL_CO_TRY(co_await file_sent_copies(account, *link, state));
  co_await file_responses(account);
  VOREL_CO_TRY(co_await announce(account, state, started));
  co_return Result<void>{};
}

// Each slice is its own short write, so a change the user makes meanwhile waits for one slice at
// most, and a wake-up for the next round is seen between slices. Workers of several accounts
// may take turns at it: the slices continue one merge.
asio::awaitable<void> Steps::tidy_index(Wake& wake) {
  auto woken = [&] {
    if (!wake.notify.take()) return false;
    wake.notify.notify();  // the permit stays for the worker's wait
    return true;
  };
  // Body text a long download left out goes in first: searches miss it until then. The indexer
  // loads its next batch while the worker waits between slices.
  std::size_t indexed = 0;
  auto indexer = std::make_shared<TextIndexer>(vorel_);
  for (;;) {
    if (woken()) break;
    auto slice = [indexer] { return indexer->step(); };
    auto done = co_await runtime::run_blocking(pool(), std::move(slice));
    if (!done) {
      spdlog::warn("indexing message text: {}", done.error().text());
      break;
    }
    if (*done == 0) break;
    indexed += *done;
  }
  // Dropping it waits for a batch being loaded, which the worker's thread must not.
  auto drop = [indexer = std::move(indexer)]() mutable -> Result<void> {
    indexer.reset();
    return {};
  };
  (void)co_await runtime::run_blocking(pool(), std::move(drop));
  // Searches shown before see the words they now match.
  if (indexed > 0) emit(event::ListsChanged{});
  for (;;) {
    if (woken()) co_return;
    auto slice = [&store = vorel_.store()](Connection& c) {
      return store::messages::merge_text_index_while(c,
                                                     [&store] { return !store.writer_wanted(); });
    };
    auto merged = co_await vorel_.store().write_async(pool(), std::move(slice));
    if (!merged) {
      spdlog::warn("merging the full-text index: {}", merged.error().text());
      co_return;
    }
    if (!*merged) co_return;
  }
}

}  // namespace vorel::engine
