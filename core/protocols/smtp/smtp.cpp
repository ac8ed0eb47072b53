// The SMTP transport over libcurl's SMTP client: settings from the account, then one easy handle
// per send or connection test. No secret is ever logged; curl's verbose output stays off.
#include "core/protocols/smtp/smtp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/base/text/unicode.h"
#include "core/protocols/net/http.h"

namespace vorel::smtp {
namespace {

using net::Easy;
using net::Slist;
using net::Url;

std::string_view mechanism_name(Mechanism m) {
  switch (m) {
    case Mechanism::Plain:
      return "PLAIN";
    case Mechanism::Login:
      return "LOGIN";
    case Mechanism::Xoauth2:
      return "XOAUTH2";
  }
  return "";
}

// Control characters shown escaped so an error text stays on one line.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The smtp:// or smtps:// URL for the server, built by curl's own URL parser so an odd host
// name cannot smuggle a path, user or second host into the URL.
Result<std::string> server_url(const Transport& t) {
  Url u(curl_url());
  if (!u) return std::unexpected(smtp_error(TransportError{"out of memory"}));
  std::string host = t.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const char* scheme = t.tls_mode == TlsMode::Implicit ? "smtps" : "smtp";
  std::string port = std::to_string(t.port);
  if (curl_url_set(u.get(), CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK)
    return std::unexpected(smtp_error(TransportError{"invalid server name: " + printable(t.host)}));
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
    return std::unexpected(smtp_error(TransportError{"invalid server name: " + printable(t.host)}));
  std::string url = text;
  curl_free(text);
  return url;
}

Result<void> check_host(std::string_view host) {
  if (host.empty()) return std::unexpected(smtp_error(TransportError{"no server name"}));
  if (has_control(host) || host.find_first_of(" /\\?#@%") != std::string_view::npos)
    return std::unexpected(smtp_error(TransportError{"invalid server name: " + printable(host)}));
  return {};
}

Error curl_failure(CURLcode code, const char* errbuf) {
  return smtp_error(TransportError{net::failure_text(code, errbuf)});
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Upload {
  std::string_view bytes;
  size_t offset = 0;
};

size_t read_upload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t len = std::min(size * n, up->bytes.size() - up->offset);
  std::memcpy(buf, up->bytes.data() + up->offset, len);
  up->offset += len;
  return len;
}

// SMTP needs CRLF line ends; curl only dot-stuffs lines that follow a CRLF, so a bare LF
// before a lone "." would end the message early and lose the rest.
std::string crlf_lines(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 32);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
    out += c;
  }
  return out;
}

// One easy handle set up for the transport; the caller adds what the operation needs.
Result<Easy> open_handle(const Transport& t, char* errbuf) {
  net::init();
  VOREL_TRY(check_host(t.host));
  VOREL_ASSIGN(std::string url, server_url(t));
  Easy h(curl_easy_init());
  if (!h) return std::unexpected(smtp_error(TransportError{"cannot start the SMTP client"}));
  CURL* e = h.get();
  net::set_common(e, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  long secs = static_cast<long>(t.timeout.count());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, secs);
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, secs);

  if (t.tls_mode != TlsMode::None) {
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    net::set_tls(e, net::Tls{t.verify_certs, t.ca_file});
  } else {
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  }

  if (t.credentials) {
    const Credentials& c = *t.credentials;
    curl_easy_setopt(e, CURLOPT_USERNAME, c.user.c_str());
    bool oauth = false;
    std::string options;
    for (Mechanism m : c.mechanisms) {
      if (!options.empty()) options += ';';
      options += "AUTH=";
      options += mechanism_name(m);
      oauth = oauth || m == Mechanism::Xoauth2;
    }
    if (oauth)
      curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, c.secret.c_str());
    else
      curl_easy_setopt(e, CURLOPT_PASSWORD, c.secret.c_str());
    if (!options.empty()) curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, options.c_str());
  }
  return h;
}

// The address reader's complaints, the words that follow "SMTP: " when a send refuses one.
constexpr std::string_view kMissingPart = "Missing domain or user";
constexpr std::string_view kUnbalanced = "Unbalanced angle bracket";
constexpr std::string_view kBadUser = "Invalid email user";
constexpr std::string_view kBadDomain = "Invalid email domain";
constexpr std::string_view kBadInput = "Invalid input";

bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A character beyond ASCII that an internationalised address may hold: neither a control
// character nor white space.
bool utf8_letter(char32_t c) { return c >= 0xA0 && !text::is_space(c); }

bool is_atext(char32_t c) {
  if (c >= 0x80) return utf8_letter(c);
  return ascii_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                               std::string_view::npos;
}

// A quoted local part: printable characters and spaces between double quotes, a backslash
// escaping the one after it.
bool valid_quoted(std::string_view s) {
  if (s.size() < 2 || s.back() != '"') return false;
  const std::size_t end = s.size() - 1;
  for (std::size_t i = 1; i < end;) {
    char32_t c;
    const std::size_t n = text::decode(s, i, c);
    if (c == '\\') {
      if (i + 1 >= end) return false;
      const auto escaped = static_cast<unsigned char>(s[i + 1]);
      if (escaped < 0x20 || escaped > 0x7e) return false;
      i += 2;
      continue;
    }
    const bool allowed = c < 0x80 ? c >= 0x20 && c < 0x7f && c != '"' : utf8_letter(c);
    if (!allowed) return false;
    i += n;
  }
  return true;
}

// A dot-atom (atoms joined by single dots) or a quoted string.
bool valid_local(std::string_view s) {
  if (s.front() == '"') return valid_quoted(s);
  bool after_dot = true;  // a dot at the start counts as a doubled one
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = text::decode(s, i, c);
    if (c == '.') {
      if (after_dot) return false;
      after_dot = true;
    } else if (is_atext(c)) {
      after_dot = false;
    } else {
      return false;
    }
    i += n;
  }
  return !after_dot;
}

// Letters, digits and inner hyphens; an ASCII label is at most 63 characters.
bool valid_label(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  bool ascii = true;
  for (std::size_t i = 0; i < label.size();) {
    char32_t c;
    const std::size_t n = text::decode(label, i, c);
    if (c >= 0x80) {
      if (!utf8_letter(c)) return false;
      ascii = false;
    } else if (!ascii_alnum(c) && c != '-') {
      return false;
    }
    i += n;
  }
  return !ascii || label.size() <= 63;
}

// "[192.0.2.1]" or "[IPv6:2001:db8::1]".
bool valid_literal(std::string_view d) {
  if (d.size() < 3 || d.back() != ']') return false;
  const std::string inner(d.substr(1, d.size() - 2));
  unsigned char bytes[16];
  if (inner.size() > 5 && text::ascii_iequals(std::string_view(inner).substr(0, 5), "IPv6:"))
    return inet_pton(AF_INET6, inner.c_str() + 5, bytes) == 1;
  return inet_pton(AF_INET, inner.c_str(), bytes) == 1;
}

bool valid_domain(std::string_view d) {
  if (d.front() == '[') return valid_literal(d);
  if (d.size() > 255) return false;
  for (;;) {
    const std::size_t dot = d.find('.');
    if (!valid_label(d.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    d.remove_prefix(dot + 1);
  }
}

// Reads a bare address (local part, "@", domain) for MAIL FROM or RCPT TO. Nothing in an
// address that passes can end the command or add to it: no control characters, no angle
// brackets, no white space outside a quoted local part.
Result<void> read_address(std::string_view address) {
  auto refuse = [](std::string_view why) -> Result<void> {
    return std::unexpected(smtp_error(AddressError{std::string(why)}));
  };
  if (text::lossy_utf8(address) != address) return refuse(kBadInput);
  for (std::size_t i = 0; i < address.size();) {
    char32_t c;
    i += text::decode(address, i, c);
    if (c < 0x20 || (c >= 0x7f && c < 0xA0)) return refuse(kBadInput);
  }
  const auto opens = std::ranges::count(address, '<');
  const auto closes = std::ranges::count(address, '>');
  if (opens != closes) return refuse(kUnbalanced);
  if (opens > 0) return refuse(kBadInput);  // a mailbox with its brackets, not a bare address
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size())
    return refuse(kMissingPart);
  if (!valid_local(address.substr(0, at))) return refuse(kBadUser);
  if (!valid_domain(address.substr(at + 1))) return refuse(kBadDomain);
  return {};
}

}  // namespace

Error smtp_error(const MessageError& e) { return Error::other("SMTP: " + e.message); }
Error smtp_error(const AddressError& e) { return Error::other("SMTP: " + e.message); }
Error smtp_error(const TransportError& e) { return Error::other("SMTP: " + e.message); }

Result<Transport> transport(const model::Account& account, std::string_view secret,
                            std::optional<std::string_view> smtp_secret) {
  VOREL_TRY(check_host(account.smtp_host));
  Transport t;
  t.host = account.smtp_host;
  t.port = account.smtp_port;
  t.verify_certs = account.verify_certs;
  switch (account.smtp_security) {
    case model::Security::Tls:
      t.tls_mode = TlsMode::Implicit;
      break;
    case model::Security::Starttls:
      t.tls_mode = TlsMode::Starttls;
      break;
    case model::Security::None:
      t.tls_mode = TlsMode::None;
      break;
  }
  VOREL_TRY(server_url(t));
  if (account.kind == model::AccountKind::Gmail) {
    t.credentials = Credentials{account.username, std::string(secret), {Mechanism::Xoauth2}};
    return t;
  }
  const std::vector<Mechanism> password_mechs = {Mechanism::Plain, Mechanism::Login};
  switch (account.smtp_auth) {
    case model::SmtpAuth::Same:
      t.credentials = Credentials{account.username, std::string(secret), password_mechs};
      break;
    case model::SmtpAuth::Separate:
      t.credentials =
          Credentials{account.smtp_username, std::string(smtp_secret.value_or("")), password_mechs};
      break;
    case model::SmtpAuth::None:
      break;
  }
  return t;
}

Result<std::string> envelope_address(std::string_view address) {
  VOREL_TRY(read_address(address));
  return "<" + std::string(address) + ">";
}

Result<void> send(const Transport& t, std::string_view from, std::span<const std::string> to,
                  std::string_view message) {
  // Every address is read before the first recipient is added, so a bad one sends nothing.
  VOREL_ASSIGN(std::string sender, envelope_address(from));
  Slist rcpts;
  for (const std::string& r : to) {
    VOREL_ASSIGN(std::string rcpt, envelope_address(r));
    if (!net::append(rcpts, rcpt.c_str()))
      return std::unexpected(smtp_error(MessageError{"out of memory"}));
  }
  if (to.empty())
    return std::unexpected(
        smtp_error(MessageError{"missing destination address, invalid envelope"}));
  char errbuf[CURL_ERROR_SIZE];
  VOREL_ASSIGN(Easy h, open_handle(t, errbuf));
  std::string body = crlf_lines(message);
  Upload up{body};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, sender.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(e, CURLOPT_READDATA, &up);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return std::unexpected(curl_failure(rc, errbuf));
  return {};
}

Result<void> test_connection(const Transport& t) {
  char errbuf[CURL_ERROR_SIZE];
  VOREL_ASSIGN(Easy h, open_handle(t, errbuf));
  // With no recipients, curl sends the custom command after greeting and login, then QUIT.
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, "NOOP");
  CURLcode rc = curl_easy_perform(h.get());
  if (rc == CURLE_OK) return {};
  Error failed = curl_failure(rc, errbuf);
  // libcurl tells the server's refusal of the command itself apart only in its own words.
  if (std::string_view(errbuf).starts_with("Command failed"))
    failed = std::move(failed).with_cause(Error::Cause::Refused);
  return std::unexpected(std::move(failed));
}

}  // namespace vorel::smtp
