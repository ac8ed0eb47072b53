// Adding an IMAP account from an address and a password, and saving changed account settings
// once the servers have accepted them. Passwords go to the keychain, never to the database; a
// check that fails leaves both as they were.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/store.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::imap {

// What the add-account form collects. Absent or blank servers are filled in from the address.
struct ImapSetup {
  std::string address;
  std::string password;
  std::string display_name;
  std::optional<std::string> username;
  std::optional<std::string> imap_host;
  std::optional<std::string> smtp_host;
  std::optional<uint16_t> imap_port;
  std::optional<uint16_t> smtp_port;
};

// The servers of a provider whose settings Vorel knows.
struct KnownServers {
  std::string imap_host;
  std::string smtp_host;
  uint16_t imap_port = 993;
  uint16_t smtp_port = 465;
  bool operator==(const KnownServers&) const = default;
};

// The servers for the domain of `address` (the text after its last "@", or all of it), matched
// exactly without ASCII case: iCloud and Fastmail. Subdomains do not match.
std::optional<KnownServers> known_servers(std::string_view address);
bool knows_servers(std::string_view address);

// What add_account tries before it touches the network: the trimmed address, the servers, and
// the user names to log in with, in order.
struct SignInPlan {
  std::string address;
  std::string imap_host;
  uint16_t imap_port = 993;
  std::string smtp_host;
  uint16_t smtp_port = 465;
  std::vector<std::string> usernames;
  bool known_provider = false;  // the servers came from known_servers
  bool operator==(const SignInPlan&) const = default;
};

// The plan for `setup`; SignInFailed when the address has no "@" or when no IMAP server is given
// for a domain Vorel does not know.
Result<SignInPlan> plan_sign_in(const ImapSetup& setup);

// Whether the stored account logs in where the plan's check did (host without ASCII case, port,
// security) and as one of the plan's user names, without ASCII case.
bool same_login(const model::Account& account, const SignInPlan& plan);

// How the checks reach the servers. The defaults are the program's own.
struct Options {
  std::string imap_ca_file;  // empty: the system's trust store
  std::string smtp_ca_file;  // empty: the system's trust store
  // Where the SMTP connection test runs, since it blocks; none: on the calling thread.
  asio::thread_pool* blocking = nullptr;
  // Where add_account's login check connects instead of the chosen IMAP port (0: that port).
  // The form's servers always take 993, which a test server on loopback cannot have.
  uint16_t connect_port = 0;
};

// Logs in to the IMAP server with each planned user name until one is accepted, then stores the
// account (or finds the IMAP account with the same address, ignoring ASCII case, and keeps it
// unchanged) and puts the trimmed password in the keychain. An existing account whose stored
// server or user name differs from the ones the password was checked with is refused with
// SignInFailed and keeps its password: its servers change in its settings, where both are proven.
// On failure nothing new stays behind: an account row inserted here is removed again when the
// keychain refuses the password. Passwords go to `secrets`.
asio::awaitable<Result<model::Account>> add_account(const store::Store& store,
                                                    secrets::Store& secrets, ImapSetup setup,
                                                    Options options = {});

// Saves new settings for account `id`. For Gmail and Microsoft 365 only the display name
// changes. For IMAP the settings are first checked by logging in to the IMAP server and, when an
// SMTP server is named, by an SMTP connection test, with the new passwords or the stored ones;
// only then are the settings written and the new passwords put in the keychain. A blank password
// keeps the stored one. Passwords are read from and written to `secrets`. Returns the account
// as stored.
asio::awaitable<Result<model::Account>> update_account(const store::Store& store,
                                                       secrets::Store& secrets, model::AccountId id,
                                                       model::AccountSettings settings,
                                                       std::optional<std::string> password,
                                                       std::optional<std::string> smtp_password,
                                                       Options options = {});

}  // namespace vorel::imap
