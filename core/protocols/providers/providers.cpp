// The providers by account kind.
#include "core/protocols/providers/providers.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <variant>

#include "core/base/runtime/runtime.h"
#include "core/protocols/graph/provider.h"
#include "core/protocols/imap/provider.h"
#include "core/protocols/imap/sync/sync.h"
#include "core/protocols/sync/sync.h"

namespace vorel::providers {

asio::awaitable<Result<std::unique_ptr<sync::Provider>>> connect(
    const root::Vorel& vorel, asio::thread_pool& pool, const model::Account& account,
    std::shared_ptr<const context::Context> context) {
  std::unique_ptr<sync::Provider> made;
  if (account.kind == model::AccountKind::Graph) {
    VOREL_CO_ASSIGN(made, co_await graph::Provider::connect(vorel, pool, account, context));
  } else {
    VOREL_CO_ASSIGN(made, co_await imap::Provider::connect(vorel, pool, account, context));
  }
  co_return made;
}

namespace {

asio::awaitable<Result<std::string>> source_of(const root::Vorel& vorel, asio::thread_pool& pool,
                                               model::MessageId id,
                                               std::shared_ptr<const context::Context> context) {
  // The stored source, else the account to fetch it from, in one trip to the pool (each trip is
  // two thread wake-ups) and one read of the store.
  using Local = std::variant<std::string, model::Account>;
  auto look = [vorel, id]() -> Result<Local> { return sync::read_source_or_account(vorel, id); };
  VOREL_CO_ASSIGN(Local local, co_await runtime::run_blocking(pool, std::move(look)));
  if (auto* source = std::get_if<std::string>(&local)) co_return std::move(*source);
  const model::Account account = std::get<model::Account>(std::move(local));
  if (account.kind == model::AccountKind::Graph) {
    VOREL_CO_ASSIGN(graph::Graph client, graph::Graph::make(account, pool, context));
    co_return co_await client.fetch_source(vorel, id);
  }
  co_return co_await imap::fetch_source(vorel, pool, account, id, *context);
}

}  // namespace

asio::awaitable<Result<std::string>> message_source(
    const root::Vorel& vorel, asio::thread_pool& pool, model::MessageId id,
    std::shared_ptr<const context::Context> context) {
  // A connection's socket and the limits on it must never be reached from two threads at once,
  // and most callers run on the core's threads without a strand: the fetch gets its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, source_of(vorel, pool, id, std::move(context)),
                                    asio::use_awaitable);
}

bool pushes(const model::Account& account) { return account.kind != model::AccountKind::Graph; }

asio::awaitable<Result<void>> watch_inbox(const model::Account& account, asio::thread_pool& pool,
                                          std::shared_ptr<const context::Context> context,
                                          std::chrono::seconds limit,
                                          const std::function<void()>& news,
                                          const StillCurrent& current) {
  if (!pushes(account))
    co_return std::unexpected(Error::other("this account's server does not report new mail"));
  VOREL_CO_ASSIGN(imap::Login login, co_await imap::connect_account(account, pool, *context));
  std::string inbox = "INBOX";
  VOREL_CO_TRY(co_await login.session->examine(inbox));
  for (;;) {
    VOREL_CO_ASSIGN(bool changed, co_await login.session->idle(limit, context->clock));
    if (changed) news();
    if (!co_await current()) co_return std::unexpected(Error::other("the account changed"));
  }
}

}  // namespace vorel::providers
