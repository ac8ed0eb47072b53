// The keychain account name an account's secrets are stored under (`Account::secret_ref`). The
// store makes it when it inserts an account, so the name is made here, below both the store and
// the keychain code.
#pragma once

#include <string>
#include <string_view>

namespace vorel::model {

// A new keychain account name for the secrets of the account with this address, unique across
// data folders and over time: "{address}:{hex12}", hex12 being the first 12 lowercase hex digits
// of the SHA-256 of "{address}:{nanoseconds since 1970}:{process id}". Touches neither the
// keychain nor the database and cannot fail.
std::string new_secret_ref(std::string_view address);

}  // namespace vorel::model
