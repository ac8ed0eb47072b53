// The CalDAV connection: choosing the account's server, the trust rule for its password, and the
// request shapes every CalDAV operation is built from. Redirects, the wait for a server to ask
// for the password, and rate-limit retries are the provider exchange's (http.h); this file says
// where the password may go and how a refusal reads.
#include "core/protocols/calendar/sources/caldav/caldav.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cassert>
#include <expected>

#include "core/base/text/unicode.h"
#include "core/protocols/net/http.h"

namespace vorel::calendar::sources::caldav {
namespace {

// The public names of the two presets.
constexpr std::string_view kICloudMailSuffix = "mail.me.com";
constexpr std::string_view kICloudServer = "https://caldav.icloud.com/";
constexpr std::string_view kICloudDomain = "icloud.com";
constexpr std::string_view kFastmailDomain = "fastmail.com";
constexpr std::string_view kFastmailServer = "https://caldav.fastmail.com/";

// The serialised address without a user name or password, which libcurl would otherwise send
// before any server asked. Its host is lower-cased: libcurl keeps the letters as typed, and an
// address typed "https://Dav.Example.com/" must still trust its own server's redirects.
std::expected<std::string, std::string> bare_text(CURLU* url) {
  curl_url_set(url, CURLUPART_USER, nullptr, 0);
  curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
  if (auto host = url_part(url, CURLUPART_HOST)) {
    const std::string lower = text::ascii_lower(*host);
    if (lower != *host) curl_url_set(url, CURLUPART_HOST, lower.c_str(), 0);
  }
  auto text = url_part(url, CURLUPART_URL);
  if (!text) return std::unexpected("the address does not read");
  return *text;
}

struct SchemeHost {
  std::string scheme;
  std::string host;
};

std::optional<SchemeHost> scheme_host(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return SchemeHost{text::ascii_lower(url_part(url->get(), CURLUPART_SCHEME).value_or("")),
                    text::ascii_lower(url_part(url->get(), CURLUPART_HOST).value_or(""))};
}

bool in_icloud(std::string_view host) {
  return host == kICloudDomain ||
         (host.size() > kICloudDomain.size() && host.ends_with(kICloudDomain) &&
          host[host.size() - kICloudDomain.size() - 1] == '.');
}

// A typed address as an error may show it: whatever stands before an '@' in its authority
// could be a password.
std::string without_userinfo(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", start);
  const auto at = text.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

[[maybe_unused]] bool is_token(std::string_view method) {
  return !method.empty() && std::ranges::all_of(method, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool visible_ascii(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// The charset parameter of a Content-Type value, unquoted; empty when it names none.
std::string charset_of(std::string_view content_type) {
  const std::string lower = text::ascii_lower(content_type);
  for (std::size_t at = lower.find(';'); at != std::string::npos; at = lower.find(';', at + 1)) {
    std::string_view param = text::trim(std::string_view(lower).substr(at + 1));
    if (!param.starts_with("charset")) continue;
    param = text::trim(param.substr(7));
    if (!param.starts_with('=')) continue;
    param = text::trim(param.substr(1));
    param = param.substr(0, param.find(';'));
    param = text::trim(param);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"')
      param = param.substr(1, param.size() - 2);
    return std::string(param);
  }
  return {};
}

// The body as UTF-8: decoded from the named charset, bytes that do not decode replaced.
std::string body_text(const HttpResponse& answer) {
  const std::string charset = charset_of(answer.header("Content-Type").value_or(""));
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" ||
      answer.body.size() > static_cast<std::size_t>(INT32_MAX))
    return text::lossy_utf8(answer.body);
  icu::UnicodeString decoded(answer.body.data(), static_cast<int32_t>(answer.body.size()),
                             charset.c_str());
  if (decoded.isBogus()) return text::lossy_utf8(answer.body);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

}  // namespace

Result<std::string> join(std::string_view base, std::string_view href) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::other(fmt::format("CalDAV href {}: {}", href, why)));
  };
  auto parsed_base = parse_url(base);
  if (!parsed_base) return fail(parsed_base.error());
  // libcurl encodes a raw space in a relative href but refuses one in an absolute href, which
  // servers write for calendars named with spaces; a browser reads both alike.
  std::string spaced;
  for (char c : href) spaced += c == ' ' ? std::string("%20") : std::string(1, c);
  auto joined = parse_url(spaced, parsed_base->get());
  if (!joined) return fail(joined.error());
  const auto scheme = url_part(joined->get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail("only http and https addresses are used");
  auto text = bare_text(joined->get());
  if (!text) return fail(text.error());
  return *text;
}

std::string path_escape(std::string_view name) {
  return percent_encode(name, "-._~!$&'()*+,;=:@/");
}

Error server_refused(std::string_view doing, const Reply& reply) {
  constexpr std::size_t kWordsLimit = 200;
  std::string_view words = text::trim(reply.text);
  words = text::trim(words.substr(0, words.find_first_of("\r\n")));
  if (words.starts_with('<')) words = {};  // an HTML page or an XML error reads as nothing
  std::string said;
  if (!words.empty()) {
    const std::string_view cut = text::cut_utf8(words, kWordsLimit);
    said = fmt::format(" ({}{})", cut, cut.size() < words.size() ? "…" : "");
  }
  return Error::other(
      fmt::format("Couldn't {}: the server answered {}{}.", doing, reply.status, said));
}

Error no_server(std::string_view address) {
  const auto at = address.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? address : address.substr(at + 1);
  return Error::other(fmt::format(
      "No CalDAV server answered for {}. Enter its CalDAV address under Advanced.", domain));
}

Result<std::optional<std::string>> typed_address(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::optional<std::string>();
  auto fail = [&](std::string_view why) {
    return std::unexpected(
        Error::other(fmt::format("CalDAV address {}: {}", without_userinfo(trimmed), why)));
  };
  auto parsed = parse_url(trimmed);
  if (!parsed) return fail(parsed.error());
  const auto scheme = url_part(parsed->get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail("only http and https addresses are used");
  if (url_part(parsed->get(), CURLUPART_HOST).value_or("").empty()) return fail("no server named");
  auto bare = bare_text(parsed->get());
  if (!bare) return fail(bare.error());
  return std::optional<std::string>(std::move(*bare));
}

Result<CalDav> CalDav::make(const vorel::model::Account& account,
                            std::optional<std::string_view> typed, secrets::Store& keychain,
                            asio::thread_pool& pool, std::shared_ptr<runtime::Clock> clock) {
  const std::string host = text::ascii_lower(account.imap_host);
  const auto at = account.address.rfind('@');
  const std::string domain =
      at == std::string::npos ? std::string() : text::ascii_lower(account.address.substr(at + 1));
  const bool fastmail = host.ends_with(kFastmailDomain);
  bool guessed = false;
  std::string candidate;
  if (typed)
    candidate = std::string(*typed);
  else if (host.ends_with(kICloudMailSuffix))
    candidate = std::string(kICloudServer);
  else if (fastmail)
    candidate = std::string(kFastmailServer);
  else if (!domain.empty()) {
    candidate = fmt::format("https://{}/", domain);
    guessed = true;
  } else
    return std::unexpected(no_server(account.address));

  auto parsed = parse_url(candidate);
  std::expected<std::string, std::string> server =
      parsed ? bare_text(parsed->get()) : std::unexpected(parsed.error());
  if (!server)
    return std::unexpected(Error::other(
        fmt::format("CalDAV address {}: {}", without_userinfo(candidate), server.error())));

  auto client = http_client(false, pool);
  if (!client) return std::unexpected(client.error());
  auto password = secrets::lookup(keychain, account.secret_ref);
  // No entry is something a person can mend, and is said so; a store that cannot be reached
  // keeps its own words.
  if (!password && password.error().missing)
    return std::unexpected(Error::other(fmt::format(
        "Vorel has no password for {} in your keyring. Type it under Password on the account's "
        "page in Settings and save, then turn its calendar on again.",
        account.address)));
  if (!password) return std::unexpected(secrets::to_error(password.error()));

  CalDav made;
  made.login_ = account.username;
  made.password_ = std::move(*password);
  made.servers_ = {std::move(*server)};
  made.address_ = account.address;
  made.client_ = *client;
  made.fastmail_ = fastmail;
  made.guessed_ = guessed;
  made.clock_ = std::move(clock);
  return made;
}

bool CalDav::trusted(std::string_view url) const {
  const auto asked = scheme_host(url);
  if (!asked) return false;
  return std::ranges::any_of(servers_, [&](const std::string& server) {
    const auto home = scheme_host(server);
    if (!home) return false;
    if (home->scheme == asked->scheme && home->host == asked->host) return true;
    return home->scheme == "https" && in_icloud(home->host) && asked->scheme == "https" &&
           in_icloud(asked->host);
  });
}

std::string CalDav::refused(std::string_view url) const {
  const auto where = scheme_host(url);
  const std::string host = where ? where->host : std::string();
  if (!trusted(url))
    return fmt::format(
        "{} asked for a password Vorel only sends to the account's own server. Enter its CalDAV "
        "address under Advanced.",
        host);
  if (fastmail_)
    return "Fastmail refused the password for calendars. An app password made for mail only "
           "doesn't cover them; make one that includes CalDAV.";
  return fmt::format("{} refused the account's password for calendars.", host);
}

asio::awaitable<Result<Reply>> CalDav::exchange(std::string method, std::string url,
                                                std::vector<Header> headers,
                                                std::string body) const {
  assert(is_token(method));
  // The password goes only once the server answers 401: a server guessed from the mail domain
  // may be a plain web site that never asked for it. Plain http gets it only on loopback.
  ExchangeRules rules;
  rules.provider = "CalDAV";
  rules.credentials = Credentials{login_, password_};
  rules.trusted = [this](std::string_view at) { return trusted(at); };
  rules.refused = [this](std::string_view at) { return refused(at); };
  rules.asked = asked_.get();
  // Named, not a temporary in the co_await: GCC 12 frees such temporaries twice.
  HttpRequest request{std::move(method), std::move(url), std::move(headers), std::move(body)};
  auto answer = co_await sources::exchange(client_, std::move(request), rules, *clock_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Reply reply{answer->url, answer->status, std::nullopt, body_text(*answer)};
  if (auto etag = answer->header("ETag"); etag && visible_ascii(*etag))
    reply.etag = std::string(*etag);
  co_return reply;
}

asio::awaitable<Result<Reply>> CalDav::send(std::string method, std::string url, std::string depth,
                                            std::string body) const {
  std::vector<Header> headers;
  headers.emplace_back("Depth", std::move(depth));
  headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  co_return co_await exchange(std::move(method), std::move(url), std::move(headers),
                              std::move(body));
}

asio::awaitable<Result<std::pair<std::string, dav::MultiStatus>>> CalDav::propfind(
    std::string url, std::string depth, std::string body) const {
  auto reply = co_await send("PROPFIND", std::move(url), std::move(depth), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The protocol's verb and a bare number told a person nothing they could act on.
  if (reply->status != 207)
    co_return std::unexpected(server_refused(fmt::format("read {}", redact(reply->url)), *reply));
  auto read = dav::multistatus(reply->text);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::pair{std::move(reply->url), std::move(*read)};
}

asio::awaitable<Result<std::optional<std::pair<std::string, std::string>>>> CalDav::versioned(
    std::string url, std::string action) const {
  auto reply = co_await exchange("GET", url, {}, "");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 404 || reply->status == 410)
    co_return std::optional<std::pair<std::string, std::string>>();
  if (reply->status != 200)
    co_return std::unexpected(
        Error::other(fmt::format("CalDAV GET {}: {}", redact(url), reply->status)));
  if (!reply->etag)
    co_return std::unexpected(Error::other(fmt::format(
        "Your calendar server gives this meeting no version tag (ETag), so Vorel can't tell "
        "whether it changed and leaves it alone. {} in another calendar app.",
        action)));
  co_return std::pair{std::move(reply->text), std::move(*reply->etag)};
}

asio::awaitable<Result<RemoveOutcome>> CalDav::delete_object(std::string url,
                                                             std::string etag) const {
  std::vector<Header> headers;
  headers.emplace_back("If-Match", std::move(etag));
  auto reply = co_await exchange("DELETE", url, std::move(headers), "");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const uint16_t status = reply->status;
  if ((status >= 200 && status <= 299) || status == 404 || status == 410) co_return Removed{};
  if (status == 412) co_return Gone{Gone::Kind::Changed, std::nullopt};
  co_return std::unexpected(Error::other(
      fmt::format("CalDAV DELETE {}: {} {}", redact(url), status, text::trim(reply->text))));
}

}  // namespace vorel::calendar::sources::caldav
