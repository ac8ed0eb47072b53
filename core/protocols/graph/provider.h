// The Microsoft 365 provider: the account's Graph client under the engine's rounds. Graph files
// sent mail itself and keeps drafts in its drafts folder.
#pragma once

#include <memory>

#include "core/protocols/graph/graph.h"
#include "core/protocols/sync/provider.h"

namespace vorel::graph {

class Provider final : public sync::Provider {
 public:
  // The client for the account, checked by asking who it belongs to ("/me"). Throttled requests
  // wait on the context's clock.
  static asio::awaitable<Result<std::unique_ptr<Provider>>> connect(
      const root::Vorel& vorel, asio::thread_pool& pool, const model::Account& account,
      std::shared_ptr<const context::Context> context);

  Provider(root::Vorel vorel, Graph client);

  asio::awaitable<Result<sync::SessionReport>> sync(const std::optional<sync::Scope>& scope,
                                                    const sync::ProgressFn& progress) override;
  asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(
      const store::ops::Op& op) override;
  // Graph takes the envelope from the message's own headers, so Bcc goes into them.
  asio::awaitable<Result<void>> send(const store::outbox::OutboxItem& item,
                                     const std::string& raw) override;
  bool files_sent_mail() const override { return true; }
  asio::awaitable<Result<void>> append_sent(const model::Mailbox& sent,
                                            const std::string& raw) override;
  asio::awaitable<Result<void>> sync_drafts(const std::vector<store::outbox::DirtyDraft>& drafts,
                                            const BuildDraft& build,
                                            const SettleDraft& settle) override;

  const Graph& client() const { return client_; }

 private:
  root::Vorel vorel_;
  Graph client_;
};

}  // namespace vorel::graph
