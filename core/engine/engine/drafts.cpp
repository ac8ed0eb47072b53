// The draft step of a round, which the provider carries out (see sync::Provider::sync_drafts), and
// the filing of answers to invitations.
#include "core/base/runtime/runtime.h"
#include "core/content/compose/build.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"

#include <spdlog/spdlog.h>

namespace vorel::engine {
namespace {

namespace outbox = store::outbox;
using store::Connection;

}  // namespace

// The provider is handed the list and two callbacks, build and settle, to run as it goes. All
// three are locals passed to one awaited call, so they stay alive until it ends. With no dirty
// draft the provider is not called at all.
asio::awaitable<Result<void>> Steps::sync_drafts(const model::Account& account,
                                                 sync::Provider& link) {
  auto read = [id = account.id](Connection& c) { return outbox::dirty_drafts(c, id); };
  VOREL_CO_ASSIGN(auto drafts, co_await vorel_.store().read_async(pool(), std::move(read)));
  if (drafts.empty()) co_return Result<void>{};

  auto settle = [this](const outbox::DirtyDraft& draft,
                       std::optional<std::string> server_id) -> asio::awaitable<Result<void>> {
    // The draft is copied into the job, whole as it was read, because the write runs on the pool.
    auto write = [draft, server_id = std::move(server_id)](Connection& c) {
      return outbox::draft_synced(c, draft, server_id);
    };
    co_return co_await vorel_.store().write_async(pool(), std::move(write));
  };

  auto build =
      [this, &account](const outbox::DirtyDraft& draft) -> asio::awaitable<Result<compose::Built>> {
    auto job = [account, compose = draft.compose] {
      return compose::build(account, compose, false);
    };
    co_return co_await runtime::run_blocking(pool(), std::move(job));
  };

  co_return co_await link.sync_drafts(drafts, build, settle);
}

asio::awaitable<void> Steps::file_responses(const model::Account& account) {
  if (!options_->file_responses) co_return;
  // Everything is captured by value, so the job on the pool uses neither the steps nor the account
  // reference.
  auto file = [hook = options_->file_responses, vorel = vorel_, id = account.id,
               now = clock().unix_now()] { return hook(vorel, id, now); };
  auto filed = co_await runtime::run_blocking(pool(), std::move(file));
  if (!filed) {
    spdlog::warn("filing responses stopped: {}", filed.error().text());
    co_return;
  }
  // No error but an empty result means nothing was filed: no event goes out and the worker is not
  // woken.
  if (!*filed) co_return;
  emit(event::ListsChanged{});
  emit(event::ResponsesFiled{(*filed)->text, (*filed)->token});
  wake(account.id);
}

}  // namespace vorel::engine
