// The one-click unsubscribe POST as one HTTP exchange.
#include "core/net/one_click.h"

#include <fmt/format.h>

#include "core/net/http.h"
#include "core/text/unicode.h"
#include "core/unsubscribe/unsubscribe.h"

namespace vorel::net {

namespace {

Error refused(std::string_view why) {
  return Error::other(fmt::format("cannot unsubscribe: {}", why));
}

}  // namespace

Result<void> post_one_click(std::string_view url, const OneClickOptions& options) {
  if (!text::ascii_lower(url).starts_with("https://"))
    return std::unexpected(refused("a one-click request goes only to an https address"));
  // A blank or line break in the address must never reach the request line.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected(refused("the unsubscribe address holds blanks or control characters"));

  net::Url parsed(curl_url());
  if (!parsed) return std::unexpected(Error::other("HTTP client: cannot start"));
  const std::string owned(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
    return std::unexpected(refused("the unsubscribe address is not a valid URL"));
  // The request carries no credentials of any kind, not even ones written into the link.
  char* user = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) {
    curl_free(user);
    return std::unexpected(refused("the unsubscribe address carries a user name"));
  }

  net::Request request{
      .method = "POST",
      .parsed = parsed.get(),
      .protocols = "https",
      .headers = {"Content-Type: application/x-www-form-urlencoded"},
      .body = unsubscribe::kOneClickBody,
      .timeout_seconds = options.timeout_seconds,
      // The answer's body is of no interest; it is read and dropped.
      .keep_body = false,
      .tls = {.ca_file = options.ca_file},
  };
  auto done = net::perform(request);
  if (!done)
    return std::unexpected(Error::other(done.error() == net::SetupFailure::OutOfMemory
                                            ? "HTTP client: out of memory"
                                            : "HTTP client: cannot start"));
  if (done->code != CURLE_OK)
    return std::unexpected(
        Error::other(fmt::format("unsubscribe request failed: {}", done->error)));
  const long status = done->status;
  if (status < 200 || status > 299)
    return std::unexpected(
        Error::other(
            fmt::format("unsubscribe request failed: the list's server answered {}", status))
            .with_http_status(static_cast<int>(status)));
  return {};
}

}  // namespace vorel::net
