// Signing in to Gmail and Microsoft 365 through the browser: the authorisation-code flow with
// PKCE and a loopback redirect. A sign-in starts by binding listeners on the loopback addresses
// and building the authorisation URL; finishing waits for the browser's redirect (or pasted text),
// exchanges the code for tokens, checks the grant and reads the signed-in address from the ID
// token. The account row and the keychain entry are written afterwards by save_account or
// save_grant.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/data/store/db/store.h"
#include "core/protocols/oauth/oauth.h"

namespace vorel::oauth {

// The result of a finished sign-in.
struct SignedIn {
  std::string address;  // from the ID token
  std::string name;     // from the ID token, empty when absent
  std::string refresh_token;
  std::string access_token;  // empty when the reply had none
  uint64_t expires_in = 3600;
  bool operator==(const SignedIn&) const = default;
};

// A second way for the code to arrive: the front end sends the text the user pasted (the
// address the browser ended on). Safe to send to from any thread.
using PasteInput = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;

// A sign-in waiting for its redirect. Owns the bound listeners until it is finished or dropped.
class Pending {
 public:
  // An empty sign-in with no listeners; finishing it fails. Results need a default value.
  Pending() = default;
  Pending(Pending&&) = default;
  Pending& operator=(Pending&&) = default;

  const std::string& url() const { return url_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  const std::string& state() const { return state_; }
  uint16_t port() const { return port_; }
  Provider provider() const { return provider_; }
  bool calendar() const { return calendar_; }
  const std::optional<std::string>& login_hint() const { return login_hint_; }

  // Waits up to the time limit (ten minutes) for the browser's redirect, then exchanges the code
  // at the token endpoint and checks the reply. The browser is answered only once the reply has
  // been judged: "You're signed in" after a successful exchange, the failure otherwise. The
  // blocking exchange runs on `blocking` when given, else on the calling thread. Consumes the
  // sign-in; its listeners close when this ends.
  asio::awaitable<Result<SignedIn>> finish(asio::thread_pool* blocking = nullptr) &&;
  // The same, also taking pasted text from `paste`, read like a redirect's target; whichever
  // arrives first is used.
  asio::awaitable<Result<SignedIn>> finish_or_paste(PasteInput& paste,
                                                    asio::thread_pool* blocking = nullptr) &&;

  // The code of a redirect's query, or SignInFailed: a state that differs from this sign-in's,
  // the provider's error, or no code.
  Result<std::string> code_from_query(const std::map<std::string, std::string>& query) const;

  // Replaces the ten-minute wait; for tests.
  void set_time_limit(std::chrono::steady_clock::duration limit) { time_limit_ = limit; }
  // Replaces the time a browser connection has to send its request; for tests.
  void set_read_limit(std::chrono::steady_clock::duration limit) { read_limit_ = limit; }
  // The PEM file the code exchange trusts instead of the system's roots, as token refreshes do;
  // empty for the system's.
  void set_ca_file(std::string ca_file) { ca_file_ = std::move(ca_file); }

 private:
  friend asio::awaitable<Result<Pending>> start(Provider, Client, std::optional<std::string>, bool,
                                                uint16_t);
  friend struct Finishing;
  explicit Pending(std::vector<asio::ip::tcp::acceptor> listeners)
      : listeners_(std::move(listeners)) {}

  // 127.0.0.1, then ::1 where the machine has it, on the same port.
  std::vector<asio::ip::tcp::acceptor> listeners_;
  Provider provider_ = Provider::Google;
  Client client_;
  std::string redirect_uri_;
  std::string verifier_;
  std::string state_;
  std::string url_;
  bool calendar_ = false;
  std::optional<std::string> login_hint_;
  std::string ca_file_;
  uint16_t port_ = 0;
  std::chrono::steady_clock::duration time_limit_ = std::chrono::seconds(600);
  std::chrono::steady_clock::duration read_limit_ = std::chrono::seconds(10);
};

// Binds listeners on 127.0.0.1 and ::1 (where the machine has IPv6) with one port, `port` or,
// for 0, one the system picks; makes the verifier and the state, and builds the URL. The
// redirect goes to "127.0.0.1" for Google and "localhost" for Microsoft, which a browser may
// resolve to either address. Fails with Io when a port cannot be bound (also when ::1 has that
// port taken), Other without randomness.
asio::awaitable<Result<Pending>> start(Provider provider, Client client,
                                       std::optional<std::string> login_hint, bool calendar,
                                       uint16_t port);
// A new sign-in: no login hint, no calendar.
asio::awaitable<Result<Pending>> begin(Provider provider, Client client, uint16_t port = 0);
// Calendar consent for an existing "gmail" or "graph" account, hinted with its address. An
// "imap" account fails with SignInFailed.
asio::awaitable<Result<Pending>> begin_calendar(const model::Account& account, Client client);

// The PKCE S256 challenge of a verifier: base64url, unpadded, of its SHA-256.
std::string code_challenge(std::string_view verifier);
// `bytes` bytes from the system's random source as unpadded base64url (32 give 43 characters).
// Fails with Other "no randomness: {}".
Result<std::string> random_url_safe(std::size_t bytes);
// The provider's authorisation URL for this request.
std::string authorize_url(Provider provider, std::string_view client_id,
                          std::string_view redirect_uri, std::string_view verifier,
                          std::string_view state, bool calendar,
                          const std::optional<std::string>& login_hint);

// The query of a request target or pasted address: the pieces after the first "?", split at
// "&", keys as written and values percent-decoded; pieces without "=" are skipped and a later
// key wins. No "?" gives an empty map.
std::map<std::string, std::string> query_of(std::string_view text);
// "+" as a space and "%XX" as its byte; anything else, a lone "%" too, is kept. Invalid UTF-8 in
// the result becomes U+FFFD.
std::string percent_decode(std::string_view text);
// The claims of a JWT (its second part, base64url JSON), or none. The signature is not checked:
// the token comes straight from the token endpoint over TLS.
std::optional<nlohmann::json> jwt_claims(std::string_view token);

// The checks a sign-in makes on the token endpoint's reply to its code: a refresh token, the
// scopes the provider must have granted, the address (matching `login_hint` without ASCII case
// when there is one). Fails with SignInFailed.
Result<SignedIn> read_token_reply(Provider provider, bool calendar,
                                  const std::optional<std::string>& login_hint,
                                  const nlohmann::json& reply);

// Finds the account of this provider with the signed-in address (ASCII case ignored) or inserts
// one, then stores the refresh token in `secrets` under its secret_ref and caches the access
// token in `tokens`. A row inserted here is removed again when the keychain refuses the token.
Result<model::Account> save_account(const store::Store& store, Provider provider,
                                    const SignedIn& signed_in, secrets::Store& secrets,
                                    TokenCache& tokens);
// Replaces the account's refresh token in `secrets` and caches the access token in `tokens`.
Result<void> save_grant(const model::Account& account, const SignedIn& signed_in,
                        secrets::Store& secrets, TokenCache& tokens);

}  // namespace vorel::oauth
