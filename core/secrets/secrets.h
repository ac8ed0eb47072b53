// Keychain names for an account's secrets. The keychain functions themselves (storing, reading
// and deleting passwords and tokens) come with the IMAP, SMTP and secrets work.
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
