// The IMAP and Gmail providers: one logged-in session of the account, with the server's
// CONDSTORE, MOVE and UIDPLUS noted, under the engine's rounds. Mail goes out by SMTP.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "core/base/model/account.h"
#include "core/data/root/vorel.h"
#include "core/protocols/context/context.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/sync/provider.h"

namespace vorel::imap {

class Provider : public sync::Provider {
 public:
  // Logs the account in and asks for the server's capabilities; a Gmail account gets a
  // GmailProvider.
  static asio::awaitable<Result<std::unique_ptr<Provider>>> connect(
      const root::Vorel& vorel, asio::thread_pool& pool, const model::Account& account,
      std::shared_ptr<const context::Context> context);

  // Over a session already logged in; without one (tests) only send may be called.
  Provider(root::Vorel vorel, asio::thread_pool& pool, model::Account account,
           std::shared_ptr<const context::Context> context, std::unique_ptr<Session> session,
           const Capabilities& capabilities);

  asio::awaitable<Result<sync::SessionReport>> sync(const std::optional<sync::Scope>& scope,
                                                    const sync::ProgressFn& progress) override;
  asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(
      const store::ops::Op& op) override;
  asio::awaitable<Result<void>> send(const store::outbox::OutboxItem& item,
                                     const std::string& raw) override;
  bool files_sent_mail() const override { return false; }
  asio::awaitable<Result<void>> append_sent(const model::Mailbox& sent,
                                            const std::string& raw) override;
  asio::awaitable<Result<void>> sync_drafts(const std::vector<store::outbox::DirtyDraft>& drafts,
                                            const BuildDraft& build,
                                            const SettleDraft& settle) override;

  Session& session() const { return *session_; }
  bool condstore() const { return condstore_; }

 protected:
  // The secret the SMTP login uses: the account's stored password. Blocks on the keychain.
  virtual Result<std::string> smtp_login() const;

  root::Vorel vorel_;
  asio::thread_pool* pool_;
  model::Account account_;
  std::shared_ptr<const context::Context> context_;

 private:
  std::unique_ptr<Session> session_;
  bool condstore_ = false;
  bool move_ = false;
  bool uidplus_ = false;
};

// Gmail signs in to SMTP with an OAuth access token (its IMAP login, by XOAUTH2, is
// connect_account's), and syncs All Mail with labels.
class GmailProvider final : public Provider {
 public:
  using Provider::Provider;

 protected:
  Result<std::string> smtp_login() const override;
};

}  // namespace vorel::imap
