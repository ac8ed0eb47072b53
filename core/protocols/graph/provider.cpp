// The Microsoft 365 provider over the account's Graph client.
#include "core/protocols/graph/provider.h"

#include "core/protocols/graph/convert.h"

namespace vorel::graph {

// Adapts the engine's provider calls to one Graph client, handing it the store or the message each
// call needs. connect must come first: it makes the client and sends one request, and a failure of
// either step ends it with no provider. Sync, queued operations and sending then pass straight
// through, while sync_drafts replaces drafts one by one.
asio::awaitable<Result<std::unique_ptr<Provider>>> Provider::connect(
    const root::Vorel& vorel, asio::thread_pool& pool, const model::Account& account,
    std::shared_ptr<const context::Context> context) {
  Options options;
  // The clock is taken here because the context is moved into Graph::make below and is empty
  // afterwards.
  options.sleep = clock_sleep(context->clock);
  VOREL_CO_ASSIGN(Graph client, Graph::make(account, pool, std::move(context), options));
  // Only that the account answers matters here.
  VOREL_CO_TRY(co_await client.get("/me?$select=mail,userPrincipalName"));
  co_return std::make_unique<Provider>(vorel, std::move(client));
}

Provider::Provider(root::Vorel vorel, Graph client)
    : vorel_(std::move(vorel)), client_(std::move(client)) {}

asio::awaitable<Result<sync::SessionReport>> Provider::sync(const std::optional<sync::Scope>& scope,
                                                            const sync::ProgressFn& progress) {
  co_return co_await client_.sync(vorel_, scope, progress);
}

asio::awaitable<Result<std::vector<model::MailboxId>>> Provider::apply_op(
    const store::ops::Op& op) {
  co_return co_await client_.apply_op(vorel_.store(), op);
}

asio::awaitable<Result<void>> Provider::send(const store::outbox::OutboxItem& item,
                                             const std::string& raw) {
  std::string with_recipients = with_bcc(raw, item.recipients);
  co_return co_await client_.send_mail(with_recipients);
}

asio::awaitable<Result<void>> Provider::append_sent(const model::Mailbox&, const std::string&) {
  co_return std::unexpected(Error::other("Microsoft 365 files sent mail itself"));
}

asio::awaitable<Result<void>> Provider::sync_drafts(
    const std::vector<store::outbox::DirtyDraft>& drafts, const BuildDraft& build,
    const SettleDraft& settle) {
  for (const auto& draft : drafts) {
    std::optional<compose::Built> built;
    if (!draft.deleted) {
      VOREL_CO_ASSIGN(built, co_await build(draft));
    }
    // The build comes first, so a draft that fails to build leaves its server copy alone. The old
    // copy goes before the new one is created, and settle runs last with the new Message-ID, or
    // with none for a deleted draft. A failed build, creation or settle ends the loop, leaving
    // later drafts untouched.
    if (draft.server_message_id) co_await client_.delete_drafts(*draft.server_message_id);
    std::optional<std::string> server_id;
    if (built) {
      VOREL_CO_TRY(co_await client_.create_draft(built->raw));
      server_id = std::move(built->message_id);
    }
    VOREL_CO_TRY(co_await settle(draft, std::move(server_id)));
  }
  co_return Result<void>{};
}

}  // namespace vorel::graph
