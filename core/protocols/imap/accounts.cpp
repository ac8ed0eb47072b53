// Adding and updating IMAP accounts: the server choice from the address, the sign-in checks
// against the real servers, then the database row and the keychain entries, in that order.
#include "core/protocols/imap/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/secrets/secrets.h"
#include "core/protocols/smtp/smtp.h"

namespace vorel::imap {

namespace {

struct KnownProvider {
  std::string_view domain;
  std::string_view imap_host;
  std::string_view smtp_host;
  uint16_t smtp_port;
};

constexpr std::array<KnownProvider, 7> kProviders = {{
    {"icloud.com", "imap.mail.me.com", "smtp.mail.me.com", 587},
    {"me.com", "imap.mail.me.com", "smtp.mail.me.com", 587},
    {"mac.com", "imap.mail.me.com", "smtp.mail.me.com", 587},
    {"fastmail.com", "imap.fastmail.com", "smtp.fastmail.com", 465},
    {"fastmail.fm", "imap.fastmail.com", "smtp.fastmail.com", 465},
    {"fastmail.to", "imap.fastmail.com", "smtp.fastmail.com", 465},
    {"messagingengine.com", "imap.fastmail.com", "smtp.fastmail.com", 465},
}};

constexpr std::string_view kIcloudImap = "imap.mail.me.com";

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// A password field: its trimmed text, or none when it was left empty.
std::optional<std::string> given_password(const std::optional<std::string>& s) {
  if (blank(s)) return std::nullopt;
  return trimmed(*s);
}

Error not_an_address(std::string_view address) {
  return Error::sign_in_failed(fmt::format("\u201c{}\u201d is not an email address", address));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The SMTP connection test, off the calling thread when a pool is given: it blocks until the
// server answers or the transport's time limit passes.
asio::awaitable<Result<void>> test_smtp(const smtp::Transport& t, asio::thread_pool* blocking) {
  if (!blocking) co_return smtp::test_connection(t);
  auto job = [t] { return smtp::test_connection(t); };
  auto done = co_await runtime::run_blocking(*blocking, std::move(job));
  co_return done;
}

// The SMTP test's failure in words that name the server. The test sends one command of its own,
// NOOP, and a server that refuses it has not really answered.
Error smtp_check_failed(std::string_view host, const Error& e) {
  if (e.cause() == Error::Cause::Refused)
    return Error::sign_in_failed(fmt::format("{} (SMTP) did not answer", host));
  constexpr std::string_view kPrefix = "SMTP: ";
  std::string_view words = e.detail();
  if (words.starts_with(kPrefix)) words.remove_prefix(kPrefix.size());
  return Error::sign_in_failed(fmt::format("{} (SMTP): {}", host, words));
}

// Logs in and out again; only the login's outcome counts.
asio::awaitable<Result<void>> try_login(const Endpoint& endpoint, std::string_view user,
                                        std::string_view password) {
  VOREL_CO_ASSIGN(Login login, co_await connect(endpoint, user, password));
  auto ignored = co_await login.session->logout();
  (void)ignored;
  co_return Result<void>{};
}

// The IMAP account with this address, ignoring ASCII case, with the lowest id.
Result<std::optional<model::Account>> find_imap_account(const store::Store& store,
                                                        std::string_view address) {
  VOREL_ASSIGN(auto all,
               store.read([](store::Connection& c) { return store::accounts::accounts(c); }));
  for (model::Account& a : all)
    if (a.kind == model::AccountKind::Imap && text::ascii_iequals(a.address, address))
      return std::optional<model::Account>(std::move(a));
  return std::optional<model::Account>();
}

}  // namespace

bool same_login(const model::Account& account, const SignInPlan& plan) {
  // Servers take user names in any letter case, and iCloud takes the address or its local part
  // alike: an account stored under any name the plan would try logs in as the check did.
  return text::ascii_iequals(account.imap_host, plan.imap_host) &&
         account.imap_port == plan.imap_port &&
         account.imap_security ==
             store::accounts::default_security(plan.imap_host, plan.imap_port, false) &&
         std::ranges::any_of(plan.usernames, [&](const std::string& user) {
           return text::ascii_iequals(account.username, user);
         });
}

std::optional<KnownServers> known_servers(std::string_view address) {
  const std::size_t at = address.rfind('@');
  const std::string domain =
      text::ascii_lower(at == std::string_view::npos ? address : address.substr(at + 1));
  for (const KnownProvider& p : kProviders)
    if (p.domain == domain)
      return KnownServers{std::string(p.imap_host), std::string(p.smtp_host), 993, p.smtp_port};
  return std::nullopt;
}

bool knows_servers(std::string_view address) { return known_servers(address).has_value(); }

Result<SignInPlan> plan_sign_in(const ImapSetup& setup) {
  SignInPlan plan;
  plan.address = trimmed(setup.address);
  if (plan.address.find('@') == std::string::npos)
    return std::unexpected(not_an_address(plan.address));
  const std::optional<KnownServers> preset = known_servers(plan.address);
  plan.known_provider = preset.has_value();
  if (blank(setup.imap_host)) {
    if (!preset)
      return std::unexpected(Error::sign_in_failed(fmt::format(
          "Vorel doesn't know the mail server for {}; enter the IMAP server", plan.address)));
    plan.imap_host = preset->imap_host;
    plan.imap_port = preset->imap_port;
    plan.smtp_host = preset->smtp_host;
    plan.smtp_port = preset->smtp_port;
  } else {
    plan.imap_host = trimmed(*setup.imap_host);
    plan.imap_port = setup.imap_port.value_or(993);
    // Most providers name their servers imap.example.com and smtp.example.com.
    plan.smtp_host = blank(setup.smtp_host) ? trimmed(replace_all(plan.imap_host, "imap", "smtp"))
                                            : trimmed(*setup.smtp_host);
    plan.smtp_port = setup.smtp_port.value_or(465);
  }
  plan.usernames.push_back(blank(setup.username) ? plan.address : *setup.username);
  // iCloud takes the full address or, for older accounts, only the part before the "@".
  if (plan.imap_host == kIcloudImap) {
    std::string local = plan.address.substr(0, plan.address.find('@'));
    if (local != plan.usernames.front()) plan.usernames.push_back(std::move(local));
  }
  return plan;
}

asio::awaitable<Result<model::Account>> add_account(const store::Store& store,
                                                    secrets::Store& secrets, ImapSetup setup,
                                                    Options options) {
  const std::string password = trimmed(setup.password);
  VOREL_CO_ASSIGN(const SignInPlan plan, plan_sign_in(setup));

  Endpoint endpoint;
  endpoint.host = plan.imap_host;
  endpoint.port = plan.imap_port;
  endpoint.security = store::accounts::default_security(plan.imap_host, plan.imap_port, false);
  endpoint.verify_certs = true;
  endpoint.ca_file = options.imap_ca_file;
  if (options.connect_port != 0) endpoint.port = options.connect_port;

  std::optional<std::string> accepted;
  std::optional<Error> last;
  for (const std::string& user : plan.usernames) {
    auto login = co_await try_login(endpoint, user, password);
    if (login) {
      accepted = user;
      break;
    }
    last = std::move(login).error();
  }
  if (!accepted) {
    // Both providers we know refuse the account password for IMAP and want an app password.
    if (last->kind() == Error::Kind::SignInFailed && plan.known_provider)
      co_return std::unexpected(Error::sign_in_failed(
          last->detail() + ". Use an app-specific password, not the account password."));
    co_return std::unexpected(std::move(*last));
  }

  VOREL_CO_ASSIGN(std::optional<model::Account> found, find_imap_account(store, plan.address));
  // The password was proven against the planned servers only; stored for an account that signs
  // in elsewhere, it would lock that account out.
  if (found && !same_login(*found, plan))
    co_return std::unexpected(Error::sign_in_failed(fmt::format(
        "{} is already added with other server settings; change them in its account settings",
        found->address)));
  const bool inserted = !found;
  if (inserted) {
    const store::accounts::NewAccount fresh{
        .kind = model::AccountKind::Imap,
        .address = plan.address,
        .display_name = setup.display_name,
        .username = *accepted,
        .imap_host = plan.imap_host,
        .imap_port = plan.imap_port,
        .smtp_host = plan.smtp_host,
        .smtp_port = plan.smtp_port,
    };
    VOREL_CO_ASSIGN(found, store.write([&](store::Connection& c) {
      return store::accounts::insert_account(c, fresh);
    }));
  }
  model::Account account = std::move(*found);

  auto kept = secrets::set_password(secrets, account.secret_ref, password);
  if (!kept) {
    // An account without its password could never sign in: take the new row back out.
    if (inserted) {
      auto removed = store.write(
          [&](store::Connection& c) { return store::accounts::delete_account(c, account.id); });
      if (!removed) co_return std::unexpected(std::move(removed).error());
    }
    co_return std::unexpected(std::move(kept).error());
  }
  co_return account;
}

asio::awaitable<Result<model::Account>> update_account(const store::Store& store,
                                                       secrets::Store& secrets, model::AccountId id,
                                                       model::AccountSettings settings,
                                                       std::optional<std::string> password,
                                                       std::optional<std::string> smtp_password,
                                                       Options options) {
  VOREL_CO_ASSIGN(const model::Account account, store.read([&](store::Connection& c) {
    return store::accounts::account(c, id);
  }));
  settings.display_name = trimmed(settings.display_name);

  // Gmail and Microsoft 365 servers are fixed; their settings screen edits only the name.
  if (account.kind != model::AccountKind::Imap) {
    model::AccountSettings current = account.settings();
    current.display_name = settings.display_name;
    VOREL_CO_ASSIGN(model::Account stored, store.write([&](store::Connection& c) {
      return store::accounts::update_account(c, id, current);
    }));
    co_return stored;
  }

  settings.address = trimmed(settings.address);
  settings.username = trimmed(settings.username);
  settings.imap_host = trimmed(settings.imap_host);
  settings.smtp_host = trimmed(settings.smtp_host);
  settings.smtp_username = trimmed(settings.smtp_username);
  const std::optional<std::string> new_password = given_password(password);
  const std::optional<std::string> new_smtp_password = given_password(smtp_password);

  if (settings.address.find('@') == std::string::npos)
    co_return std::unexpected(not_an_address(settings.address));
  if (settings.imap_host.empty() || settings.imap_port == 0)
    co_return std::unexpected(Error::sign_in_failed("Enter the IMAP server and port"));
  const model::Account prospective = account.with_settings(settings);

  std::string imap_password;
  if (new_password) {
    imap_password = *new_password;
  } else {
    VOREL_CO_ASSIGN(imap_password, secrets::password(secrets, account.secret_ref));
  }
  const bool separate_smtp = settings.smtp_auth == model::SmtpAuth::Separate;
  std::optional<std::string> smtp_secret;
  if (separate_smtp) {
    if (new_smtp_password) {
      smtp_secret = *new_smtp_password;
    } else {
      auto stored = secrets::password(secrets, secrets::smtp_ref(account.secret_ref));
      if (!stored) co_return std::unexpected(Error::sign_in_failed("Enter the SMTP password"));
      smtp_secret = std::move(*stored);
    }
  }

  Endpoint endpoint = Endpoint::imap(prospective);
  endpoint.ca_file = options.imap_ca_file;
  VOREL_CO_TRY(co_await try_login(endpoint, prospective.username, imap_password));

  if (!prospective.smtp_host.empty()) {
    VOREL_CO_ASSIGN(smtp::Transport t, smtp::transport(prospective, imap_password, smtp_secret));
    t.ca_file = options.smtp_ca_file;
    auto tested = co_await test_smtp(t, options.blocking);
    if (!tested)
      co_return std::unexpected(smtp_check_failed(prospective.smtp_host, tested.error()));
  }

  VOREL_CO_ASSIGN(model::Account stored, store.write([&](store::Connection& c) {
    return store::accounts::update_account(c, id, prospective.settings());
  }));
  if (new_password) VOREL_CO_TRY(secrets::set_password(secrets, stored.secret_ref, *new_password));
  if (separate_smtp && new_smtp_password)
    VOREL_CO_TRY(
        secrets::set_password(secrets, secrets::smtp_ref(stored.secret_ref), *new_smtp_password));
  co_return stored;
}

}  // namespace vorel::imap
