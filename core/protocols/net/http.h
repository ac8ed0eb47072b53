// The one place the core drives libcurl: owners for its handles and lists, the options every
// transfer shares, the wording of a failed transfer, and a blocking HTTP request that collects
// the answer. Callers word their own errors around what comes back here.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel::net {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Starts libcurl's global state once per process; false when that failed.
bool init();

// Adds a line to the list; false (the list unchanged) when out of memory.
bool append(Slist& list, const char* line);

// Options every transfer takes: failures worded into errbuf (CURL_ERROR_SIZE bytes, cleared
// here), no signals, no verbose output.
void set_common(CURL* h, char* errbuf);

struct Tls {
  // False only where the user accepted a server's unverified certificate.
  bool verify_peer = true;
  // A PEM file of extra trust anchors; empty for the system's trust alone.
  std::string ca_file;
};

// The certificate checks of a TLS connection. The host name is checked even when the issuer is
// not: a self-signed certificate is accepted, one made for another server is not.
void set_tls(CURL* h, const Tls& tls);

// libcurl's words for a failed transfer: the error buffer when it holds any, else the code's text.
std::string failure_text(CURLcode code, const char* errbuf);

// The standard reason phrase of an HTTP status ("Not Found" for 404); empty for a status
// without one here.
std::string_view reason_phrase(long status);

struct Request {
  // "GET", "POST" or any other method; only a POST carries no method override.
  std::string method = "GET";
  // The address; `parsed` (when set) is used instead, as already read by curl's URL parser.
  std::string url;
  CURLU* parsed = nullptr;
  // The schemes allowed, e.g. "https"; empty for "https" when url starts with "https://", else
  // "http" (plain http is for a loopback stand-in only).
  std::string protocols;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // Sent as the request body when set.
  std::optional<std::string_view> body;
  // A bearer token sent with HTTP's Bearer authentication, which libcurl never hands to another
  // host; none when empty.
  std::string bearer;
  // Asks for a compressed answer and decodes it.
  bool accept_encoding = false;
  // The whole request, connection included.
  long timeout_seconds = 30;
  // Redirects followed, each over one of `protocols` with the method and body kept; 0 follows
  // none.
  long max_redirects = 0;
  // Asked before every connection, redirects' included, with the address about to be dialled;
  // false refuses it and fails the exchange with address_refused set. Every address when unset.
  std::function<bool(const sockaddr*)> allow_address;
  // The most body bytes kept; 0 for no bound.
  std::size_t max_bytes = 0;
  // False drops the answer's body as it arrives.
  bool keep_body = true;
  Tls tls;
  // The time allowed to connect; 0 keeps libcurl's own.
  long connect_timeout_seconds = 0;
  // A transfer that moves less than one byte a second for this long is given up; 0 never.
  long stall_seconds = 0;
  // Sent as the User-Agent header when set.
  std::string user_agent;
  // When set, body pieces go here as they arrive, with the status of the answer they belong to,
  // instead of into the response; false ends the transfer (the response is then `stopped`).
  std::function<bool(long status, std::string_view piece)> on_body;
  // When set, the transfer is watched and ended within a few milliseconds once this turns true
  // (the response is then `stopped`).
  const std::atomic<bool>* stop = nullptr;
};

// What one exchange brought back.
struct Response {
  CURLcode code = CURLE_OK;
  // failure_text() when code is not CURLE_OK.
  std::string error;
  // The status of the last status line; 0 when none arrived, also when a redirect was followed
  // and its target never answered.
  long status = 0;
  // The final answer's Retry-After value, trimmed.
  std::optional<std::string> retry_after;
  // The final answer's header lines as (name, value), values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body went past max_bytes; the transfer stopped there.
  bool too_large = false;
  // allow_address refused an address, so nothing was sent there.
  bool address_refused = false;
  // The caller ended the transfer through on_body or stop.
  bool stopped = false;
};

enum class SetupFailure { CannotStart, OutOfMemory };

// One blocking HTTP exchange: no proxy for loopback addresses, redirects only as asked. Fails only
// when the client cannot be set up; transport failures come back in the response's code.
std::expected<Response, SetupFailure> perform(const Request& request);

}  // namespace vorel::net
