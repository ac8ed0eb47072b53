// The keychain account name an account's secrets are stored under (`Account::secret_ref`). It is
// the keychain's naming, but the store makes it when it inserts an account, so the function sits
// here, below both the store and the keychain code.
#pragma once

#include <string>
#include <string_view>

namespace vorel::secrets {

// A new keychain account name for the secrets of the account with this address, unique across
// data folders and over time: "{address}:{hex12}", hex12 being the first 12 lowercase hex digits
// of the SHA-256 of "{address}:{nanoseconds since 1970}:{process id}". Touches neither the
// keychain nor the database and cannot fail.
std::string new_ref(std::string_view address);

}  // namespace vorel::secrets
