// The pure rules of a Graph request.
#include "core/protocols/graph/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "core/base/text/unicode.h"
#include "core/protocols/graph/convert.h"
#include "core/protocols/net/http.h"

namespace vorel::graph {
namespace {

// Decides where a Graph request goes and how long a throttled one waits. resolve appends relative
// paths to the base and lets a complete address through only when its origin, as libcurl parses
// it, equals the base's. retry_wait turns a Retry-After value or the attempt number into a bounded
// wait. Nothing here sends a request or keeps state.
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool has_user = false;
};

// Copies one component out of the parsed address and frees libcurl's own string. A component the
// address lacks gives nullopt, which is the normal case for user and password.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

std::optional<Origin> origin(std::string_view address) {
  net::Url url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME, 0);
  auto host = part(url.get(), CURLUPART_HOST, 0);
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Origin o{text::ascii_lower(*scheme), text::ascii_lower(*host), *port};
  o.has_user = part(url.get(), CURLUPART_USER, 0).has_value() ||
               part(url.get(), CURLUPART_PASSWORD, 0).has_value();
  return o;
}

// A complete address: a scheme (letter, then letters, digits, "+", "-", ".") and "://".
bool absolute(std::string_view path) {
  const size_t colon = path.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto scheme = path.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

Result<std::string> resolve(std::string_view base, std::string_view path) {
  if (!absolute(path)) return fmt::format("{}{}", base, path);
  auto ours = origin(base);
  auto theirs = origin(path);
  if (!theirs) return std::unexpected(http_error(fmt::format("not a valid address: {}", path)));
  if (!ours || theirs->has_user || theirs->scheme != ours->scheme || theirs->host != ours->host ||
      theirs->port != ours->port)
    return std::unexpected(
        http_error(fmt::format("refusing to follow a link to another host: {}", theirs->host)));
  return std::string(path);
}

bool throttled(long status) { return status == 429 || status == 503 || status == 504; }

std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, int attempt) {
  // Without a usable header the wait doubles: attempt 0 gives 2 seconds, attempt 3 gives 16.
  std::chrono::seconds wait{int64_t{2} << attempt};
  if (retry_after) {
    std::string_view v = text::trim(*retry_after);
    if (v.starts_with('+')) v.remove_prefix(1);
    uint64_t seconds = 0;
    // Parsing must reach the end of the text, so "7s" falls back. The cap is applied while the
    // number is still unsigned, since a huge value could turn negative as a signed count of
    // seconds.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    const bool plain = !v.empty() && std::isdigit(static_cast<unsigned char>(v.front()));
    // Digits that do not fit in 64 bits are no number of seconds: the fallback applies.
    if (plain && end == v.data() + v.size() && ec == std::errc())
      wait = std::chrono::seconds(std::min<uint64_t>(seconds, 120));
  }
  return std::min(wait, kMaxRetryWait);
}

}  // namespace vorel::graph
