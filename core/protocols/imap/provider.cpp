// The IMAP and Gmail providers: the round's steps over one session, and sending by SMTP.
#include "core/protocols/imap/provider.h"

#include <cassert>

#include "core/base/runtime/runtime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/imap/names.h"
#include "core/protocols/imap/replay.h"
#include "core/protocols/imap/sync/sync.h"
#include "core/protocols/oauth/oauth.h"
#include "core/protocols/secrets/secrets.h"
#include "core/protocols/smtp/smtp.h"

namespace vorel::imap {
namespace {

namespace outbox = store::outbox;
using store::Connection;

// The secret stored under `name`, as the keychain error the user can act on.
Result<std::string> secret(secrets::Store& store, std::string_view name) {
  auto found = secrets::lookup(store, name);
  if (!found) return std::unexpected(secrets::to_error(found.error()));
  return std::move(*found);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Provider>>> Provider::connect(
    const root::Vorel& vorel, asio::thread_pool& pool, const model::Account& account,
    std::shared_ptr<const context::Context> context) {
  VOREL_CO_ASSIGN(Login login, co_await connect_account(account, pool, *context));
  VOREL_CO_ASSIGN(Capabilities caps, co_await login.session->capability());
  std::unique_ptr<Provider> made;
  if (account.kind == model::AccountKind::Gmail)
    made = std::make_unique<GmailProvider>(vorel, pool, account, std::move(context),
                                           std::move(login.session), caps);
  else
    made = std::make_unique<Provider>(vorel, pool, account, std::move(context),
                                      std::move(login.session), caps);
  co_return made;
}

Provider::Provider(root::Vorel vorel, asio::thread_pool& pool, model::Account account,
                   std::shared_ptr<const context::Context> context,
                   std::unique_ptr<Session> session, const Capabilities& capabilities)
    : vorel_(std::move(vorel)),
      pool_(&pool),
      account_(std::move(account)),
      context_(std::move(context)),
      session_(std::move(session)),
      condstore_(capabilities.contains("CONDSTORE")),
      move_(capabilities.contains("MOVE")),
      uidplus_(capabilities.contains("UIDPLUS")) {}

asio::awaitable<Result<sync::SessionReport>> Provider::sync(const std::optional<sync::Scope>& scope,
                                                            const sync::ProgressFn& progress) {
  assert(session_);
  co_return co_await sync_session(vorel_, *pool_, *session_, account_, scope, condstore_, true,
                                  progress);
}

asio::awaitable<Result<std::vector<model::MailboxId>>> Provider::apply_op(
    const store::ops::Op& op) {
  assert(session_);
  co_return co_await imap::apply_op(vorel_.store(), *pool_, *session_, move_, uidplus_, op);
}

Result<std::string> Provider::smtp_login() const {
  return secret(*context_->secrets, account_.secret_ref);
}

Result<std::string> GmailProvider::smtp_login() const {
  return oauth::access_token(account_, *context_->tokens, context_->clients, *context_->secrets,
                             context_->ca_file);
}

asio::awaitable<Result<void>> Provider::send(const outbox::OutboxItem& item,
                                             const std::string& raw) {
  // Blocks: keychain and network.
  auto job = [this, &item, &raw]() -> Result<void> {
    VOREL_ASSIGN(std::string login, smtp_login());
    std::optional<std::string> separate;
    if (account_.smtp_auth == model::SmtpAuth::Separate) {
      VOREL_ASSIGN(separate, secret(*context_->secrets, secrets::smtp_ref(account_.secret_ref)));
    }
    std::optional<std::string_view> smtp_secret;
    if (separate) smtp_secret = *separate;
    VOREL_ASSIGN(smtp::Transport transport, smtp::transport(account_, login, smtp_secret));
    transport.ca_file = context_->ca_file;
    return smtp::send(transport, item.sender, item.recipients, raw);
  };
  co_return co_await runtime::run_blocking(*pool_, std::move(job));
}

asio::awaitable<Result<void>> Provider::append_sent(const model::Mailbox& sent,
                                                    const std::string& raw) {
  assert(session_);
  std::string_view flags = "(\\Seen)";
  co_return co_await session_->append(sent.remote_id, flags, raw);
}

asio::awaitable<Result<void>> Provider::sync_drafts(const std::vector<outbox::DirtyDraft>& drafts,
                                                    const BuildDraft& build,
                                                    const SettleDraft& settle) {
  auto find = [id = account_.id](Connection& c) {
    return store::accounts::role_mailbox(c, id, model::MailboxRole::Drafts);
  };
  VOREL_CO_ASSIGN(auto box, co_await vorel_.store().read_async(*pool_, std::move(find)));
  if (!box) {
    // Nowhere to keep copies: the drafts are clean, and no longer tied to a server copy.
    for (const auto& draft : drafts) {
      std::optional<std::string> none;
      VOREL_CO_TRY(co_await settle(draft, std::move(none)));
    }
    co_return Result<void>{};
  }

  assert(session_);
  Session& session = *session_;
  VOREL_CO_TRY(co_await session.select(box->remote_id, false));
  for (const auto& draft : drafts) {
    if (draft.server_message_id) {
      VOREL_CO_ASSIGN(auto uids, co_await find_message_id(session, *draft.server_message_id));
      if (!uids.empty()) VOREL_CO_TRY(co_await remove_uids(session, uid_set(uids), uidplus_));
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

}  // namespace vorel::imap
