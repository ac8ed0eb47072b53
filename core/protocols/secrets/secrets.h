// The user's secrets (account passwords, separate SMTP passwords, OAuth refresh tokens, AI
// provider keys), kept in the session's credential store under the service "vorel" and never
// in the database. Entries an earlier version kept under "app.vorel.mac" are still read, and
// move to "vorel" when first read. Entries are told apart by account name; secrets::new_ref makes
// an account's. The store is the core context's: the Secret Service, or a double a test builds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error/error.h"
#include "platform/secrets/store.h"

namespace vorel::secrets {

using platform::secrets::Failure;
using platform::secrets::Outcome;
using platform::secrets::Store;

// The service every entry is stored under.
inline constexpr std::string_view kService = "vorel";
// The service earlier versions stored entries under: read when kService has nothing, then moved.
inline constexpr std::string_view kOldService = "app.vorel.mac";

// The account name of an account's separate SMTP password: the reference followed by "#smtp".
std::string smtp_ref(std::string_view secret_ref);

// The store failure as the user sees it: "keyring: " and the store's words.
Error to_error(const Failure& failure);

// Creates the entry for `account` or replaces its secret. Fails with Keychain.
Result<void> set_password(Store& store, std::string_view account, std::string_view secret);

// The secret stored for `account`, or the store's own failure unchanged so the caller can tell
// a missing entry (`missing` set, "No matching credential found") from an unreachable store.
Outcome<std::string> lookup(Store& store, std::string_view account);

// The secret stored for `account`; every failure, a missing entry included, is Keychain.
Result<std::string> password(Store& store, std::string_view account);

// Whether an entry for `account` exists; failures other than a missing entry are Keychain.
Result<bool> exists(Store& store, std::string_view account);

// Deletes the entry for `account`; a missing entry counts as deleted. Fails with Keychain.
Result<void> delete_password(Store& store, std::string_view account);

}  // namespace vorel::secrets
