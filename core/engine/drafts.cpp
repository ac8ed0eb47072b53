// The draft step of a round: the server's copy of each changed draft (in the Drafts mailbox, or
// Graph's drafts folder) is replaced by the local text, or removed when the draft was discarded
// or sent. The old copy always goes before the new
// one is stored, so a failure between the two never leaves two copies.
#include "core/compose/build.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/imap/names.h"
#include "core/imap/replay.h"
#include "core/runtime/runtime.h"

#include <spdlog/spdlog.h>

namespace vorel::engine {
namespace {

namespace outbox = store::outbox;
using store::Connection;

}  // namespace

asio::awaitable<Result<void>> Engine::sync_drafts(const model::Account& account, Link& link) {
  auto read = [id = account.id](Connection& c) { return outbox::dirty_drafts(c, id); };
  VOREL_CO_ASSIGN(auto drafts, co_await vorel_.store().read_async(pool(), std::move(read)));
  if (drafts.empty()) co_return Result<void>{};

  auto settle = [this](const outbox::DirtyDraft& draft,
                       std::optional<std::string> server_id) -> asio::awaitable<Result<void>> {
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

  if (link.graph) {
    for (const auto& draft : drafts) {
      std::optional<compose::Built> built;
      if (!draft.deleted) {
        VOREL_CO_ASSIGN(built, co_await build(draft));
      }
      if (draft.server_message_id) co_await link.graph->delete_drafts(*draft.server_message_id);
      std::optional<std::string> server_id;
      if (built) {
        VOREL_CO_TRY(co_await link.graph->create_draft(built->raw));
        server_id = std::move(built->message_id);
      }
      VOREL_CO_TRY(co_await settle(draft, std::move(server_id)));
    }
    co_return Result<void>{};
  }

  VOREL_CO_ASSIGN(auto box, co_await role_mailbox(account.id, model::MailboxRole::Drafts));
  if (!box) {
    // Nowhere to keep copies: the drafts are clean, and no longer tied to a server copy.
    for (const auto& draft : drafts) {
      std::optional<std::string> none;
      VOREL_CO_TRY(co_await settle(draft, std::move(none)));
    }
    co_return Result<void>{};
  }

  assert(link.session);
  imap::Session& session = *link.session;
  VOREL_CO_TRY(co_await session.select(box->remote_id, false));
  for (const auto& draft : drafts) {
    if (draft.server_message_id) {
      VOREL_CO_ASSIGN(auto uids, co_await imap::find_message_id(session, *draft.server_message_id));
      if (!uids.empty())
        VOREL_CO_TRY(co_await imap::remove_uids(session, imap::uid_set(uids), link.uidplus));
    }
    std::optional<std::string> server_id;
    if (!draft.deleted) {
      VOREL_CO_ASSIGN(compose::Built built, co_await build(draft));
      std::string_view flags = "(\\Draft \\Seen)";
      VOREL_CO_TRY(co_await session.append(box->remote_id, flags, built.raw));
      server_id = std::move(built.message_id);
    }
    VOREL_CO_TRY(co_await settle(draft, std::move(server_id)));
  }
  co_return Result<void>{};
}

asio::awaitable<void> Engine::file_responses(const model::Account& account) {
  if (!options_.file_responses) co_return;
  auto file = [hook = options_.file_responses, vorel = vorel_, id = account.id,
               now = clock().unix_now()] { return hook(vorel, id, now); };
  auto filed = co_await runtime::run_blocking(pool(), std::move(file));
  if (!filed) {
    spdlog::warn("filing responses stopped: {}", filed.error().text());
    co_return;
  }
  if (!*filed) co_return;
  emit(event::ListsChanged{});
  emit(event::ResponsesFiled{(*filed)->text, (*filed)->token});
  wake(account.id);
}

}  // namespace vorel::engine
