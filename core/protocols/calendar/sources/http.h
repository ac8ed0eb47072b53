// The HTTP layer every calendar provider shares: the client (libcurl through core/protocols/net, on
// the blocking pool, http and https only, redirects followed here so that credentials never travel
// to another origin), the wording of failed requests, the rule that keeps a sign-in token on its
// own host, URL escaping, and the one exchange loop with the redirect budget, the password sent
// only once a server asks for it, and the waits of rate-limited answers.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/runtime/clock.h"
#include "core/data/calendar/model/event.h"
#include "core/protocols/net/http.h"

namespace vorel::calendar::sources {

inline constexpr std::string_view kUserAgent = "Vorel/0.1.0";

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra headers in the order they go out.
  std::vector<Header> headers;
  // Sent as the body when not empty, and always with PUT, POST, PROPFIND and REPORT.
  std::string body;
};

struct HttpResponse {
  // The address that gave this answer, after any redirects followed.
  std::string url;
  uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A provider's HTTP client. Cheap to copy; its requests run on `pool`, which must outlive it.
struct HttpClient {
  bool follow_redirects = true;
  int max_redirects = 8;
  long connect_timeout_seconds = 15;
  long timeout_seconds = 120;
  // The most body bytes read; a longer answer fails the request.
  std::size_t max_body = 64 * 1024 * 1024;
  net::Tls tls;
  asio::thread_pool* pool = nullptr;

  // One request. With follow_redirects, a redirect (any 3xx but 304 that names a Location) is
  // followed with the same method, headers and body, at most max_redirects times; a hop to
  // another origin (scheme, host, port) leaves the Authorization and Cookie headers behind. A
  // user name and password in the address are taken out of it and sent only when its own server
  // answers 401, over https or to loopback, once. A status is never a failure; transport
  // failures read "calendar request failed: {}".
  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
};

// The client a provider makes: redirects followed (at most 8) or not at all, 15 s to connect,
// 120 s per request, the user agent "Vorel/0.1.0". Fails with "HTTP client: {}".
Result<HttpClient> http_client(bool follow_redirects, asio::thread_pool& pool);

// An address parsed by libcurl (resolved against `base` when given), or the parser's words.
std::expected<net::Url, std::string> parse_url(std::string_view text, CURLU* base = nullptr);
// One part of a parsed address, none when it has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned flags = 0);

// "calendar request failed: {}" around the client's own words.
Error http_error(std::string_view what);

// The address of a request that carries a sign-in token: `url` as parsed, accepted only when it is
// https on exactly `host` with no port but the default.
Result<std::string> provider_url(std::string_view url, std::string_view host);

// Percent-encodes, with upper-case digits, every byte but ASCII letters, digits and `kept`.
std::string percent_encode(std::string_view text, std::string_view kept);

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Percent-encodes every byte but ASCII letters, digits and "-._~", so that the result stands as
// one path segment or one query value.
std::string encode(std::string_view text);

// The description an event is written with: its online meeting's join link first unless the
// description already holds it (as a link paragraph when the description is HTML).
std::string with_join_link(const model::EventData& event);

// The address as logs and messages may show it: without user name, password, query or fragment
// (a query is shown as "?…"), since any of them may hold a secret.
std::string redact(std::string_view url);

// Whether `url` names the same scheme, host and port as `base` (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

// Plain http goes only to loopback; everything else needs https.
bool secure_for_password(std::string_view url);

// Basic credentials of an account.
struct Credentials {
  std::string login;
  std::string password;
};

// Origins whose server has asked for a login's password. Exchanges that share one send the
// password there with their first request instead of being refused once more; nothing goes to an
// origin that has not asked. Safe to share between threads.
class AskedOrigins {
 public:
  bool contains(std::string_view login, std::string_view origin) const;
  void insert(std::string_view login, std::string_view origin);

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> keys_;
};

// How `exchange` treats one provider's server.
struct ExchangeRules {
  // Names the provider in its errors: "{provider} {url}: too many redirects".
  std::string provider = "CalDAV";
  // Requests one exchange may send: redirects, the repeat with a password and retries share it.
  int max_requests = 10;
  // 429 and 503 answers retried, and the longest wait before each.
  int max_retries = 3;
  std::chrono::seconds max_wait{30};
  std::optional<Credentials> credentials;
  // Where earlier exchanges learnt that the password is wanted; this exchange alone when unset.
  AskedOrigins* asked = nullptr;
  // Whether the password may go to an address; nothing is trusted when unset.
  std::function<bool(std::string_view url)> trusted;
  // The sign-in error's text for a 401 at an address; "{host} refused the account's password."
  // when unset.
  std::function<std::string(std::string_view url)> refused;
};

// The wait a rate-limited answer asks for before retry number `retry` (1-based): the Retry-After
// header when it is a whole number of seconds, else 2 shifted left by `retry`; at most `cap`.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, int retry,
                                std::chrono::seconds cap);

// One request on a client that follows no redirects itself. Redirects are followed here with the
// same method, headers and body; a 401 from a trusted https (or loopback) address is answered
// once with the credentials, which no request carries before a server asks for them; 429 and 503
// are retried after waits on `clock`. Any other status, and a 429 or 503 past the retries, comes
// back as the answer. Failures: "{provider} {url}: too many redirects", "{provider} {url}:
// redirect without an address", "{provider} redirect to {}: {}", a refused or unsafe password
// as the sign-in error, and the client's transport failures.
asio::awaitable<Result<HttpResponse>> exchange(const HttpClient& client, HttpRequest request,
                                               const ExchangeRules& rules, runtime::Clock& clock);

}  // namespace vorel::calendar::sources
