// The calendar providers' HTTP layer over core/protocols/net. libcurl never follows a redirect here
// and never sees a password before a server has asked for one: both decisions are taken hop by hop
// below.
#include "core/protocols/calendar/sources/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/protocols/net/base64.h"

namespace vorel::calendar::sources {
namespace {

struct CurlText {
  void operator()(char* p) const { curl_free(p); }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  auto scheme = url_part(url->get(), CURLUPART_SCHEME);
  auto host = url_part(url->get(), CURLUPART_HOST);
  auto port = url_part(url->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{text::ascii_lower(*scheme), text::ascii_lower(*host), *port};
}

bool is_redirect(long status) { return status >= 300 && status <= 399 && status != 304; }

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

bool carries_body(const HttpRequest& r) {
  return !r.body.empty() || r.method == "PUT" || r.method == "POST" || r.method == "PROPFIND" ||
         r.method == "REPORT";
}

std::string host_of(std::string_view url);

// A TLS handshake answered with plain text: OpenSSL reads the start of an HTTP answer as a
// record of an unknown version, or of an impossible length.
bool plain_answer_to_tls(const net::Response& r) {
  if (r.code != CURLE_SSL_CONNECT_ERROR) return false;
  return r.error.find("wrong version number") != std::string::npos ||
         r.error.find("packet length too long") != std::string::npos;
}

// The failure below HTTP in words; the library's own text where there are none better.
std::string transport_failure(std::string_view url, const net::Response& r) {
  if (plain_answer_to_tls(r)) {
    std::string server = host_of(url);
    if (auto parsed = parse_url(url))
      if (auto port = url_part(parsed->get(), CURLUPART_PORT)) server += ":" + *port;
    return fmt::format(
        "the server at {} answered without a secure connection (https); if it only serves plain "
        "http, use its http:// address",
        server);
  }
  return r.error;
}

// One request, no redirect followed, on the blocking pool.
asio::awaitable<Result<HttpResponse>> once(const HttpClient& client, const HttpRequest& request) {
  auto job = [&client, &request]() -> Result<HttpResponse> {
    net::Request http{
        .method = request.method,
        .url = request.url,
        .protocols = "http,https",
        .timeout_seconds = client.timeout_seconds,
        .max_bytes = client.max_body,
        .tls = client.tls,
        .connect_timeout_seconds = client.connect_timeout_seconds,
        .user_agent = std::string(kUserAgent),
    };
    for (const auto& [name, value] : request.headers)
      http.headers.push_back(fmt::format("{}: {}", name, value));
    // No "100 Continue" round trip before a body goes out.
    http.headers.emplace_back("Expect:");
    if (carries_body(request)) http.body = request.body;
    auto done = net::perform(http);
    if (!done)
      return std::unexpected(http_error(done.error() == net::SetupFailure::OutOfMemory
                                            ? "out of memory"
                                            : "cannot start the HTTP client"));
    net::Response& r = *done;
    if (r.too_large)
      return std::unexpected(
          http_error(fmt::format("the answer is larger than {} bytes", client.max_body)));
    if (r.code != CURLE_OK) return std::unexpected(http_error(transport_failure(request.url, r)));
    return HttpResponse{request.url, static_cast<uint16_t>(r.status), std::move(r.headers),
                        std::move(r.body)};
  };
  if (!client.pool) co_return job();
  co_return co_await runtime::run_blocking(*client.pool, std::move(job));
}

// The address a Location header names, resolved against the current one.
std::expected<std::string, std::string> resolve(std::string_view current,
                                                std::string_view location) {
  auto base = parse_url(current);
  if (!base) return std::unexpected(base.error());
  // An empty reference is the current address itself; libcurl would drop its last segment.
  if (location.empty()) {
    curl_url_set(base->get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto same = url_part(base->get(), CURLUPART_URL);
    if (!same) return std::unexpected("the address does not read");
    return *same;
  }
  auto next = parse_url(location, base->get());
  if (!next) return std::unexpected(next.error());
  auto scheme = url_part(next->get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return std::unexpected("only http and https addresses are followed");
  // Credentials a redirect names are never handed to libcurl, which would send them unasked.
  curl_url_set(next->get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(next->get(), CURLUPART_PASSWORD, nullptr, 0);
  auto text = url_part(next->get(), CURLUPART_URL);
  if (!text) return std::unexpected("the address does not read");
  return *text;
}

bool is_auth_header(const Header& h) {
  return text::ascii_iequals(h.first, "Authorization") || text::ascii_iequals(h.first, "Cookie");
}

std::string host_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return "";
  return url_part(parsed->get(), CURLUPART_HOST).value_or("");
}

// Takes the user name and password out of the address; none when it names no user.
std::optional<Credentials> take_userinfo(std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  auto user = url_part(parsed->get(), CURLUPART_USER, CURLU_URLDECODE);
  auto password = url_part(parsed->get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (!user && !password) return std::nullopt;
  curl_url_set(parsed->get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed->get(), CURLUPART_PASSWORD, nullptr, 0);
  if (auto bare = url_part(parsed->get(), CURLUPART_URL)) url = *bare;
  return Credentials{user.value_or(""), password.value_or("")};
}

std::string basic(const Credentials& c) {
  return "Basic " + net::base64(c.login + ":" + c.password);
}

}  // namespace

std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlText> owned(raw);
  return std::string(raw);
}

std::expected<net::Url, std::string> parse_url(std::string_view text, CURLU* base) {
  net::Url url(base ? curl_url_dup(base) : curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string copy(text);
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));
  return url;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // A user name and password in the address (a feed's) are sent only once its own server asks.
  const std::optional<Credentials> in_url = take_userinfo(request.url);
  const std::string home = request.url;
  bool offered = false;
  for (int hops = 0;;) {
    HttpRequest attempt = request;
    if (offered && same_origin(request.url, home))
      attempt.headers.emplace_back("Authorization", basic(*in_url));
    auto answer = co_await once(*this, attempt);
    if (!answer) co_return answer;
    spdlog::debug("{} {}: {}", request.method, redact(request.url), answer->status);
    if (answer->status == 401 && in_url && !offered && same_origin(request.url, home) &&
        secure_for_password(request.url)) {
      offered = true;
      continue;
    }
    auto location = answer->header("Location");
    if (!follow_redirects || !is_redirect(answer->status) || !location || !visible_ascii(*location))
      co_return answer;
    if (hops++ >= max_redirects) co_return std::unexpected(http_error("too many redirects"));
    auto next = resolve(request.url, *location);
    if (!next)
      co_return std::unexpected(
          http_error(fmt::format("redirect to {}: {}", redact(*location), next.error())));
    if (!same_origin(request.url, *next)) std::erase_if(request.headers, is_auth_header);
    request.url = std::move(*next);
  }
}

Result<HttpClient> http_client(bool follow_redirects, asio::thread_pool& pool) {
  if (!net::init())
    return std::unexpected(Error::other("HTTP client: libcurl could not be initialised"));
  HttpClient client;
  client.follow_redirects = follow_redirects;
  client.max_redirects = follow_redirects ? 8 : 0;
  client.pool = &pool;
  return client;
}

Error http_error(std::string_view what) {
  return Error::other(fmt::format("calendar request failed: {}", what));
}

Result<std::string> provider_url(std::string_view url, std::string_view host) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(Error::other(fmt::format("{}: {}", url, parsed.error())));
  const auto scheme = url_part(parsed->get(), CURLUPART_SCHEME);
  const auto got = url_part(parsed->get(), CURLUPART_HOST);
  const auto port = url_part(parsed->get(), CURLUPART_PORT);
  const bool ok =
      scheme == "https" && got && text::ascii_lower(*got) == host && (!port || *port == "443");
  if (!ok)
    return std::unexpected(Error::other(fmt::format(
        "Vorel sends this account's sign-in only to https://{}, not to {}.", host, url)));
  // The default port is dropped, as a URL parser writes the address.
  curl_url_set(parsed->get(), CURLUPART_PORT, nullptr, 0);
  auto text = url_part(parsed->get(), CURLUPART_URL);
  if (!text) return std::unexpected(Error::other(fmt::format("{}: unreadable address", url)));
  return *text;
}

std::string percent_encode(std::string_view in, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    const bool bare = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      kept.find(c) != std::string_view::npos;
    if (bare) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string encode(std::string_view in) { return percent_encode(in, "-._~"); }

std::string with_join_link(const model::EventData& event) {
  const std::string& description = event.description;
  if (!event.meeting) return description;
  const std::string& link = event.meeting->join_url;
  if (description.find(link) != std::string::npos) return description;
  if (text::trim(description).empty()) return link;
  if (!event.description_html) return link + "\n\n" + description;
  // Only what could end the quoted href or open a tag is escaped; ">" and "'" stay as written.
  std::string escaped;
  escaped.reserve(link.size());
  for (char c : link) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '"')
      escaped += "&quot;";
    else if (c == '<')
      escaped += "&lt;";
    else
      escaped.push_back(c);
  }
  return fmt::format("<p><a href=\"{0}\">{0}</a></p>{1}", escaped, description);
}

std::string redact(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return "(an unreadable address)";
  const bool had_query = url_part(parsed->get(), CURLUPART_QUERY).has_value();
  for (CURLUPart p :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(parsed->get(), p, nullptr, 0);
  auto text = url_part(parsed->get(), CURLUPART_URL);
  if (!text) return "(an unreadable address)";
  return had_query ? *text + "?…" : *text;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = origin_of(a);
  auto y = origin_of(b);
  return x && y && *x == *y;
}

bool secure_for_password(std::string_view url) {
  auto o = origin_of(url);
  if (!o) return false;
  if (o->scheme == "https") return true;
  if (o->scheme != "http") return false;
  if (o->host == "localhost" || o->host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, o->host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, int retry,
                                std::chrono::seconds cap) {
  std::chrono::seconds wait{int64_t{2} << std::min(retry, 30)};
  if (retry_after && !retry_after->empty() && visible_ascii(*retry_after)) {
    std::string_view v = *retry_after;
    if (v.starts_with('+')) v.remove_prefix(1);
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    const bool digits = !v.empty() && v.front() >= '0' && v.front() <= '9';
    if (digits && ec == std::errc() && end == v.data() + v.size())
      wait = std::chrono::seconds(
          static_cast<int64_t>(std::min<uint64_t>(seconds, static_cast<uint64_t>(cap.count()))));
  }
  return std::min(wait, cap);
}

namespace {
std::string asked_key(std::string_view login, std::string_view origin) {
  std::string key(login);
  key += '\n';
  key += origin;
  return key;
}
}  // namespace

bool AskedOrigins::contains(std::string_view login, std::string_view origin) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(asked_key(login, origin));
}

void AskedOrigins::insert(std::string_view login, std::string_view origin) {
  std::lock_guard lock(mutex_);
  keys_.insert(asked_key(login, origin));
}

asio::awaitable<Result<HttpResponse>> exchange(const HttpClient& client, HttpRequest request,
                                               const ExchangeRules& rules, runtime::Clock& clock) {
  const std::vector<Header> extra = request.headers;
  // Origins whose server asked for the password: later hops there carry it at once rather than
  // being refused again.
  AskedOrigins own;
  AskedOrigins& asked = rules.asked ? *rules.asked : own;
  const std::string login = rules.credentials ? rules.credentials->login : std::string();
  auto origin_key = [](std::string_view url) {
    auto o = origin_of(url);
    return o ? fmt::format("{}://{}:{}", o->scheme, o->host, o->port) : std::string();
  };
  auto may_send = [&](std::string_view url) {
    return rules.credentials && rules.trusted && rules.trusted(url) && secure_for_password(url);
  };
  int requests = 0;
  int retries = 0;
  while (true) {
    if (requests >= rules.max_requests)
      co_return std::unexpected(Error::other(
          fmt::format("{} {}: too many redirects", rules.provider, redact(request.url))));
    ++requests;
    request.headers = extra;
    const bool with_password =
        asked.contains(login, origin_key(request.url)) && may_send(request.url);
    if (with_password) request.headers.emplace_back("Authorization", basic(*rules.credentials));
    auto answer = co_await once(client, request);
    if (!answer) co_return answer;
    spdlog::debug("{} {}: {}", request.method, redact(request.url), answer->status);
    const uint16_t status = answer->status;
    if (is_redirect(status)) {
      auto location = answer->header("Location");
      if (!location || !visible_ascii(*location))
        co_return std::unexpected(Error::other(fmt::format("{} {}: redirect without an address",
                                                           rules.provider, redact(request.url))));
      auto next = resolve(request.url, *location);
      if (!next)
        co_return std::unexpected(Error::other(
            fmt::format("{} redirect to {}: {}", rules.provider, redact(*location), next.error())));
      request.url = std::move(*next);
      continue;
    }
    if (status == 401) {
      const std::string key = origin_key(request.url);
      if (!with_password && !asked.contains(login, key) && may_send(request.url)) {
        asked.insert(login, key);
        continue;
      }
      if (rules.credentials && rules.trusted && rules.trusted(request.url) &&
          !secure_for_password(request.url))
        co_return std::unexpected(Error::sign_in_failed(fmt::format(
            "{} asked for the password over an unencrypted connection. Vorel sends it only over "
            "https; enter the server's https address under Advanced.",
            host_of(request.url))));
      co_return std::unexpected(Error::sign_in_failed(
          rules.refused ? rules.refused(request.url)
                        : fmt::format("{} refused the account's password.", host_of(request.url))));
    }
    if ((status == 429 || status == 503) && retries < rules.max_retries) {
      ++retries;
      const auto wait = retry_wait(answer->header("Retry-After"), retries, rules.max_wait);
      spdlog::info("{} {} asks to wait; trying again in {} s", rules.provider, redact(request.url),
                   wait.count());
      co_await clock.wait(std::chrono::duration_cast<std::chrono::milliseconds>(wait), nullptr);
      continue;
    }
    co_return answer;
  }
}

}  // namespace vorel::calendar::sources
