// The SMTP password's account name and the secret operations over a credential store.
#include "core/protocols/secrets/secrets.h"

#include <utility>

namespace vorel::secrets {

namespace {

// Account names and secrets go to the store as C strings: an empty name would open no entry and
// a NUL would silently cut the text short, so both are refused before the store sees them.
Outcome<void> check(std::string_view account, std::string_view secret = {}) {
  if (account.empty()) return std::unexpected(Failure{false, "the account name is empty"});
  if (account.find('\0') != std::string_view::npos)
    return std::unexpected(Failure{false, "the account name contains a NUL character"});
  if (secret.find('\0') != std::string_view::npos)
    return std::unexpected(Failure{false, "the secret contains a NUL character"});
  return {};
}

}  // namespace

std::string smtp_ref(std::string_view secret_ref) {
  std::string ref(secret_ref);
  ref += "#smtp";
  return ref;
}

Error to_error(const Failure& failure) { return Error::keychain(failure.message); }

Result<void> set_password(Store& store, std::string_view account, std::string_view secret) {
  if (auto ok = check(account, secret); !ok) return std::unexpected(to_error(ok.error()));
  if (auto ok = store.set(kService, account, secret); !ok)
    return std::unexpected(to_error(ok.error()));
  // An older copy left under the earlier service would be a stale secret nobody reads.
  (void)store.remove(kOldService, account);
  return {};
}

Outcome<std::string> lookup(Store& store, std::string_view account) {
  if (auto ok = check(account); !ok) return std::unexpected(std::move(ok).error());
  auto found = store.get(kService, account);
  if (found || !found.error().missing) return found;
  auto old = store.get(kOldService, account);
  if (!old) return found;
  // Moved over only once the new entry is safely written; until then the old one keeps it.
  if (store.set(kService, account, *old)) (void)store.remove(kOldService, account);
  return old;
}

Result<std::string> password(Store& store, std::string_view account) {
  auto secret = lookup(store, account);
  if (!secret) return std::unexpected(to_error(secret.error()));
  return std::move(*secret);
}

Result<bool> exists(Store& store, std::string_view account) {
  auto secret = lookup(store, account);
  if (secret) return true;
  if (secret.error().missing) return false;
  return std::unexpected(to_error(secret.error()));
}

Result<void> delete_password(Store& store, std::string_view account) {
  if (auto ok = check(account); !ok) return std::unexpected(to_error(ok.error()));
  // Both services: a copy left under the earlier one would come back at the next lookup.
  for (std::string_view service : {kService, kOldService}) {
    auto removed = store.remove(service, account);
    if (!removed && !removed.error().missing) return std::unexpected(to_error(removed.error()));
  }
  return {};
}

}  // namespace vorel::secrets
