// The mail accounts: listing them, their connection settings (proven against the servers before
// they are saved), removing them, their signatures, and adding IMAP accounts.
#include "bridge/accounts/accounts.h"

#include <mutex>
#include <utility>

#include "bridge/core.h"
#include "bridge/wire/runtime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/imap/accounts.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::bridge {

namespace {

// Answers the front end's account calls by translating between its records and the model's types
// around calls to the store, the IMAP account checks and the engine. Reads go straight to the
// store, while adding an account or saving its settings is a coroutine that awaits the check and
// the write, then tells the engine if there is one. Removal is different: it needs a running
// engine and fails without one. Errors from the lower layers are turned into CoreError before they
// leave.
ConnectionSecurity security_of(model::Security s) {
  switch (s) {
    case model::Security::Tls:
      return ConnectionSecurity::Tls;
    case model::Security::Starttls:
      return ConnectionSecurity::StartTls;
    case model::Security::None:
      break;
  }
  return ConnectionSecurity::Plain;
}

// The inverse of the overload above, picked by argument type. The three cases pair up one to one,
// so settings that are read and saved again keep their security.
model::Security security_of(ConnectionSecurity s) {
  switch (s) {
    case ConnectionSecurity::Tls:
      return model::Security::Tls;
    case ConnectionSecurity::StartTls:
      return model::Security::Starttls;
    case ConnectionSecurity::Plain:
      break;
  }
  return model::Security::None;
}

SmtpLogin login_of(model::SmtpAuth a) {
  switch (a) {
    case model::SmtpAuth::Same:
      return SmtpLogin::SameAsIncoming;
    case model::SmtpAuth::Separate:
      return SmtpLogin::Separate;
    case model::SmtpAuth::None:
      break;
  }
  return SmtpLogin::NoAuth;
}

// The inverse of the overload above; a login mode added to one side needs its pair in both, or it
// falls through to no authentication.
model::SmtpAuth login_of(SmtpLogin l) {
  switch (l) {
    case SmtpLogin::SameAsIncoming:
      return model::SmtpAuth::Same;
    case SmtpLogin::Separate:
      return model::SmtpAuth::Separate;
    case SmtpLogin::NoAuth:
      break;
  }
  return model::SmtpAuth::None;
}

// Takes the settings by value so that the strings can be moved out. password_stored is not set
// here, since it depends on the keychain; account_settings fills it in.
AccountSettingsInfo settings_info(model::AccountSettings s) {
  return AccountSettingsInfo{
      .display_name = std::move(s.display_name),
      .address = std::move(s.address),
      .username = std::move(s.username),
      .imap_host = std::move(s.imap_host),
      .imap_port = s.imap_port,
      .imap_security = security_of(s.imap_security),
      .smtp_host = std::move(s.smtp_host),
      .smtp_port = s.smtp_port,
      .smtp_security = security_of(s.smtp_security),
      .smtp_login = login_of(s.smtp_auth),
      .smtp_username = std::move(s.smtp_username),
      .verify_certs = s.verify_certs,
  };
}

// The way back for saving. password_stored has no counterpart in the model, so whatever the front
// end sends in it is ignored.
model::AccountSettings settings_of(AccountSettingsInfo s) {
  return model::AccountSettings{
      .display_name = std::move(s.display_name),
      .address = std::move(s.address),
      .username = std::move(s.username),
      .imap_host = std::move(s.imap_host),
      .imap_port = s.imap_port,
      .imap_security = security_of(s.imap_security),
      .smtp_host = std::move(s.smtp_host),
      .smtp_port = s.smtp_port,
      .smtp_security = security_of(s.smtp_security),
      .smtp_auth = login_of(s.smtp_login),
      .smtp_username = std::move(s.smtp_username),
      .verify_certs = s.verify_certs,
  };
}

AccountKind account_kind(model::AccountKind kind) {
  switch (kind) {
    case model::AccountKind::Imap:
      return AccountKind::Imap;
    case model::AccountKind::Gmail:
      return AccountKind::Gmail;
    case model::AccountKind::Graph:
      return AccountKind::Graph;
  }
  // Each case above returns, so only a value outside them gets here; it is shown as IMAP rather
  // than running off the end of the function.
  return AccountKind::Imap;
}

AccountProvider account_provider(model::Provider provider) {
  switch (provider) {
    case model::Provider::Google:
      return AccountProvider::Google;
    case model::Provider::Microsoft365:
      return AccountProvider::Microsoft365;
    case model::Provider::ICloud:
      return AccountProvider::ICloud;
    case model::Provider::Fastmail:
      return AccountProvider::Fastmail;
    case model::Provider::Local:
      return AccountProvider::Local;
    case model::Provider::Synthetic:
      return AccountProvider::Synthetic;
    case model::Provider::Imap:
      return AccountProvider::Imap;
  }
  return AccountProvider::Imap;
}

}  // namespace

AccountInfo account_info(const model::Account& account) {
  return AccountInfo{
      .id = account.id.value,
      .kind = account_kind(account.kind),
      .provider = account_provider(account.provider()),
      .provider_name = std::string(account.provider_label()),
      .address = account.address,
      .display_name = account.display_name,
      .has_labels = account.kind == model::AccountKind::Gmail,
  };
}

// The options hold a pointer to the runtime's blocking pool, so they must not be used after the
// runtime is gone.
imap::Options Core::account_check_options() {
  return imap::Options{.imap_ca_file = options_.imap_ca_file,
                       .smtp_ca_file = options_.smtp_ca_file,
                       .blocking = &runtime_->blocking(),
                       .connect_port = options_.imaps_port};
}

std::expected<std::vector<AccountInfo>, CoreError> Core::accounts() {
  auto all =
      vorel_->store().read([](store::Connection& c) { return store::accounts::accounts(c); });
  if (!all) return std::unexpected(to_core_error(all.error()));
  std::vector<AccountInfo> out;
  out.reserve(all->size());
  for (const model::Account& a : *all) out.push_back(account_info(a));
  return out;
}

std::expected<AccountSettingsInfo, CoreError> Core::account_settings(int64_t account_id) {
  auto account = vorel_->store().read([&](store::Connection& c) {
    return store::accounts::account(c, model::AccountId{account_id});
  });
  if (!account) return std::unexpected(to_core_error(account.error()));
  AccountSettingsInfo info = settings_info(account->settings());
  // A keychain that can't answer does not fail the call: password_stored keeps its default and the
  // settings are still returned.
  if (auto stored = secrets::exists(*context_->secrets, account->secret_ref))
    info.password_stored = *stored;
  return info;
}

asio::awaitable<std::expected<AccountInfo, CoreError>> Core::save_account_settings(
    int64_t account_id, AccountSettingsInfo settings, std::optional<std::string> password,
    std::optional<std::string> smtp_password) {
  // Kept in the coroutine's frame, so the work after a suspension goes through this copy and not
  // through vorel_.
  const root::Vorel vorel = *vorel_;
  std::shared_ptr<engine::Engine> engine;
  {
    // The lock covers only the copy of the pointer. Held across the co_await, it could be released
    // on another thread, which a std::mutex does not allow. The shared_ptr keeps the engine alive
    // meanwhile.
    std::lock_guard lock(engine_mutex_);
    engine = engine_;
  }
  const model::AccountId id{account_id};
  auto saved = co_await imap::update_account(vorel.store(), *context_->secrets, id,
                                             settings_of(std::move(settings)), std::move(password),
                                             std::move(smtp_password), account_check_options());
  if (!saved) co_return std::unexpected(to_core_error(saved.error()));
  // Reached only once the update has succeeded, so the engine never hears of refused settings.
  // Without an engine the change is just saved.
  if (engine) engine->settings_changed(id);
  co_return account_info(*saved);
}

std::expected<void, CoreError> Core::remove_account(int64_t account_id) {
  const model::AccountId id{account_id};
  // Read before the removal, because the event sent afterwards has to name the calendars of an
  // account that is gone by then.
  auto calendars = vorel_->store().read(
      [&](store::Connection& c) { return store::accounts::calendar_ids(c, id); });
  if (!calendars) return std::unexpected(to_core_error(calendars.error()));
  auto running = running_engine();
  if (!running) return std::unexpected(running.error());
  std::shared_ptr<engine::Engine> engine = std::move(*running);
  if (auto removed = engine->remove_account(id); !removed)
    return std::unexpected(to_core_error(removed.error()));
  // An account without calendars leaves order_ alone and sends no event.
  if (!calendars->empty()) {
    {
      // The inner block ends before the listener is called, so a listener that calls back into the
      // Core does not meet a held order_mutex_.
      std::lock_guard lock(order_mutex_);
      order_.reset();
    }
    if (listener_)
      listener_->on_event(CoreEvent{CoreEvent::CalendarChanged{std::move(*calendars)}});
  }
  return {};
}

std::expected<std::string, CoreError> Core::signature(int64_t account_id) {
  auto account = vorel_->store().read([&](store::Connection& c) {
    return store::accounts::account(c, model::AccountId{account_id});
  });
  if (!account) return std::unexpected(to_core_error(account.error()));
  // A member reached through account is not moved implicitly on return; without std::move the
  // string would be copied.
  return std::move(account->signature);
}

// An id that no account has is not an error here, whereas signature() reports it as not found.
std::expected<void, CoreError> Core::set_signature(int64_t account_id, std::string signature) {
  auto stored = vorel_->store().write([&](store::Connection& c) {
    return store::accounts::set_signature(c, model::AccountId{account_id}, signature);
  });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  return {};
}

// The address is passed on untrimmed, so one with spaces around it is not recognised.
bool Core::knows_servers(std::string address) { return imap::knows_servers(address); }

asio::awaitable<std::expected<AccountInfo, CoreError>> Core::add_imap_account(
    std::string address, std::string password, std::string imap_host, std::string smtp_host) {
  const root::Vorel vorel = *vorel_;
  std::shared_ptr<engine::Engine> engine;
  {
    std::lock_guard lock(engine_mutex_);
    engine = engine_;
  }
  // Username and ports are left unset for add_account to choose. With an empty SMTP host,
  // "localhost" as the IMAP host ends up as localhost on 993 and 465, with the address as
  // username.
  imap::ImapSetup setup{
      .address = std::move(address),
      .password = std::move(password),
      .display_name = {},
      .username = std::nullopt,
      .imap_host = std::move(imap_host),
      .smtp_host = std::move(smtp_host),
      .imap_port = std::nullopt,
      .smtp_port = std::nullopt,
  };
  auto added = co_await imap::add_account(vorel.store(), *context_->secrets, std::move(setup),
                                          account_check_options());
  if (!added) co_return std::unexpected(to_core_error(added.error()));
  // Also runs when the address was already there, since add_account then returns the stored
  // account with its old id.
  if (engine) engine->add_account(*added);
  co_return account_info(*added);
}

}  // namespace vorel::bridge
