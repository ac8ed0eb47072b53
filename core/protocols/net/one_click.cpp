// The one-click unsubscribe POST as one HTTP exchange.
#include "core/protocols/net/one_click.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/base/text/unicode.h"
#include "core/content/unsubscribe/unsubscribe.h"
#include "core/protocols/net/http.h"

namespace vorel::net {

namespace {

Error refused(std::string_view why) {
  return Error::other(fmt::format("cannot unsubscribe: {}", why));
}

constexpr std::string_view kLocal =
    "the unsubscribe address leads to this computer or a private network";

bool public_v4(uint32_t a, bool allow_loopback) {
  const auto in = [a](uint32_t net, int bits) {
    return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits));
  };
  if (in(0x7f000000, 8)) return allow_loopback;
  return !(in(0x00000000, 8) ||   // "this network", 0.0.0.0 among it
           in(0x0a000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared address space (carrier NAT)
           in(0xa9fe0000, 16) ||  // link-local
           in(0xac100000, 12) ||  // private
           in(0xc0000000, 24) ||  // protocol assignments
           in(0xc0a80000, 16) ||  // private
           in(0xc6120000, 15) ||  // benchmarking
           in(0xe0000000, 3));    // multicast, reserved and broadcast
}

uint32_t v4_at(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

bool public_v6(const uint8_t* b, bool allow_loopback) {
  static constexpr std::array<uint8_t, 16> kAny{};
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<uint8_t, 12> kNat64{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kLoopback.data(), 16) == 0) return allow_loopback;
  if (std::memcmp(b, kAny.data(), 16) == 0) return false;
  // Addresses that carry an IPv4 address reach that address.
  if (std::memcmp(b, kMapped.data(), 12) == 0 || std::memcmp(b, kNat64.data(), 12) == 0 ||
      std::memcmp(b, kAny.data(), 12) == 0)
    return public_v4(v4_at(b + 12), allow_loopback);
  if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4_at(b + 2), allow_loopback);  // 6to4
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local, fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local, fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // old site-local, fec0::/10
  if (b[0] == 0xff) return false;                           // multicast
  return true;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

bool public_address(const sockaddr* address, bool allow_loopback) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return public_v4(ntohl(v4->sin_addr.s_addr), allow_loopback);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return public_v6(v6->sin6_addr.s6_addr, allow_loopback);
  }
  return false;
}

Result<void> post_one_click(std::string_view url, const OneClickOptions& options) {
  if (!text::ascii_lower(url).starts_with("https://"))
    return std::unexpected(refused("a one-click request goes only to an https address"));
  // A blank or line break in the address must never reach the request line.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected(refused("the unsubscribe address holds blanks or control characters"));

  net::Url parsed(curl_url());
  if (!parsed) return std::unexpected(Error::other("unsubscribe: the HTTP client cannot start"));
  const std::string owned(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
    return std::unexpected(refused("the unsubscribe address is not a valid URL"));
  // The request carries no credentials of any kind, not even ones written into the link.
  char* user = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) {
    curl_free(user);
    return std::unexpected(refused("the unsubscribe address carries a user name"));
  }

  // Every address the host has must be public, not just the one that would be dialled first.
  char* host_part = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_part, 0) != CURLUE_OK)
    return std::unexpected(refused("the unsubscribe address is not a valid URL"));
  std::string host(host_part);
  curl_free(host_part);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone names an interface of this computer: link-local only.
    if (host.find('%') != std::string::npos) return std::unexpected(refused(kLocal));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(Error::other(
        fmt::format("the list's unsubscribe address did not answer: cannot resolve {}: {}", host,
                    gai_strerror(rc))));
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (!public_address(a->ai_addr, options.allow_loopback))
      return std::unexpected(refused(kLocal));

  net::Request request{
      .method = "POST",
      .parsed = parsed.get(),
      .protocols = "https",
      .headers = {"Content-Type: application/x-www-form-urlencoded"},
      .body = unsubscribe::kOneClickBody,
      .timeout_seconds = options.timeout_seconds,
      .max_redirects = 5,
      // Checked again where it counts: the name may resolve differently by the time curl dials,
      // and a redirect may name another host.
      .allow_address =
          [allow = options.allow_loopback](const sockaddr* a) { return public_address(a, allow); },
      // The answer's body is of no interest; it is read and dropped.
      .keep_body = false,
      .tls = {.ca_file = options.ca_file},
  };
  auto done = net::perform(request);
  if (!done)
    return std::unexpected(Error::other(done.error() == net::SetupFailure::OutOfMemory
                                            ? "unsubscribe: the HTTP client is out of memory"
                                            : "unsubscribe: the HTTP client cannot start"));
  if (done->address_refused) return std::unexpected(refused(kLocal));
  if (done->code != CURLE_OK)
    return std::unexpected(Error::other(
        fmt::format("the list's unsubscribe address did not answer: {}", done->error)));
  const long status = done->status;
  if (status < 200 || status > 399) {
    const std::string_view phrase = reason_phrase(status);
    return std::unexpected(
        Error::other(fmt::format("the list refused the unsubscribe request ({}{}{})", status,
                                 phrase.empty() ? "" : " ", phrase))
            .with_http_status(static_cast<int>(status)));
  }
  return {};
}

}  // namespace vorel::net
