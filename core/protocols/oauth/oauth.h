// OAuth 2.0 for Gmail and Microsoft 365 accounts: the two providers and their client
// credentials and scopes, form encoding, the XOAUTH2 initial response, and the cache that hands
// out access tokens, redeeming the keychain's refresh token when needed. The core context holds
// the cache and the client settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::oauth {

enum class Provider { Google, Microsoft };

// "GOOGLE" or "MICROSOFT": the prefix of the provider's environment variable names.
std::string_view name(Provider provider);
// "google" or "microsoft": how messages name the provider.
std::string_view message_name(Provider provider);
// Google for "gmail" accounts, Microsoft for "graph" accounts, none for "imap".
std::optional<Provider> provider_of(model::AccountKind kind);

struct Client {
  std::string id;
  std::optional<std::string> secret;
  // Where its codes and refresh tokens are redeemed; empty: the provider's own token endpoint.
  std::string token_endpoint;

  bool operator==(const Client&) const = default;
};

// Where client credentials come from: the client variables of the environment, read once when
// the settings are made, and the credential file "oauth-clients.env" in the data folder, read on
// each use so that a file written while the program runs counts.
struct ClientSettings {
  std::filesystem::path data_dir;
  std::map<std::string, std::string> environment;  // the client variables set and not empty
  // Token endpoints that replace the providers' own (tests name their loopback stand-ins here).
  std::map<Provider, std::string> token_endpoints;

  // Reads "{NAME}_CLIENT_ID" and "{NAME}_CLIENT_SECRET" of both providers from the environment.
  static ClientSettings read(std::filesystem::path data_dir);
  bool operator==(const ClientSettings&) const = default;
};

// The provider's client credentials, each value looked up under "{NAME}_CLIENT_ID" or
// "{NAME}_CLIENT_SECRET": the environment (when set and not empty), then the KEY=VALUE lines of
// the credential file, then the built-in client. Fails with SignInFailed naming the provider
// when no id is found; the secret may be absent.
Result<Client> client(Provider provider, const ClientSettings& settings);

// The provider's scopes in the order sign-in asks for them: base, then mail, then calendar.
std::vector<std::string> base_scopes(Provider provider);
std::vector<std::string> mail_scopes(Provider provider);
std::vector<std::string> calendar_scopes(Provider provider);

// The scopes a sign-in's grant must contain.
std::vector<std::string> required_scopes(Provider provider, bool calendar);
// The scope text a token refresh sends, or none (Google sends none).
std::optional<std::string> refresh_scopes(Provider provider, bool calendar);
// Whether the granted scope text holds `wanted`, ignoring the Graph resource prefix and ASCII
// letter case.
bool has_scope(std::string_view granted, std::string_view wanted);

// Percent-encoding of every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~", in uppercase hex.
std::string enc(std::string_view text);
// The application/x-www-form-urlencoded body of the pairs, in the given order.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

// The SASL XOAUTH2 initial response, not yet base64-encoded.
std::string xoauth2(std::string_view user, std::string_view token);

// The provider's token endpoint URL.
std::string token_endpoint(Provider provider);
// POSTs the form of `pairs` to the client's token endpoint (a request of at most 30 s) and
// returns the reply's JSON, null when the body is not JSON, for a 2xx status, trusting the CAs
// of the PEM file `ca_file` instead of the system's when it is not empty. A refusal fails with
// SignInFailed "{provider} said: {why}"; an unreachable endpoint with Other.
Result<nlohmann::json> post_token(Provider provider, const Client& client,
                                  const std::vector<std::pair<std::string, std::string>>& pairs,
                                  const std::string& ca_file);
// A token reply's "expires_in" when it is a non-negative whole number, else 3600.
int64_t lifetime_of(const nlohmann::json& reply);

// Access tokens in memory, keyed by the account's secret_ref. A token is handed out until 60
// seconds before its lifetime ends. Thread-safe; the lock is held only for a lookup or a store.
class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit TokenCache(Now now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  // Stores the token with expiry now + lifetime - 60 s (now when the lifetime is 60 s or less),
  // replacing any earlier entry for the key.
  void remember(std::string_view key, std::string_view token, int64_t lifetime_seconds);
  // The key's token while now is before its expiry.
  std::optional<std::string> lookup(std::string_view key) const;
  // Replaces the clock; for tests.
  void set_clock(Now now);

 private:
  struct Cached {
    std::string token;
    Clock::time_point expires;
  };

  mutable std::mutex mutex_;
  Now now_;
  std::unordered_map<std::string, Cached> entries_;
};

// A current access token for a "gmail" or "graph" account: the one in `tokens` while it lasts,
// else one redeemed from the account's refresh token in `secrets` at the provider's token
// endpoint (a request of at most 30 s, trusting `ca_file` as post_token does; a rotated refresh
// token is stored first) with the client of `clients`, then cached. Blocks while it refreshes.
// Fails with SignInFailed for an "imap" account or a refusal, Keychain when the refresh token
// cannot be read or replaced, Other when the endpoint cannot be reached; a failure leaves the cache
// as it was.
Result<std::string> access_token(const model::Account& account, TokenCache& tokens,
                                 const ClientSettings& clients, secrets::Store& secrets,
                                 const std::string& ca_file);

}  // namespace vorel::oauth
